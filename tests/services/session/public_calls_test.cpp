// Every public call that completes later has a row in a session table, or a
// stated reason for none: the calls are read from the installed headers, so a
// call added without either fails here.
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "services/session/session_rows.h"
#include "support/temp_dir.h"

namespace dizodi::test::session {

namespace {

// The text with comments, texts in quotes and preprocessor lines blanked
// (each character a space, line breaks kept).
std::string code(const std::string& text) {
  // Blanking writes over characters in place and removes none, so an index into the result is the
  // same index in `text`. The bracket counting in `closing` and `members` needs this pass first: a
  // brace or semicolon inside a comment or a quoted text would otherwise count as code.
  std::string out = text;
  std::size_t i = 0;
  // Stays true over leading blanks and tabs, so an indented # still opens a preprocessor line; any
  // other character clears it until the next line break.
  bool lineStart = true;
  while (i < out.size()) {
    const char c = out[i];
    if (lineStart && (c == ' ' || c == '\t')) {
      ++i;
      continue;
    }
    if (lineStart && c == '#') {
      // A preprocessor line, with its continuations.
      while (i < out.size() && !(out[i] == '\n' && out[i - 1] != '\\')) out[i++] = ' ';
      continue;
    }
    lineStart = c == '\n';
    if (c == '/' && i + 1 < out.size() && out[i + 1] == '/') {
      while (i < out.size() && out[i] != '\n') out[i++] = ' ';
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
      const auto end = out.find("*/", i + 2);
      const auto stop = end == std::string::npos ? out.size() : end + 2;
      for (; i < stop; ++i) {
        if (out[i] != '\n') out[i] = ' ';
      }
    } else if (c == '"' || c == '\'') {
      out[i++] = ' ';
      while (i < out.size() && out[i] != c) {
        // A backslash is blanked together with the character after it, which is never tested as
        // the closing quote: in "a\"b" the middle quote does not end the text.
        if (out[i] == '\\' && i + 1 < out.size()) out[i++] = ' ';
        if (out[i] != '\n') out[i] = ' ';
        ++i;
      }
      if (i < out.size()) out[i++] = ' ';
    } else {
      ++i;
    }
  }
  return out;
}

// The index just past the bracket that closes the one at `open`.
std::size_t closing(const std::string& s, std::size_t open) {
  // Expects a brace, a parenthesis or an angle bracket at `open`. Only that one kind is counted,
  // so other brackets in between do not matter.
  const char o = s[open];
  const char c = o == '{' ? '}' : o == '(' ? ')' : '>';
  int depth = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    if (s[i] == o) ++depth;
    // The depth drops only on a closing character. For "(a(b)c)" from index 0 it goes 1, 2, 1, 0,
    // and the result is 7, one past the last character. A bracket that never closes gives the size
    // of the text.
    if (s[i] == c && --depth == 0) return i + 1;
  }
  return s.size();
}

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\n");
  // For a text that is all blank there is no first character; without this return, `substr` would
  // throw on npos.
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\n") - b + 1);
}

// How many parameters the list between the parentheses holds.
std::size_t parameterCount(const std::string& params) {
  // An empty list has no comma, just like a list of one parameter, so it has to be told apart
  // before the count starts at 1.
  if (trimmed(params).empty()) return 0;
  std::size_t count = 1;
  int depth = 0;
  for (const char c : params) {
    if (c == '<' || c == '(' || c == '{' || c == '[') ++depth;
    if (c == '>' || c == ')' || c == '}' || c == ']') --depth;
    // Only a comma outside all brackets separates parameters: "const std::map<std::string, int>&
    // m, dizodi::Completion<int> completion" has two commas, the first at depth 1, so the count is
    // 2.
    if (c == ',' && depth == 0) ++count;
  }
  return count;
}

// The class's member declarations (a function's body left out), each with
// whether it is public.
std::vector<std::pair<std::string, bool>> members(const std::string& body, bool publicFirst) {
  // Walks the class body character by character and gathers `statement` until a semicolon or a
  // body ends it. Each member takes the access in force at that point, and text left after the
  // last of them is dropped.
  std::vector<std::pair<std::string, bool>> out;
  bool isPublic = publicFirst;
  std::string statement;
  // Matches when the statement so far is nothing but an access word and a single colon. The one
  // character after the colon is included in the tested text so that a double colon, as in
  // "std::string", is not read as a label.
  static const std::regex access(R"(^\s*(public|protected|private)\s*:[^:]?$)");
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '(') {
      // A parenthesised list is copied whole, so a colon, brace or semicolon inside it, as in a
      // default argument, cannot end the statement. The index is left on the closing parenthesis
      // because the loop then steps past it.
      const auto end = closing(body, i);
      statement += body.substr(i, end - i);
      i = end - 1;
      continue;
    }
    if (c == ':') {
      const std::string soFar = statement + ':' + (i + 1 < body.size() ? std::string(1, body[i + 1]) : "");
      std::smatch m;
      if (std::regex_search(soFar, m, access)) {
        isPublic = m[1] == "public";
        statement.clear();
        continue;
      }
    }
    if (c == '{') {
      // A body: of a function declared in place, or of a nested class.
      i = closing(body, i) - 1;
      // Only what stands before the brace is kept. A nested class therefore comes out as its head,
      // without parentheses, and the semicolon after it as a blank statement; the caller skips
      // both, and the nested members are not read.
      out.emplace_back(statement, isPublic);
      statement.clear();
      continue;
    }
    if (c == ';') {
      out.emplace_back(statement, isPublic);
      statement.clear();
      continue;
    }
    statement += c;
  }
  return out;
}

}  // namespace

std::vector<std::string> asynchronousPublicCalls(const std::filesystem::path& include) {
  // Matches from the class keyword to the opening brace, base classes included. A forward
  // declaration does not match, since no semicolon may come before the brace. Group 1 is the
  // keyword, group 2 the class name.
  static const std::regex classHead(
      R"(\b(class|struct)\s+(KVXi\w*Services|KVXAuthServices|KVXiAuth|DIZodi)\b[^;{()]*\{)");
  // Applied to a declaration cut just after its first parenthesis, so the word it finds is the one
  // directly before the parameter list.
  static const std::regex callName(R"((~?\w+)\s*\($)");
  // Matches anywhere in the parameter text, so dizodi::ErrorCompletion counts as well as
  // Completion<int>. A parameter type whose name holds none of these words makes its call
  // invisible to the tests here.
  static const std::regex takesACompletion(R"(Completion|Handler|std::function|Delegate)");
  std::vector<std::string> calls;
  std::vector<std::filesystem::path> headers;
  for (auto it = std::filesystem::recursive_directory_iterator(include / "dizodi");
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && it->path().filename() == "internal") {
      // Keeps the walk from going down into this folder, at whatever depth it lies; `continue`
      // alone would skip the entry but still visit its files.
      it.disable_recursion_pending();
      continue;
    }
    const auto ext = it->path().extension();
    if (it->is_regular_file() && (ext == ".h" || ext == ".hpp")) headers.push_back(it->path());
  }
  std::sort(headers.begin(), headers.end());
  for (const auto& header : headers) {
    std::ifstream in(header);
    std::stringstream text;
    text << in.rdbuf();
    const std::string src = code(text.str());
    // The matches refer into `src`, so it has to stay a named string that lives as long as the
    // loop.
    for (std::sregex_iterator m(src.begin(), src.end(), classHead), end; m != end; ++m) {
      const std::string cls = (*m)[2];
      const bool facade = cls == "DIZodi";
      const auto open = static_cast<std::size_t>(m->position(0) + m->length(0) - 1);
      // `closing` gives the index past the brace, so both braces are taken off the length: for
      // "{ab}" with `open` 0 it returns 4, and the body is the 2 characters from index 1.
      const auto body = src.substr(open + 1, closing(src, open) - open - 2);
      // Members before the first access label are public in a struct and private in a class.
      for (const auto& [member, isPublic] : members(body, (*m)[1] == "struct")) {
        const auto paren = member.find('(');
        if (!isPublic || paren == std::string::npos) continue;
        const std::string head = trimmed(member.substr(0, paren + 1));
        const bool isVirtual = head.rfind("virtual", 0) == 0;
        // In the service classes only virtual functions count as calls; in DIZodi, the facade, the
        // others count too.
        if (!facade && !isVirtual) continue;
        std::smatch name;
        if (!std::regex_search(head, name, callName)) continue;
        const std::string method = name[1];
        // The word before the parenthesis is the class name for a constructor, starts with a tilde
        // for a destructor, and is "operator" for a call operator.
        if (method == cls || method[0] == '~' || method == "operator") continue;
        const auto close = closing(member, paren);
        const std::string params = member.substr(paren + 1, close - paren - 2);
        if (!std::regex_search(params, takesACompletion)) continue;
        // The key that the tables and `reasons` must spell exactly, such as
        // "KVXiXServices::fetch/2". The number tells overloads apart, and it counts parameters
        // with default values too.
        calls.push_back(cls + "::" + method + "/" + std::to_string(parameterCount(params)));
      }
    }
  }
  std::sort(calls.begin(), calls.end());
  // `unique` drops only neighbours that are equal, so the sort has to come first. Overloads with
  // the same number of parameters end up as one key.
  calls.erase(std::unique(calls.begin(), calls.end()), calls.end());
  return calls;
}

}  // namespace dizodi::test::session

namespace {

using dizodi::test::session::asynchronousPublicCalls;

// The calls that have no row, each with why: a call of no user's session, one
// whose handler is no call's end (a subscription, a setter), or one whose
// waits are rows of another test.
const std::map<std::string, std::string>& reasons() {
  const std::string nobodys =
      "an account operation of no session: made while nobody is signed in, it sends no "
      "user's token and stores nothing of a user";
  const std::string handler =
      "the app's own authentication handler: the app implements it, the library calls it "
      "(its late answers are the authentication service's)";
  const std::string subscription =
      "a subscription, not a call that ends: its handler runs for each message until "
      "the app unsubscribes or releases the observer";
  // Keys have the form that `asynchronousPublicCalls` builds. Giving DIZodi::config a fourth
  // parameter turns its key into "DIZodi::config/4": the new key then lacks a reason and the old
  // one names no call, so both checks fail until the entry is changed.
  static const std::map<std::string, std::string> all = {
      {"DIZodi::config/3",
       "the app's configuration: made before any sign-in, it fetches the partner information, "
       "nothing of a user"},
      {"KVXAuthServices::signIn/2",
       "begins a session; raced by a sign-out at each of its steps in "
       "tests/facade/signed_out_answers_test.cpp"},
      {"KVXAuthServices::verifyPartnerSecureCode/3",
       "begins a session (its answer signs the user in, and then "
       "only the sign-in reports)"},
      {"KVXAuthServices::signOut/1", "ends the session itself"},
      {"KVXAuthServices::signUp/2", nobodys},
      {"KVXAuthServices::resetPassword/2", nobodys},
      {"KVXAuthServices::requestKivoVerifyCode/2", nobodys},
      {"KVXAuthServices::verifyKivoAuthenCode/2", nobodys},
      {"KVXAuthServices::resetKivoPasswordWith/3", nobodys},
      {"KVXAuthServices::requestPartnerSecureCode/2", nobodys},
      {"KVXiAuth::getAccessToken/2", handler},
      {"KVXiAuth::getUserInfo/2", handler},
      {"KVXiAuth::refreshAccessToken/2", handler},
      {"KVXiAuth::resetPassword/2", handler},
      {"KVXiAuth::signIn/2", handler},
      {"KVXiAuth::signOut/2", handler},
      {"KVXiAuth::signUp/2", handler},
      {"KVXiDeviceServices::setMeshDelegate/1", "a synchronous setter"},
      {"KVXiDeviceServices::setSarnDelegate/1", "a synchronous setter"},
      {"KVXiDeviceServices::requestBluetoothPermission/1",
       "watches the Bluetooth adapter's state for the app: "
       "nothing of a user, no session"},
      {"KVXiDeviceServices::subscribeEventChangeOfDeviceWith/3", subscription},
      {"KVXiDeviceServices::subscribeSettingsOf/3", subscription},
      {"KVXiDeviceServices::subscribeStateChangeAndSettingsOf/4", subscription},
      {"KVXiDeviceServices::subscribeStateChangeOf/3", subscription},
      {"KVXiDeviceServices::subscribeStateChangeOfDeviceWith/3", subscription},
      {"KVXiDeviceServices::startConfigSarnDevice/7",
       "the Wi-Fi+BLE setup: signed out at each of its seven steps, "
       "with each next user, in "
       "tests/services/device/device_services_sarn_setup_test.cpp"},
      {"KVXiDeviceServices::getCameraInfoWithType/6",
       "asks a camera on the home network over the camera's own HTTP interface, no cloud "
       "and no hub: signed out while the camera holds it in "
       "tests/services/device/camera_device_services_test.cpp"},
      {"KVXiScenarioServices::runScenario/2",
       "never waits: it hands the scenario's frames to the command router and completes at once, before any "
       "hub hears them (the router drops the MQTT fallback of a command whose session ended)"},
      {"KVXiSmartServices::activeSmart/2",
       "never waits: it hands the smart's frame to the command router and completes at once (the hub does not "
       "answer it)"},
      {"KVXiSmartServices::refreshSmartData/1",
       "its completion carries nothing (no value, no error); its requests "
       "are those of the rows allSmarts, allSmartCommands and "
       "allSmartTriggers"},
  };
  // One map serves every caller, which lets the tests compare an iterator from one call of
  // `reasons` with the end from another.
  return all;
}

std::set<std::string> callsWithRows() {
  std::set<std::string> rows;
  // The three functions must return the same type, or the braced list does not compile. A call
  // listed in more than one table appears once in the set.
  for (const auto& list : {dizodi::test::session::hubTableCalls(), dizodi::test::session::bluetoothTableCalls(),
                           dizodi::test::session::cloudTableCalls()}) {
    rows.insert(list.begin(), list.end());
  }
  return rows;
}

// The calls of `calls` with neither a row nor a reason.
std::vector<std::string> withoutRowOrReason(const std::vector<std::string>& calls) {
  // Fetched once before the loop, since each call of `callsWithRows` builds the whole set again.
  // The result keeps the order of `calls`.
  const auto rows = callsWithRows();
  std::vector<std::string> out;
  for (const auto& c : calls) {
    if (!rows.contains(c) && !reasons().contains(c)) out.push_back(c);
  }
  return out;
}

// The installed headers' calls, read once.
const std::vector<std::string>& installedCalls() {
  static const auto calls = asynchronousPublicCalls(DIZODI_INCLUDE_DIR);
  return calls;
}

TEST(PublicCallsTest, EveryPublicCallHasARowOrAReason) {
  const auto& calls = installedCalls();
  // Guards against a reading that finds little or nothing: with an empty list no call would be
  // missing and the test would pass. At least 101 calls are needed, and a failure here ends the
  // test.
  ASSERT_GT(calls.size(), 100U);
  std::string missing;
  // All missing calls are gathered first, so that one failure names every one of them.
  for (const auto& c : withoutRowOrReason(calls)) missing += "\n  " + c;
  EXPECT_TRUE(missing.empty()) << "public calls with neither a row in a session table nor a reason:" << missing;
  const auto rows = callsWithRows();
  for (const auto& c : calls) {
    const auto reason = reasons().find(c);
    // The listing is printed even when the check above failed, because EXPECT lets the test go on;
    // a call that failed it shows as NONE.
    std::cout << c << ": "
              << (rows.contains(c)            ? std::string("row")
                  : reason != reasons().end() ? "reason: " + reason->second
                                              : std::string("NONE"))
              << "\n";
  }
}

// A reason or a row for a call the headers do not declare is stale: the call
// was renamed or removed, or its parameters changed.
TEST(PublicCallsTest, EveryRowAndReasonNamesAPublicCall) {
  const auto& calls = installedCalls();
  const std::set<std::string> declared(calls.begin(), calls.end());
  const auto rows = callsWithRows();
  for (const auto& c : rows) EXPECT_TRUE(declared.contains(c)) << "a row names " << c;
  for (const auto& [call, why] : reasons()) {
    EXPECT_TRUE(declared.contains(call)) << "a reason names " << call;
    // A reason states why a call has no row, so once a row is added for it the reason has to be
    // removed.
    EXPECT_FALSE(rows.contains(call)) << call << " has a row and a reason (" << why << ")";
  }
}

// The reading of the headers: a call added to an interface, in a header of
// its own, is found with its overloads told apart, and has neither a row nor
// a reason; one in an internal/ folder, one without a completion, one that is
// not virtual and one that is not public are not found.
TEST(PublicCallsTest, ACallAddedToAnInstalledHeaderIsFound) {
  dizodi::test::TempDir folder;
  const auto& root = folder.path();
  std::filesystem::create_directories(root / "dizodi/services/x/internal");
  // The stream is a temporary, closed at the end of this statement, so the header is completely
  // written before it is read below.
  std::ofstream(root / "dizodi/services/x/x_services.h") << R"(#pragma once
// virtual void commented(dizodi::Completion<int> c) = 0;
class KVXiXServices {
 public:
  virtual ~KVXiXServices() = default;
  virtual void fetch(const std::map<std::string, int>& m, dizodi::Completion<int> completion) = 0;
  virtual void fetch(dizodi::Completion<int> completion) = 0;
  virtual bool ready() const = 0;
  void helper(dizodi::ErrorCompletion completion);
  virtual void inline_(std::function<void()> done) { done(); }

 private:
  virtual void hidden(dizodi::ErrorCompletion completion) = 0;
};
)";
  // This call is public, virtual and takes a completion in a class whose name matches, so only the
  // folder name keeps it out of the result.
  std::ofstream(root / "dizodi/services/x/internal/y.h")
      << "class KVXiYServices {\n public:\n  virtual void go(dizodi::ErrorCompletion c) = 0;\n};\n";
  const auto calls = asynchronousPublicCalls(root);
  // The order is the sorted one, not the declared one: fetch/1 comes before fetch/2 although it is
  // declared after it. The last entry shows that a function with a body in place, and with
  // parentheses inside its parameter type, is read whole.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"KVXiXServices::fetch/1", "KVXiXServices::fetch/2", "KVXiXServices::inline_/1"}));
  EXPECT_EQ(withoutRowOrReason(calls), calls);
}

}  // namespace

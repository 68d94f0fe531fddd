// Answers that need more memory than the process may take: each is decoded
// in a child process whose address space is capped a little above what it
// already holds, and must end its request once, never the process. A
// program of its own, so that the child starts from a process nothing else
// has run in. The sanitizers reserve far more address space than any cap
// leaves, so under them the test is skipped; the test script runs it in its
// optimised tree without them.
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "dizodi/rest/router.h"
#include "dizodi/records/account/auth.h"
#include "dizodi/records/account/user.h"
#include "dizodi/records/automation/automation.h"
#include "dizodi/records/automation/schedule.h"
#include "dizodi/records/device/device.h"
#include "dizodi/records/ir/ir_remote_cmd_zip_data.h"
#include "dizodi/records/smart/smart.h"
#include "dizodi/records/smart/smart_cmd.h"
#include "dizodi/records/smart/smart_trigger.h"
#include "dizodi/cache/sync_event.h"

#include "support/log_capture.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DIZODI_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DIZODI_UNDER_SANITIZER 1
#endif
#endif

namespace {

constexpr const char* kUndecodable = "We could not decode the response.";
// What the child may take beyond what it holds when it starts decoding: far
// less than any of the answers below would take as a whole tree.
constexpr std::size_t kBudget = std::size_t{192} << 20;
constexpr std::size_t kBody = std::size_t{16} << 20;

// `head`, then `item` repeated (comma-separated) until the text holds 16 MiB, then `tail`.
std::string repeated(const std::string& head, const std::string& item, const std::string& tail) {
  std::string body = head + item;
  while (body.size() < kBody) body += "," + item;
  return body + tail;
}

// `head`, then 8 Mi opening brackets and as many closing ones, then `tail`.
std::string nested(const std::string& head, const std::string& tail) {
  const std::size_t depth = kBody / 2;
  return head + std::string(depth, '[') + std::string(depth, ']') + tail;
}

std::size_t addressSpaceInUse() {
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// How the decode ended in the child, as its exit status.
enum Outcome : int { kValue = 0, kDecodeError = 1, kOtherError = 2, kNotOnce = 3 };

template <class T>
[[noreturn]] void decodeInChild(const std::string& body) {
  const rlimit cap{addressSpaceInUse() + kBudget, addressSpaceInUse() + kBudget};
  if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(100);
  int calls = 0;
  bool value = false;
  std::string message;
  {
    dizodi::test::LogCapture quiet;
    KVXRouter::decodeResponse<T>(dizodi::platform::HttpResponse{200, body},
                                 [&](std::optional<T> v, std::optional<KVXError> e) {
                                   ++calls;
                                   value = v.has_value();
                                   if (e) message = e->description();
                                 });
  }
  if (calls != 1) ::_exit(kNotOnce);
  if (value) ::_exit(kValue);
  ::_exit(message == kUndecodable ? kDecodeError : kOtherError);
}

// Runs `child` in a child process: its exit status, or -signal when a signal
// ended it (an abort: -6).
template <class F>
int inChild(F child) {
  const pid_t pid = ::fork();
  if (pid == 0) child();
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1000;
  return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

struct Shape {
  const char* name;
  int (*run)(const std::string& body);
  std::string body;
  int expected;
};

template <class T>
int run(const std::string& body) {
  return inChild([&] { decodeInChild<T>(body); });
}

TEST(AnswerMemory, EveryAnswerShapeEndsItsRequestOnceWhenMemoryRunsOut) {
#ifdef DIZODI_UNDER_SANITIZER
  GTEST_SKIP() << "the sanitizers cannot run under an address-space cap";
#endif
  const std::vector<Shape> shapes = {
      // A device's details read from events: what it does not read is passed over.
      {"one record, junk under a key it does not read", &run<KVXDevice>,
       repeated(R"({"uuid":"a","junk":[)", "{}", "]}"), kValue},
      {"one record, junk where it reads a map of records", &run<KVXDevice>,
       repeated(R"({"uuid":"a","elementInfos":{)", R"("0":{})", "}}"), kDecodeError},
      {"a list of empty records", &run<std::vector<KVXDevice>>, repeated("[", "{}", "]"), kDecodeError},
      {"a list of records read as trees, junk in one", &run<std::vector<KVXSchedule>>,
       repeated(R"([{"uuid":"a","junk":[)", "{}", "]}]"), kDecodeError},
      {"the change records, junk in one", &run<std::vector<KVXSyncEntityRecord>>,
       repeated(R"([{"uuid":"a","junk":[)", "{}", "]}]"), kValue},
      // The user and the user's information read from events.
      {"the user, junk", &run<KVXUser>, repeated(R"({"userId":"a","junk":[)", "{}", "]}"), kValue},
      {"the user, nested junk", &run<KVXUser>, nested(R"({"userId":"a","junk":)", "}"), kValue},
      {"the user's information, junk", &run<KVXUserExtraInfo>, repeated(R"({"junk":[)", "{}", "]}"), kValue},
      {"the user's information, junk in an entry", &run<KVXUserExtraInfo>,
       repeated(R"({"extraInfo":{"k":{"junk":[)", "{}", "]}}}"), kValue},
      // Sign-in, creates and updates, and the other lists of records read as trees.
      {"the sign-in answer, junk", &run<KVXTokenResponse>, repeated(R"({"accessToken":"a","junk":[)", "{}", "]}"),
       kDecodeError},
      {"a created record read from events, junk", &run<KVXSmart>, repeated(R"({"uuid":"a","junk":[)", "{}", "]}"),
       kValue},
      {"a created record read as a tree, junk", &run<KVXSmartCmd>, repeated(R"({"uuid":"a","junk":[)", "{}", "]}"),
       kDecodeError},
      {"an updated trigger, nested junk", &run<KVXSmartTrigger>, nested(R"({"uuid":"a","junk":)", "}"), kDecodeError},
      {"the smart commands, junk in one", &run<std::vector<KVXSmartCmd>>,
       repeated(R"([{"uuid":"a","junk":[)", "{}", "]}]"), kDecodeError},
      {"the triggers, junk in one", &run<std::vector<KVXSmartTrigger>>,
       repeated(R"([{"uuid":"a","junk":[)", "{}", "]}]"), kDecodeError},
      {"the automations, junk in one", &run<std::vector<KVXAutomation>>,
       repeated(R"([{"uuid":"a","junk":[)", "{}", "]}]"), kDecodeError},
      {"the IR codes, junk in one", &run<std::map<std::string, KVXIrRemoteCmdZipData>>,
       repeated(R"({"a":{"junk":[)", "{}", "]}}"), kDecodeError},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    EXPECT_EQ(shape.run(shape.body), shape.expected) << "0: a value, 1: the decode error, 2: another error, "
                                                        "3: not called once, -6: the process aborted";
  }
}

}  // namespace

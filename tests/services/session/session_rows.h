#pragma once
// What the session tables of this program share: who signs in after a
// sign-out, a call's completion of any value type seen as one, and the public
// calls the tables have rows for, each named "Class::method/N" (N: how many
// parameters it takes, which tells overloads apart), against the calls of the
// installed API read from the installed headers, so that a call without a row
// or a stated reason fails the test run.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/error.h"

namespace dizodi::test::session {

// Who signs in after the user who started the call signed out: nobody, a user
// of the same home, or a user of a home of the same id whose hub, keys and
// records are its own.
enum class WhoSignsInNext { nobody, sameHome, ownHubSameHomeId };
inline constexpr WhoSignsInNext kWhoSignsInNext[] = {WhoSignsInNext::nobody, WhoSignsInNext::sameHome,
                                                     WhoSignsInNext::ownHubSameHomeId};

// The `part`th of `parts` parts (from 0) of a table of `rows` rows, each
// with every next user: a table too long for one CTest entry's time limit on
// a loaded machine runs as several entries.
inline auto rowsOfPart(std::size_t rows, std::size_t part, std::size_t parts) {
  return ::testing::Combine(::testing::Range<std::size_t>(rows * part / parts, rows * (part + 1) / parts),
                            ::testing::ValuesIn(kWhoSignsInNext));
}

// A row's name and who signs in next.
inline std::string rowName(const std::string& row, WhoSignsInNext next) {
  const char* names[] = {"Nobody", "SameHome", "OwnHubSameHomeId"};
  return row + "_" + names[static_cast<int>(next)];
}

// What a call's completion reports, whatever its value type: whether it had
// a value (for a call that reports only an error: whether it succeeded), and
// its error.
using Ended = std::function<void(bool hasValue, std::optional<KVXError>)>;

// Each completion, whatever its value type, as whether it had a value and its error.
template <class T>
dizodi::Completion<T> outcome(Ended ended) {
  return [ended](std::optional<T> v, std::optional<KVXError> e) { ended(v.has_value(), std::move(e)); };
}
// A completion whose value says whether the call did what it was asked (a
// false comes with the error): a true outcome is its value.
inline dizodi::Completion<bool> trueOutcome(Ended ended) {
  return [ended](std::optional<bool> ok, std::optional<KVXError> e) { ended(ok.value_or(false), std::move(e)); };
}
inline dizodi::ErrorCompletion errorOutcome(Ended ended) {
  return [ended](std::optional<KVXError> e) { ended(!e, std::move(e)); };
}

// The completions a call ended with, and whether the user's data was gone
// when each came (a completion called inside the sign-out comes before).
struct Ends {
  std::vector<bool> values;
  std::vector<std::optional<KVXError>> errors;
  std::vector<bool> afterTheUserLeft;

  // What a call's completions report goes to `ends` (a call with two
  // completions reports each); `userGone` tells whether the user's data was
  // gone at each.
  static Ended recorder(const std::shared_ptr<Ends>& ends, std::function<bool()> userGone = nullptr) {
    return [ends, userGone = std::move(userGone)](bool hasValue, std::optional<KVXError> e) {
      ends->values.push_back(hasValue);
      ends->errors.push_back(std::move(e));
      ends->afterTheUserLeft.push_back(userGone && userGone());
    };
  }
};

// Each completion from the `from`th on came without a value and with `error`.
inline void expectEndedWith(const Ends& ends, std::size_t from, const std::string& error) {
  for (std::size_t k = from; k < ends.errors.size(); ++k) {
    EXPECT_FALSE(ends.values[k]);
    ASSERT_TRUE(ends.errors[k]);
    EXPECT_EQ(ends.errors[k]->description(), error);
  }
}

// The calls with rows in the table of waits on hubs and the cloud
// (session_table_test.cpp), the Bluetooth table (same file) and the table of
// cloud requests (cloud_call_table_test.cpp).
std::vector<std::string> hubTableCalls();
std::vector<std::string> bluetoothTableCalls();
std::vector<std::string> cloudTableCalls();

// Every call of the installed API that completes later: each virtual method
// of the service interfaces (`KVXi...Services`, `KVXAuthServices`,
// `KVXiAuth`) and each public method of the facade (`DIZodi`) that takes a
// completion, a handler or a delegate, read from the headers under `include`
// (the folder that holds dizodi/) that are installed: those outside an
// internal/ folder.
std::vector<std::string> asynchronousPublicCalls(const std::filesystem::path& include);

// The public call each row makes, by the row's name (none: the row's call is
// not one of the installed interfaces'), for rows that carry a `name`.
template <class Row>
std::vector<std::string> callsOf(const std::vector<Row>& rows, const std::map<std::string, std::string>& callOf) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    const auto it = callOf.find(row.name);
    if (it != callOf.end()) out.push_back(it->second);
  }
  return out;
}

}  // namespace dizodi::test::session

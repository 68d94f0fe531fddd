#pragma once
// Lists of records made bad in every way, and what a list answer gives when
// read straight from the parser's events or from its tree: the checks that
// both ways give the same records, log lines and errors.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "dizodi/core/json.h"

#include "support/log_capture.h"

namespace dizodi::test {

// Each list holds `full` (a record with every key) and then a copy of it with
// one key taken away or set to a value of another kind (at the top and in
// each object of `objects`, JSON pointers into the record), or with a top key
// repeated before or after the good one.
std::vector<std::string> badRecordLists(const std::string& full, const std::vector<std::string>& objects);

// The records of a list answer (their encodings and the log lines), or its
// error: path and reason.
template <class T>
std::string listOutcome(const std::string& text, bool streamed) {
  LogCapture logs;
  std::string out;
  try {
    const auto records =
        streamed ? json::decodeText<std::vector<T>>(text) : json::decode<std::vector<T>>(json::parse(text));
    for (const auto& r : records) out += json::dumpText(json::encode(r)) + "\n";
  } catch (const json::DecodeError& e) {
    return "error " + e.path() + ": " + e.reason();
  }
  for (const auto& line : logs.lines()) out += "\nlog " + line;
  return out;
}

// Expects each list to read the same both ways; gives how many of them fail.
template <class T>
int expectEventsReadAsTree(const std::vector<std::string>& texts) {
  int failures = 0;
  for (const auto& text : texts) {
    const std::string streamed = listOutcome<T>(text, true);
    if (streamed.starts_with("error")) ++failures;
    EXPECT_EQ(streamed, listOutcome<T>(text, false)) << text;
  }
  return failures;
}

}  // namespace dizodi::test

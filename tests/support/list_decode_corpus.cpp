/*
 * Spoils one record in many ways and puts each result after the good record in a two-element JSON
 * array. Edits of a single key go through the parsed tree; repeated keys are spliced into the
 * text, because a tree object holds a key only once.
 */
#include "support/list_decode_corpus.h"

namespace dizodi::test {

namespace {

using json::Json;

// Values of every kind, and numbers at and past the ends of each range.
const std::vector<std::string> kValues = {
    "null",   "true", "0",           "-1", "1.5",         "2.0", "9223372036854775808", "18446744073709551616",
    R"("x")", "[]",   R"([1, "a"])", "{}", R"({"a": 1})",
};

}  // namespace

// Each key of a listed object yields 14 lists (one removal, 13 values) and each top key 26 more,
// so a record of two keys with only its root listed gives 80.
std::vector<std::string> badRecordLists(const std::string& full, const std::vector<std::string>& objects) {
  const Json record = Json::parse(full);
  const std::string good = record.dump();
  std::vector<std::string> out;
  auto inList = [&](const std::string& bad) { out.push_back("[" + good + "," + bad + "]"); };
  for (const std::string& at : objects) {
    const Json::json_pointer object(at);
    for (const auto& [key, v] : record[object].items()) {
      Json without = record;
      without[object].erase(key);
      inList(without.dump());
      for (const auto& value : kValues) {
        Json bad = record;
        bad[object / key] = Json::parse(value);
        inList(bad.dump());
      }
    }
  }
  for (const auto& [key, v] : record.items()) {
    for (const auto& value : kValues) {
      // dump() writes no spaces, so cutting one end character removes just the brace: {"a":1}
      // becomes {"a":null,"a":1} here and {"a":1,"a":null} below.
      inList("{\"" + key + "\":" + value + "," + good.substr(1));
      inList(good.substr(0, good.size() - 1) + ",\"" + key + "\":" + value + "}");
    }
  }
  return out;
}

}  // namespace dizodi::test

#include "dizodi/core/json_stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <dlfcn.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/internal/json_tree_bytes.h"
#include "dizodi/core/json.h"

#include "support/cpu_time.h"
#include "support/heap_usage.h"
#include "support/log_capture.h"

// Every exception the program throws is allocated here first: counted, then
// made by the C++ runtime.
std::atomic<std::size_t> gThrown{0};
extern "C" void* __cxa_allocate_exception(std::size_t size) noexcept {
  using Allocate = void* (*)(std::size_t) noexcept;
  static const auto allocate = reinterpret_cast<Allocate>(::dlsym(RTLD_NEXT, "__cxa_allocate_exception"));
  gThrown.fetch_add(1, std::memory_order_relaxed);
  return allocate(size);
}

namespace {

std::size_t thrownSoFar() { return gThrown.load(std::memory_order_relaxed); }

using dizodi::json::DecodeError;
using dizodi::json::FieldTable;
using dizodi::json::Json;
using dizodi::json::OrderedJson;

struct Inner {
  std::optional<std::int32_t> n;
  std::optional<std::string> s;

  static const FieldTable<Inner>& jsonFields() {
    using dizodi::json::field;
    static const FieldTable<Inner> table("Inner", {field<&Inner::n>("n"), field<&Inner::s>("s")});
    return table;
  }
  static Inner fromJson(const Json& j) { return dizodi::json::readFields(j, jsonFields()); }
  OrderedJson toJson() const {
    OrderedJson o = OrderedJson::object();
    dizodi::json::writeIfPresent(o, "n", n);
    dizodi::json::writeIfPresent(o, "s", s);
    return o;
  }
};

// A record without a table: read as a tree.
struct Plain {
  std::optional<bool> on;
  static Plain fromJson(const Json& j) {
    dizodi::json::requireObject(j);
    return {dizodi::json::readIfPresent<bool>(j, "on")};
  }
  OrderedJson toJson() const {
    OrderedJson o = OrderedJson::object();
    dizodi::json::writeIfPresent(o, "on", on);
    return o;
  }
};

std::vector<std::optional<std::uint8_t>> toOptionalBytes(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Every kind of field and rule a table has.
struct Probe {
  std::string id;
  std::optional<std::int8_t> small;
  std::optional<std::uint64_t> big;
  std::optional<double> level;
  std::optional<bool> on;
  std::optional<std::string> name;
  std::optional<std::vector<std::int64_t>> list;
  std::optional<std::vector<std::vector<std::string>>> nested;
  std::optional<std::vector<std::optional<std::string>>> holes;
  std::optional<std::map<std::string, Inner>> map;
  std::optional<Inner> inner;
  std::optional<std::vector<Inner>> inners;
  std::shared_ptr<Inner> shared;
  dizodi::HeapOptional<Inner> heap;
  std::optional<std::vector<std::int64_t>> events;
  std::optional<std::string> note;
  std::optional<Inner> quiet;
  std::optional<Json> raw;
  std::optional<Plain> plain;
  std::optional<std::vector<std::optional<std::uint8_t>>> bytes;
  std::optional<std::map<std::string, std::int32_t>> counts;

  static const FieldTable<Probe>& jsonFields() {
    using dizodi::json::field;
    using P = Probe;
    static const FieldTable<P> table("Probe",
                                     {
                                         field<&P::small>("small"),
                                         field<&P::big>("big"),
                                         field<&P::level>("level"),
                                         field<&P::on>("on"),
                                         field<&P::name>("name"),
                                         field<&P::list>("list"),
                                         field<&P::nested>("nested"),
                                         field<&P::holes>("holes"),
                                         field<&P::map>("map"),
                                         field<&P::inner>("inner"),
                                         field<&P::inners>("inners"),
                                         field<&P::shared>("shared"),
                                         field<&P::heap>("heap"),
                                         field<&P::events>("events").lenient().emptyWhenAbsent(),
                                         field<&P::note>("note").lenientLogged(),
                                         field<&P::quiet>("quiet").lenient(),
                                         field<&P::raw>("raw"),
                                         field<&P::plain>("plain"),
                                         field<&P::bytes, &toOptionalBytes>("bytes").lenientLogged().emptyWhenAbsent(),
                                         field<&P::counts>("counts"),
                                         field<&P::id>("id").required(),
                                     });
    return table;
  }
  static Probe fromJson(const Json& j) { return dizodi::json::readFields(j, jsonFields()); }
  OrderedJson toJson() const {
    OrderedJson o = OrderedJson::object();
    dizodi::json::writeRequired(o, "id", id);
    dizodi::json::writeIfPresent(o, "small", small);
    dizodi::json::writeIfPresent(o, "big", big);
    dizodi::json::writeIfPresent(o, "level", level);
    dizodi::json::writeIfPresent(o, "on", on);
    dizodi::json::writeIfPresent(o, "name", name);
    dizodi::json::writeIfPresent(o, "list", list);
    dizodi::json::writeIfPresent(o, "nested", nested);
    dizodi::json::writeIfPresent(o, "holes", holes);
    dizodi::json::writeIfPresent(o, "map", map);
    dizodi::json::writeIfPresent(o, "inner", inner);
    dizodi::json::writeIfPresent(o, "inners", inners);
    if (shared) o["shared"] = shared->toJson();
    dizodi::json::writeIfPresent(o, "heap", heap);
    dizodi::json::writeIfPresent(o, "events", events);
    dizodi::json::writeIfPresent(o, "note", note);
    dizodi::json::writeIfPresent(o, "quiet", quiet);
    dizodi::json::writeIfPresent(o, "raw", raw);
    dizodi::json::writeIfPresent(o, "plain", plain);
    dizodi::json::writeIfPresent(o, "bytes", bytes);
    dizodi::json::writeIfPresent(o, "counts", counts);
    return o;
  }
};

// The records (their encoding) or the error, and the log lines on the way.
template <class T, class F>
std::string outcome(F decodeIt) {
  dizodi::test::LogCapture logs;
  std::string out;
  try {
    out = dizodi::json::dumpText(dizodi::json::encode(decodeIt()));
  } catch (const DecodeError& e) {
    out = "error " + e.path() + ": " + e.reason();
  } catch (const Json::exception&) {
    out = "library failure";
  }
  for (const auto& line : logs.lines()) out += "\nlog " + line;
  return out;
}

template <class T>
std::string streamed(const std::string& text) {
  return outcome<T>([&] { return dizodi::json::decodeEvents<T>(text); });
}
template <class T>
std::string fromTree(const std::string& text) {
  return outcome<T>([&] { return dizodi::json::decode<T>(dizodi::json::parse(text)); });
}

// Each text inside a list, between two good records: the same records, or the
// same error with the same path, and the same log lines as the tree gives.
TEST(JsonEvents, RecordsReadAsTheTreeReadsThem) {
  const std::vector<std::string> records = {
      R"({"id": "a"})",
      R"({"id": "a", "small": -128, "big": 18446744073709551615, "level": 2.5, "on": true, "name": "n",
          "list": [1, -2], "nested": [["x"], []], "holes": ["a", null], "map": {"k": {"n": 1}, "j": {}},
          "inner": {"n": 2, "s": "s"}, "inners": [{"n": 1}, {}], "shared": {"s": "t"}, "heap": {"n": 3},
          "events": [5], "note": "x", "quiet": {"n": 1}, "raw": {"a": [1, {"b": null}], "c": "\u00e9"},
          "plain": {"on": false}, "bytes": [0, 255]})",
      R"({"id": "a", "small": null, "name": null, "list": null, "events": null, "bytes": null, "inner": null})",
      R"({"id": "a", "unknown": {"deep": [1, [2, {"x": {}}]], "t": "x"}, "other": [[[]]], "n": 1})",
      R"({"id": "a", "small": 5.0, "big": 0, "level": -1, "list": [3.0]})",
      R"({})",  // required key missing
      R"({"id": null})", R"({"id": 1})",
      R"({"id": "a", "small": 128})",  // out of range
      R"({"id": "a", "small": -129})", R"({"id": "a", "small": 1.5})", R"({"id": "a", "small": true})",
      R"({"id": "a", "small": "1"})", R"({"id": "a", "small": [1]})", R"({"id": "a", "small": {"n": 1}})",
      R"({"id": "a", "big": -1})", R"({"id": "a", "big": 18446744073709551616})", R"({"id": "a", "big": 1e19})",
      R"({"id": "a", "level": "2"})", R"({"id": "a", "on": 1})", R"({"id": "a", "name": 5})",
      R"({"id": "a", "name": ["x"]})", R"({"id": "a", "list": [1, "2", 3]})", R"({"id": "a", "list": [1, [2]]})",
      R"({"id": "a", "list": {"a": 1}})", R"({"id": "a", "list": "1"})", R"({"id": "a", "nested": [["x"], ["y", 1]]})",
      R"({"id": "a", "nested": [["x"], "y"]})", R"({"id": "a", "holes": [null, 1]})",
      R"({"id": "a", "map": {"b": {"n": "x"}, "a": {"n": true}, "c": 1}})",  // first bad in key order
      R"({"id": "a", "map": {"b": {"n": "x"}, "b": {"n": 1}}})",             // the last of a key counts
      R"({"id": "a", "map": {"b": {"n": 1}, "b": {"n": "x"}}})", R"({"id": "a", "map": [1]})",
      R"({"id": "a", "map": {"k": null}})", R"({"id": "a", "inner": {"n": 2147483648}})", R"({"id": "a", "inner": []})",
      R"({"id": "a", "inner": "x"})", R"({"id": "a", "inners": [{}, {"s": 1}]})",
      R"({"id": "a", "inners": [{}, null]})", R"({"id": "a", "shared": 3})", R"({"id": "a", "shared": {"n": []}})",
      R"({"id": "a", "heap": {"n": "x"}})", R"({"id": "a", "heap": false})",
      R"({"id": "a", "events": "x", "note": 1, "quiet": {"n": "x"}, "bytes": [1, 256]})",  // lenient: dropped
      R"({"id": "a", "bytes": [1, null]})", R"({"id": "a", "bytes": {}})", R"({"id": "a", "plain": {"on": 1}})",
      R"({"id": "a", "plain": [true]})", R"({"id": "a", "raw": 1e5, "plain": {"on": true, "x": [1]}})",
      // Values of a kind the field's type refuses whatever they hold, each kind.
      R"({"id": "a", "level": true})", R"({"id": "a", "level": "x"})", R"({"id": "a", "level": [1]})",
      R"({"id": "a", "on": 1.5})", R"({"id": "a", "on": "true"})", R"({"id": "a", "on": {}})",
      R"({"id": "a", "name": 1.5})", R"({"id": "a", "name": false})", R"({"id": "a", "name": {}})",
      R"({"id": "a", "list": true})", R"({"id": "a", "list": 1.5})", R"({"id": "a", "list": 7})",
      R"({"id": "a", "inner": true})", R"({"id": "a", "inner": 1.5})", R"({"id": "a", "inner": 7})",
      R"({"id": "a", "map": "x"})", R"({"id": "a", "map": 7})", R"({"id": "a", "map": false})",
      R"({"id": "a", "note": [1], "quiet": "x", "events": {"a": 1}})",
      // A map of numbers: its entries of each kind, a bad one met again good.
      R"({"id": "a", "counts": {"a": 1, "b": 2.0, "c": null}})", R"({"id": "a", "counts": {"a": 1, "b": "x"}})",
      R"({"id": "a", "counts": {"b": true, "a": 1.5}})", R"({"id": "a", "counts": {"b": [1], "a": {"n": 1}}})",
      R"({"id": "a", "counts": {"a": {"n": 1}, "b": [1]}})", R"({"id": "a", "counts": {"a": "x", "a": 1}})",
      R"({"id": "a", "counts": {"a": 1, "a": "x"}})", R"({"id": "a", "counts": {"a": 2147483648}})",
      // Several bad keys: the first in the table's order fails the record, and
      // the lenient keys before it are logged.
      R"({"inner": 1, "note": 2, "small": "x", "id": "a"})", R"({"bytes": "x", "note": 2, "inner": 1, "id": 5})",
      R"({"note": 2, "bytes": "x"})",
      // A repeated key: the last one counts, bad or good.
      R"({"id": "a", "name": 1, "name": "b"})", R"({"id": "a", "name": "b", "name": 1})",
      R"({"id": "a", "name": "b", "name": null})", R"({"id": "a", "note": 1, "note": "x"})",
      R"({"id": "a", "events": [1], "events": null})", R"({"id": "a", "list": [1, "x"], "list": [2]})",
      R"({"id": "a", "inner": {"n": "x"}, "inner": {"s": "y"}})", R"({"id": "a", "inner": {"n": 1, "n": "x"}})",
      R"({"id": 1, "id": "a"})", R"({"id": "a", "id": null})", R"({"id": "\u00e9\ud83d\ude00", "name": "caf\u00e9"})",
      "null", "1", R"("x")", "[]", "[{}]", "true",  // no record
  };
  for (const auto& record : records) {
    const std::string list = R"([{"id": "first"}, )" + record + R"(, {"id": "last"}])";
    SCOPED_TRACE(list);
    EXPECT_EQ(streamed<std::vector<Probe>>(list), fromTree<std::vector<Probe>>(list));
    EXPECT_EQ(streamed<Probe>(record), fromTree<Probe>(record));
  }

  EXPECT_EQ(streamed<std::vector<Probe>>(R"([{"id": "a"}, {"inner": 1, "note": 2, "small": "x", "id": "a"}])"),
            "error [1].small: expected an integer");
  EXPECT_EQ(streamed<std::vector<Probe>>(R"([{"id": "a", "map": {"b": {"n": "x"}, "a": {"n": true}}}])"),
            "error [0].map.a.n: expected an integer");
  EXPECT_EQ(streamed<Probe>(R"({"id": "a", "name": 1, "name": "b", "events": null})"),
            R"({"id":"a","name":"b","events":[],"bytes":[]})");
}

// Whole texts: syntax errors win over a bad value anywhere before them, a
// failure stops the reading of values but not of the syntax, and what is no
// list fails as one.
TEST(JsonEvents, TextsReadAsTheTreeReadsThem) {
  const std::vector<std::string> texts = {
      "[]",
      " [ ] ",
      "",
      "[",
      "]",
      "[{}] x",
      "[{\"id\": \"a\"},]",
      R"([{"id": "a\u00"}])",
      R"([{"id": 1}, {"id": "a"})",
      R"([{"id": 1}, {)",
      R"([{"id": 1}, {"id": "b", "small": 1e400}])",
      R"([{"id": "a", "small": 1e400}])",
      "[{\"id\": \"\xC3\x28\"}]",
      "[{\"id\": \"\xF0\x9F\x98\x80\"}]",
      "[{\"id\": \"\xED\xA0\x80\"}]",
      "[{\"id\": \"a\x01\"}]",
      R"({"a": [1]})",
      "5",
      "null",
      R"("text")",
      R"([{"id": "a"}, 1, {"id": 2}])",
      R"([[{"id": "a"}]])",
      R"([{"id": "a", "raw": [[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]}])",
      R"([{"id": "a", "unknown": [[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]}])",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(streamed<std::vector<Probe>>(text), fromTree<std::vector<Probe>>(text));
    EXPECT_EQ(streamed<std::vector<Plain>>(text), fromTree<std::vector<Plain>>(text));
    EXPECT_EQ(streamed<std::vector<std::vector<std::int64_t>>>(text),
              fromTree<std::vector<std::vector<std::int64_t>>>(text));
  }
  // One-record texts, read from events as lists are: a record with a table,
  // one without (built as a tree), a map.
  const std::vector<std::string> records = {
      R"({"id": "a"})",
      R"({"on": true})",
      R"({"on": 1})",
      R"({"on": true, "on": null})",
      R"({"id": "a"} x)",
      R"({"id": "a", "on": [1, {"x": [2]}]})",
      R"({"k": {"n": 1}, "j": {"n": "x"}})",
      "[]",
      "null",
      "",
      "{",
      R"({"id": "a", "small": 1e400})",
      R"({"id": 1, "on": true, )",
  };
  for (const auto& text : records) {
    SCOPED_TRACE(text);
    EXPECT_EQ(outcome<Probe>([&] { return dizodi::json::decodeText<Probe>(text); }), fromTree<Probe>(text));
    EXPECT_EQ(outcome<Plain>([&] { return dizodi::json::decodeText<Plain>(text); }), fromTree<Plain>(text));
    using InnerMap = std::map<std::string, Inner>;
    EXPECT_EQ(outcome<InnerMap>([&] { return dizodi::json::decodeText<InnerMap>(text); }), fromTree<InnerMap>(text));
  }
}

// The records of a list mostly meet their keys in the order of the record
// before; where they do not (another order, a key met again just where the
// next one was expected, an unknown key, a bad value first) they still read as
// the tree reads them.
TEST(JsonEvents, KeysOutOfTheOrderOfTheRecordBefore) {
  const std::vector<std::string> lists = {
      R"([{"id": "a", "name": "x", "small": 1}, {"id": "b", "name": "y", "small": 2}, {"small": 3, "id": "c"}])",
      R"([{"id": "a", "name": "x", "name": "y"}, {"id": "b", "name": "x", "name": 5}, {"id": "c", "name": "z"}])",
      R"([{"id": "a", "name": "x", "name": null}, {"id": "b", "name": "x", "name": null}])",
      R"([{"id": "a", "list": [1], "list": null}, {"id": "b", "list": [2], "list": null}])",
      R"([{"id": "a", "name": "x"}, {"id": "b", "id": 1}, {"id": "c", "name": "x"}])",
      R"([{"id": "a", "name": "x"}, {"id": "b", "nome": "x", "name": 1}, {"id": "c", "nome": 2, "name": "y"}])",
      R"([{"id": "a", "note": 1, "name": "x"}, {"id": "b", "note": 2, "name": "y", "note": "z"}])",
      R"([{"inner": {"n": 1, "s": "x"}, "id": "a"}, {"inner": {"s": "y", "n": 2}, "id": "b"}, {"inner": {"n": "x"}}])",
      R"([{"map": {"k": {"n": 1, "s": "x"}}, "id": "a"}, {"map": {"k": {"n": 2, "s": "y"}, "k": {"s": 1}}, "id": "b"}])",
      // Keys that agree with the guessed one in their first bytes, or in
      // length, or are the guessed one written with an escape.
      R"([{"id": "a", "name": "x"}, {"id": "b", "namf": "y", "name": "z"}, {"id": "c", "nam": 1, "names": 2}])",
      R"([{"id": "a", "small": 1}, {"id": "b", "smalL": 2}, {"id": "c", "small": 3, "smal": "x"}])",
      R"([{"id": "a", "name": "x"}, {"i\u0064": "b", "n\u0061me": "y"}, {"id": "c", "name": "\u0041"}])",
      // Unknown keys where the guess is, and the same unknown key twice.
      R"([{"id": "a", "x": 1, "name": "x"}, {"id": "b", "x": 2, "x": 3, "name": "y"}, {"x": 4}])",
      // Keys met twice, at once and apart, in the first record of their table.
      R"([{"name": "x", "name": "y", "id": "a"}, {"id": "b", "name": 1, "id": "c", "name": "z"}])",
      R"([{"id": "a", "inner": {"s": "x", "s": "y", "n": 1}}, {"id": "b", "inner": {"n": 2, "s": 3, "n": 4}}])",
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list);
    EXPECT_EQ(streamed<std::vector<Probe>>(list), fromTree<std::vector<Probe>>(list));
  }
}

// Nothing is left behind when a text fails half-way through nested readers.
TEST(JsonEvents, FailureHalfWayThroughNestedReaders) {
  const std::string text = R"([{"id": "a", "inners": [{"s": "x"}, {"s": "y", "n": "z"}], "map": {"k": {)";
  std::optional<DecodeError> err;
  EXPECT_FALSE(dizodi::json::tryDecodeText<std::vector<Probe>>(text, &err));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->reason(), "not valid JSON");
}

// A list that is the whole text is given room for the records its first ones
// let guess, else from the text's length; records far longer as text than in
// memory leave no more than half of it unused, and more records than the room
// holds still all arrive.
TEST(JsonEvents, RoomOfAWholeTextList) {
  const std::string longText(64 * 1024, 'x');
  const auto few = dizodi::json::decodeText<std::vector<Inner>>(R"([{"s": ")" + longText + R"("}, {"n": 1}])");
  ASSERT_EQ(few.size(), 2u);
  EXPECT_EQ(few[0].s, longText);
  EXPECT_LE(few.capacity(), 2 * few.size());

  std::string many = "[";
  for (int i = 0; i < 5000; ++i) many += i ? ",{}" : "{}";
  many += ']';
  EXPECT_EQ(dizodi::json::decodeText<std::vector<Inner>>(many).size(), 5000u);

  // Records half as long again as text as in memory: the room follows their
  // count, guessed from the first ones, not the text's length.
  const std::string empty = R"({"n": 1, "x": ""})";
  const std::string record = R"({"n": 1, "x": ")" + std::string(sizeof(Inner) * 3 / 2 - empty.size(), 'p') + R"("})";
  std::string even = "[";
  for (int i = 0; i < 2000; ++i) even += (i ? "," : "") + record;
  even += ']';
  const auto evenList = dizodi::json::decodeText<std::vector<Inner>>(even);
  ASSERT_EQ(evenList.size(), 2000u);
  EXPECT_LE(evenList.capacity(), evenList.size() + evenList.size() / 8);

  // Records two thirds as long as text as in memory: the same (room from the
  // text's length would hold two thirds of them, and doubling it a third more).
  const std::string shortRecord =
      R"({"n": 1, "x": ")" + std::string(sizeof(Inner) * 2 / 3 - empty.size(), 'p') + R"("})";
  std::string shortList = "[";
  for (int i = 0; i < 2000; ++i) shortList += (i ? "," : "") + shortRecord;
  shortList += ']';
  const auto shortRecords = dizodi::json::decodeText<std::vector<Inner>>(shortList);
  ASSERT_EQ(shortRecords.size(), 2000u);
  EXPECT_LE(shortRecords.capacity(), shortRecords.size() + shortRecords.size() / 8);

  // More records than the first ones let guess still all arrive.
  std::string uneven = "[";
  for (int i = 0; i < 3000; ++i) uneven += i == 0 ? record : i < 40 ? "," + record : std::string(R"(,{"n": 2})");
  uneven += ']';
  const auto unevenList = dizodi::json::decodeText<std::vector<Inner>>(uneven);
  ASSERT_EQ(unevenList.size(), 3000u);
  EXPECT_EQ(unevenList.back().n, 2);
  EXPECT_EQ(unevenList.front().n, 1);
}

// Keys longer than two words are compared whole: a key that agrees with a
// field's key in its first and last eight bytes is another key, met where the
// record before had the field (the guess) as well as elsewhere.
struct LongKeys {
  std::optional<std::int64_t> a, b;
  static const FieldTable<LongKeys>& jsonFields() {
    using dizodi::json::field;
    static const FieldTable<LongKeys> table(
        "LongKeys", {field<&LongKeys::a>("deviceIdXSettings"), field<&LongKeys::b>("firmwareVersionOfTheMainBoard")});
    return table;
  }
  static LongKeys fromJson(const Json& j) { return dizodi::json::readFields(j, jsonFields()); }
  OrderedJson toJson() const { return dizodi::json::writeFields(*this, jsonFields()); }
};

TEST(JsonEvents, LongKeysThatShareTheirEndsAreToldApart) {
  struct Case {
    const char* list;
    const char* records;
  };
  const Case cases[] = {
      // 17 bytes: only the ninth differs.
      {R"([{"deviceIdXSettings": 1}, {"deviceIdYSettings": 2}])", R"([{"deviceIdXSettings":1},{}])"},
      {R"([{"deviceIdYSettings": 2}, {"deviceIdXSettings": 1}])", R"([{},{"deviceIdXSettings":1}])"},
      // 29 bytes: thirteen in the middle differ.
      {R"([{"firmwareVersionOfTheMainBoard": 1}, {"firmwareVersion.of.the.MainBoard": 2}])",
       R"([{"firmwareVersionOfTheMainBoard":1},{}])"},
      {R"([{"deviceIdXSettings": 1, "firmwareVersionOfTheMainBoard": 3},
          {"deviceIdXSettings": 1, "firmwareVersion-of-the-MainBoard": 4}])",
       R"([{"deviceIdXSettings":1,"firmwareVersionOfTheMainBoard":3},{"deviceIdXSettings":1}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(streamed<std::vector<LongKeys>>(c.list), c.records);
    EXPECT_EQ(fromTree<std::vector<LongKeys>>(c.list), c.records);
  }
}

// The least processor time of a few runs of `run` on this thread.
template <class F>
std::chrono::nanoseconds fastestOf(int runs, F run) {
  auto best = std::chrono::nanoseconds::max();
  for (int i = 0; i < runs; ++i) {
    const auto start = dizodi::test::threadCpuTime();
    run();
    best = std::min(best, dizodi::test::threadCpuTime() - start);
  }
  return best;
}

// A map whose keys all come again, each after a bad value (an answer made to
// hold the reader up), reads in about the time the tree takes, with the
// tree's outcome: time that grew with the square of the keys would be
// hundreds of times the tree's.
TEST(JsonEvents, AMapWhoseKeysAllComeAgainReadsInLinearTime) {
  constexpr int kKeys = 20000;
  std::string text = R"([{"id": "a", "map": {)";
  for (int i = 0; i < kKeys; ++i) text += "\"key" + std::to_string(i) + R"(": {"n": "x"}, )";
  for (int i = 0; i < kKeys; ++i) {
    text += (i ? ", \"key" : "\"key") + std::to_string(i) + (i == 7777 ? R"(": {"n": true})" : R"(": {"n": 1})");
  }
  text += "}}]";
  const std::string expected = "error [0].map.key7777.n: expected an integer";
  ASSERT_EQ(fromTree<std::vector<Probe>>(text), expected);
  ASSERT_EQ(streamed<std::vector<Probe>>(text), expected);

  const auto tree = fastestOf(2, [&] { fromTree<std::vector<Probe>>(text); });
  const auto events = fastestOf(2, [&] { streamed<std::vector<Probe>>(text); });
  EXPECT_LT(events, 8 * tree) << "events " << std::chrono::duration<double>(events).count() << " s, tree "
                              << std::chrono::duration<double>(tree).count() << " s";
}

// A map whose keys all come again, each after a value of a kind its records
// refuse, reads without a throw: each bad entry is recorded as it comes.
TEST(JsonEvents, BadMapEntriesAreRecordedWithoutAThrow) {
  constexpr int kKeys = 200;
  std::string text = R"({"id": "a", "map": {)";
  for (int i = 0; i < kKeys; ++i) text += "\"key" + std::to_string(i) + R"(": {"n": "x"}, )";
  std::string counts = R"("counts": {)";
  for (int i = 0; i < kKeys; ++i) counts += "\"c" + std::to_string(i) + R"(": [], )";
  for (int i = 0; i < kKeys; ++i) {
    text += (i ? ", \"key" : "\"key") + std::to_string(i) + R"(": {"n": 1})";
    counts += (i ? ", \"c" : "\"c") + std::to_string(i) + "\": 2";
  }
  text += "}, " + counts + "}}";
  const std::string decoded = fromTree<Probe>(text);
  ASSERT_EQ(decoded.find("error"), std::string::npos) << decoded;
  const std::size_t before = thrownSoFar();
  EXPECT_EQ(streamed<Probe>(text), decoded);
  EXPECT_EQ(thrownSoFar() - before, 0u);
}

// What one text may decode to is bounded: at the limit it decodes, a byte
// less and it fails at once with the limit's error, whichever kind of value
// takes the room.
TEST(JsonEvents, WhatATextDecodesToIsBoundedAtItsLimit) {
  using dizodi::json::decodeEvents;
  using InnerMap = std::map<std::string, Inner>;
  struct Case {
    const char* name;
    std::string (*decodeWith)(std::size_t limit);
    std::size_t limit;
    const char* decoded;
  };
  const Case cases[] = {
      {"records of a list",
       [](std::size_t limit) {
         return outcome<int>([&] { return decodeEvents<std::vector<Inner>>(R"([{}, {"n": 1}, {}])", limit); });
       },
       3 * sizeof(Inner), R"([{},{"n":1},{}])"},
      {"numbers of a list",
       [](std::size_t limit) {
         return outcome<int>([&] { return decodeEvents<std::vector<std::int64_t>>("[1, 2, 3, 4]", limit); });
       },
       4 * sizeof(std::int64_t), "[1,2,3,4]"},
      {"entries of a map",
       [](std::size_t limit) {
         return outcome<int>([&] { return decodeEvents<InnerMap>(R"({"a": {}, "b": {}, "a": {"n": 2}})", limit); });
       },
       3 * dizodi::json::kMapEntryBytes<InnerMap>, R"({"a":{"n":2},"b":{}})"},
      {"a tree",
       [](std::size_t limit) {
         return outcome<int>([&] { return decodeEvents<std::vector<Json>>(R"([[1, "x", {"k": null}]])", limit); });
       },
       sizeof(Json) + dizodi::json::treeValueBytes(Json::array()) + 3 * dizodi::json::kTreeListSlotBytes +
           dizodi::json::treeValueBytes(Json("x")) + dizodi::json::treeValueBytes(Json::object()) +
           dizodi::json::treeMemberBytes("k"),
       R"([[1,"x",{"k":null}]])"},
      {"shared records",
       [](std::size_t limit) {
         return outcome<int>([&] { return decodeEvents<std::vector<std::shared_ptr<Inner>>>(R"([{}, {}])", limit); });
       },
       2 * (sizeof(std::shared_ptr<Inner>) + sizeof(Inner)), "[{},{}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.decodeWith(c.limit), c.decoded);
    EXPECT_EQ(c.decodeWith(c.limit - 1), "error : the value is larger than the decode limit");
  }
}

// A tree counts against the decode limit at least what it takes of the heap,
// whatever its values are: at the least limit it decodes within (a byte less
// is refused), it holds no more than that, nor less than half of it.
TEST(JsonEvents, ATreeCountsAtLeastWhatItTakesOfTheHeap) {
  // `n` items, comma-separated, between `open` and `close`.
  const auto joined = [](char open, int n, const std::function<std::string(int)>& item, char close) {
    std::string text(1, open);
    for (int i = 0; i < n; ++i) text += (i ? "," : "") + item(i);
    return text + close;
  };
  const auto key = [](int i, std::size_t padding) {
    return "\"" + std::string(padding, 'k') + std::to_string(i) + "\"";
  };
  const std::string longText = "\"" + std::string(100, 'x') + "\"";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty objects", joined(
                            '[', 2000, [](int) { return "{}"; }, ']')},
      {"empty lists", joined(
                          '[', 2000, [](int) { return "[]"; }, ']')},
      {"long texts", joined(
                         '[', 500, [&](int) { return longText; }, ']')},
      {"members with long keys", joined(
                                     '{', 500, [&](int i) { return key(i, 100) + ":null"; }, '}')},
      {"members holding objects", joined(
                                      '{', 2000, [&](int i) { return key(i, 0) + ":{}"; }, '}')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decodes = [&](std::size_t limit) {
      try {
        static_cast<void>(dizodi::json::decodeEvents<Json>(c.text, limit));
        return true;
      } catch (const DecodeError&) {
        return false;
      }
    };
    std::size_t refused = 0, least = std::size_t{64} << 20;
    ASSERT_TRUE(decodes(least));
    while (least - refused > 1) {
      const std::size_t mid = refused + (least - refused) / 2;
      (decodes(mid) ? least : refused) = mid;
    }
    const std::size_t before = dizodi::test::heapInUse();
    const Json tree = dizodi::json::decodeEvents<Json>(c.text, least);
    const std::size_t held = dizodi::test::heapInUse() - before;
    EXPECT_LE(held, least);
    EXPECT_GE(2 * held, least);
  }
}

// A record that writes two of its keys after the others.
struct Late {
  std::optional<std::int64_t> a, b, c, d;
  static const FieldTable<Late>& jsonFields() {
    using dizodi::json::field;
    static const FieldTable<Late> table("Late", {field<&Late::a>("a"), field<&Late::b>("b").writtenLast(),
                                                 field<&Late::c>("c"), field<&Late::d>("d").lenient().writtenLast()});
    return table;
  }
  static Late fromJson(const Json& j) { return dizodi::json::readFields(j, jsonFields()); }
  OrderedJson toJson() const { return dizodi::json::writeFields(*this, jsonFields()); }
};

// Written from the table: the present fields (a member that is not optional
// always is, one empty when absent is once read), in table order, the late
// ones last; each value as its own codec writes it.
TEST(FieldTables, WriteThePresentFieldsInTableOrder) {
  struct Case {
    std::string (*write)(const std::string&);
    const char* in;
    const char* out;
  };
  const auto probe = [](const std::string& text) {
    return dizodi::json::dumpText(dizodi::json::writeFields(Probe::fromJson(Json::parse(text)), Probe::jsonFields()));
  };
  const auto late = [](const std::string& text) { return Late::fromJson(Json::parse(text)).toJson().dump(); };
  const Case cases[] = {
      {probe, R"({"id": "a"})", R"({"events":[],"bytes":[],"id":"a"})"},
      {probe, R"({"id": "", "small": null, "shared": null, "heap": null, "plain": null, "raw": null})",
       R"({"events":[],"bytes":[],"id":""})"},
      {probe,
       R"({"id": "a", "bytes": [0, 255], "plain": {"on": false}, "raw": {"b": 1, "a": [null, "é"]},)"
       R"( "quiet": {"n": 1}, "note": "x", "events": [5], "heap": {"n": 3}, "shared": {"s": "t"},)"
       R"( "inners": [{"n": 1}, {}], "inner": {"s": "s", "n": 2}, "map": {"k": {"n": 1}, "j": {}},)"
       R"( "holes": ["a", null], "nested": [["x"], []], "list": [1, -2], "name": "n", "on": true, "level": 2.5,)"
       R"( "big": 18446744073709551615, "small": -128})",
       R"({"small":-128,"big":18446744073709551615,"level":2.5,"on":true,"name":"n","list":[1,-2],)"
       R"("nested":[["x"],[]],"holes":["a",null],"map":{"j":{},"k":{"n":1}},"inner":{"n":2,"s":"s"},)"
       R"("inners":[{"n":1},{}],"shared":{"s":"t"},"heap":{"n":3},"events":[5],"note":"x","quiet":{"n":1},)"
       R"("raw":{"a":[null,"é"],"b":1},"plain":{"on":false},"bytes":[0,255],"id":"a"})"},
      {late, R"({"d": 4, "c": 3, "b": 2, "a": 1})", R"({"a":1,"c":3,"b":2,"d":4})"},
      {late, R"({"d": 4, "a": 1, "b": null})", R"({"a":1,"d":4})"},
      {late, R"({"d": "x", "b": 2})", R"({"b":2})"},
      {late, "{}", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.write(c.in), c.out) << c.in;
}
// Comparing two records field by field gives the answer comparing what they
// write gives: every pair of a record and its variants, each variant one
// field changed (or changed only in ways the writing does not show).
TEST(FieldTables, SameFieldsAgreesWithComparingWhatIsWritten) {
  const Probe base = Probe::fromJson(Json::parse(
      R"({"id": "a", "bytes": [0, 255], "plain": {"on": false}, "raw": {"b": 1, "a": [null, "x"]},)"
      R"( "quiet": {"n": 1}, "note": "x", "events": [5], "heap": {"n": 3}, "shared": {"s": "t"},)"
      R"( "inners": [{"n": 1}, {}], "inner": {"s": "s", "n": 2}, "map": {"k": {"n": 1}, "j": {}},)"
      R"( "holes": ["a", null], "nested": [["x"], []], "list": [1, -2], "name": "n", "on": true, "level": 2.5,)"
      R"( "big": 18446744073709551615, "small": -128})"));
  using Change = void (*)(Probe&);
  const Change changes[] = {
      [](Probe&) {},
      [](Probe& p) { p.id = "b"; },
      [](Probe& p) { p.small.reset(); },
      [](Probe& p) { p.big = 1; },
      [](Probe& p) { p.level = 2.25; },
      [](Probe& p) { p.level = 0.0; },
      [](Probe& p) { p.level = -0.0; },  // written as 0 too
      [](Probe& p) { p.level = std::nan(""); },
      [](Probe& p) { p.on = false; },
      [](Probe& p) { p.name = "\xff"; },
      [](Probe& p) { p.name = "\xfe"; },          // both written as U+FFFD
      [](Probe& p) { p.name = "\xef\xbf\xbd"; },  // U+FFFD itself
      [](Probe& p) { p.name = ""; },
      [](Probe& p) { p.list->push_back(3); },
      [](Probe& p) {
        p.list = std::vector<std::int64_t>{-2, 1};
      },
      [](Probe& p) { p.list->clear(); },
      [](Probe& p) { (*p.nested)[1].push_back("y"); },
      [](Probe& p) { (*p.holes)[1] = "b"; },
      [](Probe& p) { (*p.holes)[1] = std::nullopt; },
      [](Probe& p) { (*p.map)["j"].n = 4; },
      [](Probe& p) { p.map->erase("j"); },
      [](Probe& p) {
        p.map = std::map<std::string, Inner>{{"k", Inner{1, {}}}, {"l", Inner{}}};
      },
      [](Probe& p) { p.inner->s.reset(); },
      [](Probe& p) { (*p.inners)[1].s = "z"; },
      [](Probe& p) { p.shared = std::make_shared<Inner>(*p.shared); },  // another object, same content
      [](Probe& p) {
        p.shared = std::make_shared<Inner>(Inner{{}, "u"});
      },
      [](Probe& p) { p.shared = nullptr; },
      [](Probe& p) { p.heap->n = 4; },
      [](Probe& p) { p.heap.reset(); },
      [](Probe& p) { p.events->clear(); },
      [](Probe& p) { p.note.reset(); },
      [](Probe& p) {
        p.quiet = Inner{1, {}};
      },
      [](Probe& p) { p.raw = Json::parse(R"({"a": [null, "x"], "b": 1})"); },
      [](Probe& p) { p.raw = Json::parse(R"({"a": [null, "y"], "b": 1})"); },
      [](Probe& p) { p.plain->on = true; },
      [](Probe& p) { p.plain.reset(); },
      [](Probe& p) { (*p.bytes)[1] = std::nullopt; },
  };
  std::vector<Probe> variants;
  for (Change change : changes) {
    Probe p = base;
    change(p);
    variants.push_back(std::move(p));
  }
  int same = 0;
  int different = 0;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    for (std::size_t j = 0; j < variants.size(); ++j) {
      const Probe& a = variants[i];
      const Probe& b = variants[j];
      const bool written =
          dizodi::json::writeFields(a, Probe::jsonFields()) == dizodi::json::writeFields(b, Probe::jsonFields());
      EXPECT_EQ(dizodi::json::sameFields(a, b), written) << "variants " << i << " and " << j;
      (written ? same : different)++;
    }
  }
  EXPECT_GT(same, static_cast<int>(variants.size()));  // pairs the writing cannot tell apart
  EXPECT_GT(different, same);
}
}  // namespace

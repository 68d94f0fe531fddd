// Decoding the cloud's device list: 10,000 device records with realistic
// fields (extra info with mesh keys, elements, supported events) parsed with
// nlohmann::json alone, and decoded into KVXDevice values through the entry
// point the REST answers take. LexOnly is the floor: the JSON library reading
// every event of the text and keeping none.
//
// The heap counter is off while anything is timed (every allocation would
// otherwise pay for it, and a decode allocates far more than the lexer); each
// case measures its peak of live heap in one untimed pass before its loop, as
// a multiple of the JSON text (the text itself counted). ParseAndDecode times
// the decode alone; ParseDecodeAndFree also the freeing of the records, which
// an app pays when it lets the list go. ParseAndDecode also reports the
// process's peak resident size: run it alone (--benchmark_filter=ParseAndDecode)
// for a meaningful RSS.
// RepeatedMapKeys and EmptyRecordsPeakMemory read answers made to hold the
// decoder up: a map whose keys all come again, a list of empty records;
// JunkPeakMemory answers of 16 MiB whose one record holds a list of empty
// objects (a device's details, the change records, the user and the user's
// information, and the sign-in answer, which is still read as a tree).
// OneRecord decodes a short one-record answer, as a REST call's;
// OneRecordTree reads the same answer through a tree.
#include <benchmark/benchmark.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "dizodi/core/json.h"
#include "dizodi/records/account/auth.h"
#include "dizodi/records/account/user.h"
#include "dizodi/records/device/device.h"
#include "dizodi/cache/sync_event.h"

#include "support/heap_counter.h"
#include "support/realistic_devices.h"

namespace {

constexpr int kDevices = 10000;
using dizodi::bench::heapPeakDuring;

const std::string& deviceList() {
  static const std::string text = dizodi::bench::deviceListJson(kDevices);
  return text;
}

void ParseOnly(benchmark::State& state) {
  const std::string& text = deviceList();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ParseOnly)->Unit(benchmark::kMillisecond);

// The JSON library's lexer and parser alone: every event read, nothing kept.
struct IgnoreEvents {
  using string_t = nlohmann::json::string_t;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(nlohmann::json::number_integer_t) { return true; }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return true; }
  bool number_float(nlohmann::json::number_float_t, const string_t&) { return true; }
  bool string(string_t& v) {
    benchmark::DoNotOptimize(v.data());
    return true;
  }
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(string_t& v) {
    benchmark::DoNotOptimize(v.data());
    return true;
  }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

// The peak of live heap while `run` reads the text, as a multiple of the text,
// and the allocations it makes per record.
template <class F>
void reportPeak(benchmark::State& state, const std::string& text, F&& run) {
  const std::size_t before = dizodi::bench::heapStats().allocations;
  const std::size_t peak = heapPeakDuring(run) + text.size();
  state.counters["peak_heap_x_text"] = static_cast<double>(peak) / static_cast<double>(text.size());
  state.counters["allocs_per_record"] = static_cast<double>(dizodi::bench::heapStats().allocations - before) / kDevices;
}

// Not inlined, as the decodes below, so that callgrind can count each alone
// (--toggle-collect='*lex*', '*decodeList*').
[[gnu::noinline]] bool lex(const std::string& text) {
  IgnoreEvents events;
  return nlohmann::json::sax_parse(text.begin(), text.end(), &events);
}

void LexOnly(benchmark::State& state) {
  const std::string& text = deviceList();
  reportPeak(state, text, [&] {
    if (!lex(text)) state.SkipWithError("not parsed");
  });
  for (auto _ : state) {
    if (!lex(text)) state.SkipWithError("not parsed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(LexOnly)->Unit(benchmark::kMillisecond);

// The list read from the parser's events, as the REST client reads it.
[[gnu::noinline]] std::optional<std::vector<KVXDevice>> decodeListFromEvents(const std::string& text) {
  return dizodi::json::tryDecodeText<std::vector<KVXDevice>>(text);
}

// The list read through a tree first.
[[gnu::noinline]] std::optional<std::vector<KVXDevice>> decodeListFromTree(const std::string& text) {
  return dizodi::json::tryDecode<std::vector<KVXDevice>>(nlohmann::json::parse(text));
}

void ParseAndDecode(benchmark::State& state) {
  const std::string& text = deviceList();
  reportPeak(state, text, [&] {
    auto devices = decodeListFromEvents(text);
    if (!devices || devices->size() != kDevices) state.SkipWithError("wrong count");
  });
  for (auto _ : state) {
    auto devices = decodeListFromEvents(text);
    benchmark::DoNotOptimize(devices);
    state.PauseTiming();
    devices.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["max_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(ParseAndDecode)->Unit(benchmark::kMillisecond);

void ParseDecodeAndFree(benchmark::State& state) {
  const std::string& text = deviceList();
  for (auto _ : state) {
    auto devices = dizodi::json::tryDecodeText<std::vector<KVXDevice>>(text);
    benchmark::DoNotOptimize(devices);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ParseDecodeAndFree)->Unit(benchmark::kMillisecond);

// The decode step alone, from an already parsed document.
void DecodeOnly(benchmark::State& state) {
  const auto j = nlohmann::json::parse(deviceList());
  for (auto _ : state) {
    auto devices = dizodi::json::decode<std::vector<KVXDevice>>(j);
    benchmark::DoNotOptimize(devices);
  }
}
BENCHMARK(DecodeOnly)->Unit(benchmark::kMillisecond);

// The most heap a list answer takes while it is parsed and decoded as the
// REST client does it, as a multiple of the body's size (the body itself not
// counted), and what the list holds once decoded.
void reportListPeak(benchmark::State& state, const std::string& body) {
  std::size_t peak = 0;
  for (auto _ : state) {
    peak = heapPeakDuring([&] {
      auto devices = dizodi::json::tryDecodeText<std::vector<KVXDevice>>(body);
      if (!devices) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(devices);
    });
  }
  const std::size_t held =
      dizodi::bench::heapHeldBy([&] { return dizodi::json::tryDecodeText<std::vector<KVXDevice>>(body); });
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["peak_per_body_byte"] = static_cast<double>(peak) / static_cast<double>(body.size());
  // What the decoded list itself holds; the rest of the peak is the decode's own.
  state.counters["held_per_body_byte"] = static_cast<double>(held) / static_cast<double>(body.size());
}

// A list of about 10 MB of realistic device records.
void ListDecodePeakMemory(benchmark::State& state) {
  std::string body = "[";
  for (int i = 0; body.size() < 10'000'000; ++i) {
    if (i) body += ',';
    body += dizodi::bench::deviceJson(i);
  }
  body += ']';
  reportListPeak(state, body);
}
BENCHMARK(ListDecodePeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// A list of about 10 MB of short device records (ids, label and product
// only), each shorter as text than the record it decodes to.
void ShortRecordsPeakMemory(benchmark::State& state) {
  std::string body = "[";
  for (int i = 0; body.size() < 10'000'000; ++i) {
    const std::string n = std::to_string(i);
    if (i) body += ',';
    body +=
        R"({"uuid":"dev-)" + n + R"(","label":"Light )" + n + R"(","productId":"FXBMLIGH53588768","eid":)" + n + "}";
  }
  body += ']';
  reportListPeak(state, body);
}
BENCHMARK(ShortRecordsPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// A device list made to hold the reader up: one device whose elementInfos
// has 20,000 entries with a bad value each and then the same keys again with
// good ones. The events against the tree on the same text: both linear.
const std::string& repeatedElementKeys() {
  static const std::string text = [] {
    constexpr int kKeys = 20000;
    std::string t = R"([{"uuid":"d","elementInfos":{)";
    // Appended piece by piece: GCC 12 at -O3 warns (wrongly) of overlapping
    // copies for "\"" + std::to_string(i).
    for (int i = 0; i < kKeys; ++i) {
      t += '"';
      t += std::to_string(i);
      t += R"(":{"feature":"x"},)";
    }
    for (int i = 0; i < kKeys; ++i) {
      t += i ? ",\"" : "\"";
      t += std::to_string(i);
      t += R"(":{"feature":1})";
    }
    t += "}}]";
    return t;
  }();
  return text;
}

void RepeatedMapKeys(benchmark::State& state) {
  const std::string& text = repeatedElementKeys();
  for (auto _ : state) {
    auto devices = decodeListFromEvents(text);
    if (!devices) state.SkipWithError("not decoded");
    benchmark::DoNotOptimize(devices);
  }
  state.counters["text_KB"] = static_cast<double>(text.size()) / 1000.0;
}
BENCHMARK(RepeatedMapKeys)->Unit(benchmark::kMillisecond);

void RepeatedMapKeysTree(benchmark::State& state) {
  const std::string& text = repeatedElementKeys();
  for (auto _ : state) {
    auto devices = decodeListFromTree(text);
    if (!devices) state.SkipWithError("not decoded");
    benchmark::DoNotOptimize(devices);
  }
}
BENCHMARK(RepeatedMapKeysTree)->Unit(benchmark::kMillisecond);

// The most heap a 4 MiB list of empty device records takes: each is 3 bytes
// of text and a whole KVXDevice in memory, so the answer stops at the decode
// limit (dizodi::json::kMaxDecodedBytes) rather than at millions of records.
void EmptyRecordsPeakMemory(benchmark::State& state) {
  std::string body = "[{}";
  while (body.size() < (4u << 20)) body += ",{}";
  body += ']';
  std::size_t peak = 0;
  bool decoded = false;
  for (auto _ : state) {
    peak = heapPeakDuring([&] { decoded = dizodi::json::tryDecodeText<std::vector<KVXDevice>>(body).has_value(); });
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  state.counters["decoded"] = decoded ? 1 : 0;
}
BENCHMARK(EmptyRecordsPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// A device's details as one short answer: the decode a REST call pays. Not
// inlined, so that callgrind can count it alone
// (--toggle-collect='*decodeOneDevice*').
[[gnu::noinline]] std::optional<KVXDevice> decodeOneDevice(const std::string& text) {
  return dizodi::json::tryDecodeText<KVXDevice>(text);
}

// The same answer read through a tree first, as every one-record answer was.
[[gnu::noinline]] std::optional<KVXDevice> decodeOneDeviceTree(const std::string& text) {
  return dizodi::json::tryDecode<KVXDevice>(nlohmann::json::parse(text));
}

void decodeOneRecord(benchmark::State& state, std::optional<KVXDevice> (*decode)(const std::string&)) {
  const std::string text = R"({"uuid":"dev-1","label":"Light 1","productId":"FXBMLIGH53588768","eid":1})";
  for (auto _ : state) {
    auto device = decode(text);
    if (!device) state.SkipWithError("not decoded");
    benchmark::DoNotOptimize(device);
  }
}

void OneRecord(benchmark::State& state) { decodeOneRecord(state, &decodeOneDevice); }
BENCHMARK(OneRecord);

void OneRecordTree(benchmark::State& state) { decodeOneRecord(state, &decodeOneDeviceTree); }
BENCHMARK(OneRecordTree);

// 16 MiB of `[{},{},...]` under one key of one record.
std::string junkUnder(const std::string& head, const std::string& tail) {
  std::string body = head;
  body += "[{}";
  while (body.size() < (16u << 20)) body += ",{}";
  body += ']';
  body += tail;
  return body;
}

// The most heap an answer of junk takes while it is decoded, and whether it was.
template <class T>
void reportJunkPeak(benchmark::State& state, const std::string& body) {
  std::size_t peak = 0;
  bool decoded = false;
  for (auto _ : state) {
    peak = heapPeakDuring([&] { decoded = dizodi::json::tryDecodeText<T>(body).has_value(); });
  }
  state.counters["body_MiB"] = static_cast<double>(body.size()) / (1024.0 * 1024.0);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  state.counters["decoded"] = decoded ? 1 : 0;
}

// A device's details whose unknown key holds the junk.
void OneRecordJunkPeakMemory(benchmark::State& state) {
  reportJunkPeak<KVXDevice>(state, junkUnder(R"({"uuid":"a","junk":)", "}"));
}
BENCHMARK(OneRecordJunkPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// The sync route's change records, one of them holding the junk.
void ChangeRecordsJunkPeakMemory(benchmark::State& state) {
  reportJunkPeak<std::vector<KVXSyncEntityRecord>>(state, junkUnder(R"([{"uuid":"a","junk":)", "}]"));
}
BENCHMARK(ChangeRecordsJunkPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// The user whose unknown key holds the junk, and the user's information.
void UserJunkPeakMemory(benchmark::State& state) {
  reportJunkPeak<KVXUser>(state, junkUnder(R"({"userId":"a","junk":)", "}"));
}
BENCHMARK(UserJunkPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

void UserInfoJunkPeakMemory(benchmark::State& state) {
  reportJunkPeak<KVXUserExtraInfo>(state, junkUnder(R"({"uuid":"a","junk":)", "}"));
}
BENCHMARK(UserInfoJunkPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// The sign-in answer, a record read as a tree, whose unknown key holds the junk.
void SignInJunkPeakMemory(benchmark::State& state) {
  reportJunkPeak<KVXTokenResponse>(state, junkUnder(R"({"accessToken":"a","junk":)", "}"));
}
BENCHMARK(SignInJunkPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return dizodi::bench::runBenchmarksUncounted(argc, argv); }

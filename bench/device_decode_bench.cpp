// Decoding the cloud's device list: 10,000 device records with realistic
// fields (extra info with mesh keys, elements, supported events) parsed with
// nlohmann::json alone, and parsed then decoded into KVXDevice values.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "dizodi/core/json.h"
#include "dizodi/model/device.h"

// Heap bytes held through operator new, and the most held since the last
// reset, for the peak-memory measurement.
namespace heap {
std::atomic<std::size_t> current{0};
std::atomic<std::size_t> peak{0};
void resetPeak() { peak = current.load(); }
}  // namespace heap

void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  const std::size_t now = heap::current += malloc_usable_size(p);
  std::size_t seen = heap::peak.load();
  while (now > seen && !heap::peak.compare_exchange_weak(seen, now)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  heap::current -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

std::string deviceJson(int i) {
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "6f1c%04x-2b7d-4c9a-9e51-%012x", i & 0xFFFF, i * 7919);
  std::string d = "{";
  d += R"("uuid":")" + std::string(uuid) + R"(",)";
  d += R"("label":"Living room light )" + std::to_string(i) + R"(","desc":"Ceiling, left side",)";
  d += R"("features":[1,2,30,31,9],"firmCode":)" + std::to_string(100 + i % 7) + R"(,"firmVer":"2.4.)" +
       std::to_string(i % 10) + R"(",)";
  d += R"("elementIds":[)" + std::to_string(2 * i + 2) + "," + std::to_string(2 * i + 3) + "],";
  d += R"("productInfos":[30,2,0],)";
  d += R"("elementInfos":{")" + std::to_string(2 * i + 2) + R"(":{"feature":1,"label":"Left","attrs":[1,30],)"
       R"("deviceType":2,"devType":1,"attrInfos":[[1,0],[30,1]]},")" +
       std::to_string(2 * i + 3) + R"(":{"feature":1,"label":"Right","attrs":[1],"deviceType":2}},)";
  d += R"("locationId":"b7e0c1d2-4f3a-4e5b-8c6d-7e8f9a0b1c2d","mac":"A4C138)" + std::to_string(100000 + i) + R"(",)";
  d += R"("productId":"FXBMLIGH53588768","userId":"u-5f0e6a1b","createdAt":"2024-03-18T09:21:44.512Z",)";
  d += R"("updatedAt":"2024-06-02T17:05:10.004Z","groupId":"4d2c1b0a-9f8e-4d7c-b6a5-0f1e2d3c4b5a",)";
  d += R"("rootUuid":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","cdev":0,"nwkAddr":"0x)" + std::to_string(1000 + i % 9000) +
       R"(","endpoint":"1",)";
  d += R"("srcAddr":)" + std::to_string(2 + i % 30000) + R"(,"protocolCtl":20,"partnerId":"kivo","eid":)" +
       std::to_string(2 * i + 2) + ",";
  d += R"("extraInfo":{"hostId":"hub-)" + std::to_string(i % 40) +
       R"(","seriesNo":"SN2024031800)" + std::to_string(i % 10) +
       R"(","bleMesh":{"appKeys":["5F1E2D3C4B5A69788796A5B4C3D2E1F0"],)"
       R"("networkKeys":["0F1E2D3C4B5A69788796A5B4C3D2E1FF"],"uuid":"9A8B7C6D5E4F30211203F4E5D6C7B8A9"},)"
       R"("eventSupport":[50,53],"meshDkey":[12,-45,101,-7,88,3,-128,127,64,-1,0,55,-90,21,33,-12],)"
       R"("mdkey":"0CD36507580380FF7F40FF0037A61521","linkedDeviceIds":[]}})";
  return d;
}

const std::string& deviceList() {
  static const std::string text = [] {
    std::string t = "[";
    for (int i = 0; i < 10000; ++i) {
      if (i) t += ',';
      t += deviceJson(i);
    }
    t += ']';
    return t;
  }();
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

void ParseAndDecode(benchmark::State& state) {
  const std::string& text = deviceList();
  for (auto _ : state) {
    auto devices = dizodi::json::decode<std::vector<KVXDevice>>(nlohmann::json::parse(text));
    benchmark::DoNotOptimize(devices);
    if (devices.size() != 10000) state.SkipWithError("wrong count");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ParseAndDecode)->Unit(benchmark::kMillisecond);

// The decode step alone, from an already parsed document.
void DecodeOnly(benchmark::State& state) {
  const auto j = nlohmann::json::parse(deviceList());
  for (auto _ : state) {
    auto devices = dizodi::json::decode<std::vector<KVXDevice>>(j);
    benchmark::DoNotOptimize(devices);
  }
}
BENCHMARK(DecodeOnly)->Unit(benchmark::kMillisecond);

// The most heap a list answer of about 10 MB of device records takes while
// it is parsed and decoded as the REST client does it, as a multiple of the
// body's size (the body itself not counted).
void ListDecodePeakMemory(benchmark::State& state) {
  std::string body = "[";
  for (int i = 0; body.size() < 10'000'000; ++i) {
    if (i) body += ',';
    body += deviceJson(i);
  }
  body += ']';
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t before = heap::current.load();
    heap::resetPeak();
    auto devices = dizodi::json::tryDecodeText<std::vector<KVXDevice>>(body);
    peak = heap::peak.load() - before;
    if (!devices) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(devices);
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["peak_per_body_byte"] = static_cast<double>(peak) / static_cast<double>(body.size());
}
BENCHMARK(ListDecodePeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

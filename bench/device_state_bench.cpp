// The state report's device look-up: a three-element report parsed without
// hints, so its uuid is looked up among 10,000 cached devices (the reporting
// one last in the list), against the same parse with both hints given (no
// look-up). The look-up goes through the cache's eid index under its lock and
// copies only the uuid and mac of the device it finds, so the two should stay
// close (target: at most 1.5 times).
#include <benchmark/benchmark.h>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dizodi/frames/device_state.h"
#include "dizodi/frames/record_lookup.h"
#include "dizodi/cache/data_manager.h"

namespace {

constexpr std::int64_t kDevices = 10000;
constexpr std::int64_t kReportingEid = 0x2A + kDevices - 1;

// NOTIFY_MSG / State / STATE_DEVICE: three elements of the device with the
// last eid of the cache, each with two attributes.
std::vector<std::uint8_t> stateReport() {
  const auto hi = static_cast<std::uint8_t>(kReportingEid >> 8), lo = static_cast<std::uint8_t>(kReportingEid & 0xFF);
  return {
      0x0D, 0x01, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x11, 0x04, 0x65, 0x53, 0xF1, 0x00,  // header
      0x41, 0x04, hi,   lo,   0x00, 0x01,                                                        // element 1
      0x80, 0x04, 0x00, 0x01, 0x00, 0x01,                                                        //  on
      0x80, 0x06, 0x00, 0x1E, 0x01, 0xF4, 0x0F, 0xA0,                                            //  b 500, k 4000
      0x41, 0x04, hi,   lo,   0x00, 0x02,                                                        // element 2
      0x80, 0x04, 0x00, 0x01, 0x00, 0x00,                                                        //  off
      0x80, 0x04, 0x00, 0x1C, 0x00, 0x64,                                                        //  brightness 100
      0x41, 0x04, hi,   lo,   0x00, 0x03,                                                        // element 3
      0x80, 0x04, 0x00, 0x33, 0x00, 0x01,                                                        //  door open
      0x80, 0x06, 0x00, 0x32, 0x00, 0xFA, 0x00, 0x41,                                            //  25.0 degrees, 65 %
  };
}

// The cache the parser consults by default, installed as the library's wiring
// installs the process's cache.
void fillCache() {
  static const auto cache = [] {
    auto c = std::make_shared<KVXDataManager>();
    dizodi::detail::setProcessRecordLookup(c);
    return c;
  }();
  std::vector<KVXDevice> devices;
  devices.reserve(kDevices);
  for (std::int64_t i = 0; i < kDevices; ++i) {
    // A device record as the cloud sends it.
    KVXDevice d;
    d.label = "Living room light " + std::to_string(i);
    d.firmCode = 12;
    d.firmVer = "1.2.12";
    d.elementIDS = std::vector<std::int64_t>{1, 2, 3};
    d.productInfos = std::vector<std::int64_t>{0, 2, 0};
    d.locationID = "64f0c2a1e4b0d3a5c6b70001";
    d.mac = "a4c138" + std::to_string(100000 + i);
    d.productID = "BMLB0123456789";
    d.userID = "64f0c2a1e4b0d3a5c6b7abcd";
    d.createdAt = "2024-03-01T10:00:00.000Z";
    d.updatedAt = "2024-03-02T10:00:00.000Z";
    d.uuid = "64f0c2a1e4b0d3a5c6b" + std::to_string(10000 + i);
    d.groupID = "64f0c2a1e4b0d3a5c6b70002";
    d.rootUuid = "64f0c2a1e4b0d3a5c6b70003";
    d.eid = 0x2A + i;
    devices.push_back(std::move(d));
  }
  cache->setAllDevices(std::move(devices));
}

void BM_StateReportLookedUpAmong10000Devices(benchmark::State& state) {
  fillCache();
  const auto frame = stateReport();
  for (auto _ : state) {
    KVXDeviceState report(frame);
    if (!report.deviceUUID || report.stateValues.size() != 3) state.SkipWithError("the device was not found");
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_StateReportLookedUpAmong10000Devices);

void BM_StateReportWithBothHints(benchmark::State& state) {
  fillCache();
  const auto frame = stateReport();
  const std::string uuid = "64f0c2a1e4b0d3a5c6b19999";
  for (auto _ : state) {
    KVXDeviceState report(frame, uuid, kReportingEid);
    if (report.stateValues.size() != 3) state.SkipWithError("the report was not read");
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_StateReportWithBothHints);

}  // namespace

BENCHMARK_MAIN();

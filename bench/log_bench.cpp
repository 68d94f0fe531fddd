// Lines a second through the library's log from one and from eight threads,
// beside the least any log with an app's handler costs: a bare mutex around
// a std::function call. The handler is the same in both: it counts the bytes
// it is given.
#include <atomic>
#include <benchmark/benchmark.h>
#include <functional>
#include <mutex>
#include <string_view>

#include "dizodi/platform/log.h"

#include "support/min_time.h"

namespace {

std::atomic<std::size_t> bytesSeen{0};

void countBytes(std::string_view line) { bytesSeen.fetch_add(line.size(), std::memory_order_relaxed); }

constexpr std::string_view kLine = "DIZodi: local network: Server connection opened (connection 7 from 10.0.0.2:51000)";

void BM_LogLine(benchmark::State& state) {
  if (state.thread_index() == 0) dizodi::setLogHandler(countBytes);
  for (auto _ : state) dizodi::logLine(kLine);
  state.SetItemsProcessed(state.iterations());  // items_per_second: lines a second, all threads together
  if (state.thread_index() == 0) dizodi::resetLogHandler();
}
BENCHMARK(BM_LogLine)->Threads(1)->Threads(8)->UseRealTime()->MinTime(dizodi::bench::minTime(1.0));

std::mutex bareMutex;
const std::function<void(std::string_view)> bareHandler = countBytes;

void BM_BareMutexAndFunction(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard lock(bareMutex);
    bareHandler(kLine);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareMutexAndFunction)->Threads(1)->Threads(8)->UseRealTime()->MinTime(dizodi::bench::minTime(1.0));

}  // namespace

BENCHMARK_MAIN();

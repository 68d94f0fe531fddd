// Notifications over D-Bus, on a private bus. On both sides the stand-in
// BlueZ sends 1,000 PropertiesChanged signals carrying a 20-byte "Value" of
// the device's notify characteristic, from the benchmark's own thread (off
// the library queue):
//   SeamNotifications: received by the BlueZ backend (library queue
//     included) and handed to the peripheral delegate's callback.
//   BareSignals: received by a bare sdbus-c++ client instead (the backend is
//     dropped once the link is up).
// Real time per 1,000; the CPU column is the whole process's; allocs is the
// operator-new calls per notification (both sides and every thread), counted
// in an untimed batch first. The
// sender runs on the benchmark's thread: send_us is that thread's CPU time per
// 1,000, receive_us the rest of the process's (the receiving side: its bus
// connection's thread and, for the backend, the library queue), so the two
// sides' receive paths compare apart from the sender they share.
#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/resource.h>

#include "dizodi/platform/log.h"

#include "support/bluez_link.h"
#include "support/heap_counter.h"
#include "support/private_dbus.h"

namespace {

using namespace dizodi;
namespace pble = platform::ble;

constexpr int kNotifications = 1000;
const pble::Bytes kValue(20, 0x5A);

// Counts what arrives and wakes the benchmark when a batch is in.
struct Counter {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
  void add() {
    std::lock_guard lock(mutex);
    if (++count % kNotifications == 0) cv.notify_all();
  }
  // False when the batch is not in within ten seconds.
  bool waitFor(int total) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return count >= total; });
  }
};

// CPU time in microseconds: the calling thread's or the whole process's.
double cpuMicroseconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// Sends batches of notifications until the run ends; each waits until
// `counter` has all of it. One batch before the timed ones counts the heap
// allocations (counting is off while anything is timed).
void sendBatches(benchmark::State& state, Counter& counter, const test::StandInBluez::ValueSender& send) {
  int total = 0;
  auto batch = [&] {
    for (int i = 0; i < kNotifications; ++i) send(kValue);
    total += kNotifications;
    return counter.waitFor(total);
  };
  bool arrived = true;
  const double allocations = static_cast<double>(bench::allocationsDuring([&] { arrived = batch(); }));
  const double processBefore = cpuMicroseconds(RUSAGE_SELF);
  const double senderBefore = cpuMicroseconds(RUSAGE_THREAD);
  for (auto _ : state) {
    if (!arrived || !batch()) {
      state.SkipWithError("notifications went missing");
      break;
    }
  }
  const double sender = cpuMicroseconds(RUSAGE_THREAD) - senderBefore;
  const double process = cpuMicroseconds(RUSAGE_SELF) - processBefore;
  state.SetItemsProcessed(state.iterations() * kNotifications);
  state.counters["allocs"] = allocations / kNotifications;
  if (state.iterations() > 0) {
    const auto batches = static_cast<double>(state.iterations());
    state.counters["send_us"] = sender / batches;
    state.counters["receive_us"] = (process - sender) / batches;
  }
}

void SeamNotifications(benchmark::State& state) {
  setLogHandler([](std::string_view) {});
  test::PrivateDbus bus;
  Counter counter;
  test::BluezLink link(bus.address(), [&](const pble::Bytes& value) {
    if (value.size() == kValue.size()) counter.add();
  });
  if (link.ready()) {
    sendBatches(state, counter, link.valueSender());
  } else {
    state.SkipWithError("the stand-in did not come up");
  }
  resetLogHandler();
}

void BareSignals(benchmark::State& state) {
  setLogHandler([](std::string_view) {});
  test::PrivateDbus bus;
  test::BluezLink link(bus.address(), [](const pble::Bytes&) {});
  if (!link.ready()) {
    state.SkipWithError("the stand-in did not come up");
    resetLogHandler();
    return;
  }
  const auto send = link.valueSender();
  link.dropBackend([] {});
  auto receiver = sdbus::createSessionBusConnectionWithAddress(bus.address());
  Counter counter;
  auto slot = receiver->addMatch("type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties'",
                                 [&](sdbus::Message& m) {
                                   std::string interface;
                                   std::map<std::string, sdbus::Variant> changed;
                                   m >> interface >> changed;
                                   auto it = changed.find("Value");
                                   if (it != changed.end() && it->second.get<pble::Bytes>().size() == kValue.size()) {
                                     counter.add();
                                   }
                                 });
  receiver->enterEventLoopAsync();
  sendBatches(state, counter, send);
  receiver->leaveEventLoop();
  resetLogHandler();
}

BENCHMARK(SeamNotifications)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BareSignals)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char** argv) { return dizodi::bench::runBenchmarksUncounted(argc, argv); }

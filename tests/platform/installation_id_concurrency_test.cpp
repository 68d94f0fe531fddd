// The installation id made once when several threads ask for it first.
#include <atomic>
#include <gtest/gtest.h>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/installation_id_fixture.h"
#include "support/thread_meeting.h"

namespace {

// The first thread to make an id holds inside, before it stores the id, until
// every other thread has asked too and waits for it (or, were the calls not
// one at a time, has made an id of its own): the first calls meet.
TEST_F(ClientDeviceUUIDTest, ConcurrentFirstCallsAgree) {
  constexpr int kThreads = 8;
  std::vector<std::atomic<pid_t>> tids(kThreads);
  std::vector<std::atomic<bool>> returned(kThreads);
  std::latch asking(kThreads);
  std::atomic<int> tick{0};
  clock_.set([&] {
    if (tick++ == 0) {
      asking.wait();
      for (int t = 0; t < kThreads; ++t) {
        if (tids[t] == dizodi::test::kernelThreadId()) continue;
        while (!returned[t] && !dizodi::test::sleeping(tids[t])) std::this_thread::yield();
      }
    }
    return dizodi::SystemTime(std::chrono::seconds(1'700'000'000 + tick));
  });
  std::vector<std::optional<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      tids[t] = dizodi::test::kernelThreadId();
      asking.count_down();
      ids[t] = clientDeviceUUID();
      returned[t] = true;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids.front());
  EXPECT_EQ(tick.load(), 1) << "exactly one id was made";
}

}  // namespace

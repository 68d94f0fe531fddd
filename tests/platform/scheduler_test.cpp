#include <atomic>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "dizodi/platform/queue/internal/asio_scheduler.h"

#include "support/log_capture.h"
#include "support/manual_scheduler.h"

namespace {

using namespace std::chrono_literals;

TEST(AsioScheduler, RunsTasksInOrderOnItsOwnThread) {
  std::vector<int> order;
  std::promise<bool> done;
  dizodi::platform::AsioScheduler q;  // stops before what its tasks refer to goes
  for (int i = 0; i < 100; ++i) q.post([&, i] { order.push_back(i); });
  q.post([&] { done.set_value(q.isCurrent()); });
  auto isCurrent = done.get_future();
  ASSERT_EQ(isCurrent.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(isCurrent.get());
  EXPECT_FALSE(q.isCurrent());
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

TEST(AsioScheduler, DelayedTaskRunsAndCancelledTaskDoesNot) {
  std::promise<void> release;
  std::promise<void> ran;
  std::atomic<bool> cancelledRan{false};
  dizodi::platform::AsioScheduler q;  // stops before what its tasks refer to goes
  // The queue is held busy until both tasks are set up and one is cancelled:
  // however slowly this thread runs, the cancel comes before the deadline is
  // looked at.
  q.post([held = release.get_future().share()] { held.wait(); });
  auto cancelled = q.postAfter(1ms, [&] { cancelledRan = true; });
  cancelled.cancel();
  EXPECT_FALSE(cancelled.pending());
  auto h = q.postAfter(5ms, [&] { ran.set_value(); });
  EXPECT_TRUE(h.pending());
  release.set_value();
  ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  // The cancelled deadline came first: had it run, it would have run by now.
  EXPECT_FALSE(cancelledRan.load());
  EXPECT_FALSE(h.pending());
}

// Whatever a task throws, exceptions of the standard's kind or not, stays on
// the queue: it is logged, the task is not run again, and the queue goes on.
TEST(AsioScheduler, ATaskThatThrowsAnythingIsLoggedAndTheQueueGoesOn) {
  struct NotAnException {};
  struct Case {
    const char* name;
    std::function<void()> thrower;
    const char* line;
  };
  const Case cases[] = {
      {"a std::exception", [] { throw std::runtime_error("out of range"); },
       "DIZodi: a task on the library queue threw: out of range"},
      {"an int", [] { throw 7; }, "DIZodi: a task on the library queue threw something other than an exception"},
      {"a struct of its own", [] { throw NotAnException{}; },
       "DIZodi: a task on the library queue threw something other than an exception"},
  };
  dizodi::test::LogCapture log;
  dizodi::platform::AsioScheduler q;  // stops before what its tasks refer to goes
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    std::atomic<int> calls{0};
    std::promise<void> after;
    q.post([&] {
      ++calls;
      c.thrower();
    });
    q.post([&] { after.set_value(); });
    ASSERT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
  }
}

TEST(ManualScheduler, TimeMovesOnlyWhenAdvanced) {
  dizodi::test::ManualScheduler q;
  std::vector<std::string> log;
  q.postAfter(10s, [&] { log.push_back("10s"); });
  q.postAfter(5s, [&] {
    log.push_back("5s");
    q.post([&] { log.push_back("posted at 5s"); });
  });
  q.runReady();
  EXPECT_TRUE(log.empty());
  q.advance(9s);
  EXPECT_EQ(log, (std::vector<std::string>{"5s", "posted at 5s"}));
  q.advance(1s);
  EXPECT_EQ(log.back(), "10s");
  EXPECT_EQ(q.pendingTimers(), 0u);
}

// A cancelled task lets go of its captures at once, not at its deadline: a
// peer that makes the library re-arm a long timer over and over must not pile
// up cancelled tasks.
TEST(AsioScheduler, CancelledTaskIsReleasedBeforeItsDeadline) {
  dizodi::platform::AsioScheduler q;
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  auto handle = q.postAfter(1h, [captured] { ++*captured; });
  captured.reset();
  handle.cancel();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline) {
    auto turn = std::make_shared<std::promise<void>>();
    q.post([turn] { turn->set_value(); });
    ASSERT_EQ(turn->get_future().wait_for(10s), std::future_status::ready);
  }
  EXPECT_TRUE(watch.expired());
}

TEST(ManualScheduler, CancelledTaskIsReleasedAtOnce) {
  dizodi::test::ManualScheduler q;
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  auto handle = q.postAfter(1h, [captured] { ++*captured; });
  auto kept = q.postAfter(2h, [] {});
  captured.reset();
  EXPECT_EQ(q.pendingTimers(), 2u);
  handle.cancel();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(q.pendingTimers(), 1u);
  handle.cancel();  // idempotent
  EXPECT_EQ(q.pendingTimers(), 1u);
}

}  // namespace

/*
 * Drives the timer with a hand-moved clock and records which handler fires and with which status.
 * A start is first queued and becomes an armed timer when the queue runs, so a later start, a
 * cancel or the loss of the owner can still stop it in between.
 */
#include "dizodi/platform/add_device_timer.h"

#include <gtest/gtest.h>
#include <vector>

#include "support/manual_scheduler.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class ReplyTimerTest : public ::testing::Test {
 protected:
  dizodi::test::ScopedManualQueue queue_;
  std::vector<std::pair<std::string, KVAddDeviceStatus>> fired_;
  KVXAddDeviceTimer::TimeOutHandler record(std::string name) {
    return [this, name](KVAddDeviceStatus s) { fired_.emplace_back(name, s); };
  }
};

TEST_F(ReplyTimerTest, FiresOnceWithItsKey) {
  auto t = KVXAddDeviceTimer::make();
  EXPECT_EQ(t->id(), KVAddDeviceStatus::NONE);
  t->start(KVAddDeviceStatus::DEVICE_STATUS, 5, record("a"));
  // One millisecond short of the 5 s limit, so the next step of 1 ms shows that the handler fires
  // exactly at the deadline.
  queue_->advance(milliseconds(4999));
  EXPECT_TRUE(fired_.empty());
  queue_->advance(milliseconds(1));
  ASSERT_EQ(fired_.size(), 1u);
  EXPECT_EQ(fired_[0].second, KVAddDeviceStatus::DEVICE_STATUS);
  queue_->advance(seconds(60));
  EXPECT_EQ(fired_.size(), 1u);
  EXPECT_FALSE(t->isArmed());
}

TEST_F(ReplyTimerTest, SecondStartReplacesTheFirst) {
  auto t = KVXAddDeviceTimer::make();
  t->start(KVAddDeviceStatus::HUB_STATUS, 5, record("first"));
  queue_->advance(seconds(3));
  // This start at 3 s moves the deadline to 8 s. At 7 s the first one, due at 5 s, has passed
  // without a call.
  t->start(KVAddDeviceStatus::DEVICE_SCAN, 5, record("second"));
  queue_->advance(seconds(4));  // the first deadline passes: nothing
  EXPECT_TRUE(fired_.empty());
  queue_->advance(seconds(1));
  ASSERT_EQ(fired_.size(), 1u);
  EXPECT_EQ(fired_[0].first, "second");
  EXPECT_EQ(fired_[0].second, KVAddDeviceStatus::DEVICE_SCAN);
  queue_->advance(seconds(30));
  EXPECT_EQ(fired_.size(), 1u);
}

TEST_F(ReplyTimerTest, StartsBackToBackBeforeTheQueueRunsOnlyArmTheLast) {
  auto t = KVXAddDeviceTimer::make();
  t->start(KVAddDeviceStatus::HUB_STATUS, 1, record("first"));
  t->start(KVAddDeviceStatus::PING, 2, record("second"));
  queue_->advance(seconds(10));
  ASSERT_EQ(fired_.size(), 1u);
  EXPECT_EQ(fired_[0].first, "second");
}

TEST_F(ReplyTimerTest, CancelBeforeTheDeadlineMeansNoCall) {
  auto t = KVXAddDeviceTimer::make();
  t->start(KVAddDeviceStatus::DEVICE_STATUS, 5, record("a"));
  queue_->advance(seconds(2));
  t->cancel();
  queue_->advance(seconds(10));
  EXPECT_TRUE(fired_.empty());

  // A cancel that comes before the queue has even armed the start.
  t->start(KVAddDeviceStatus::DEVICE_STATUS, 5, record("b"));
  t->cancel();
  queue_->advance(seconds(10));
  EXPECT_TRUE(fired_.empty());
  EXPECT_EQ(queue_->pendingTimers(), 0u);
}

TEST_F(ReplyTimerTest, OwnerDroppedBeforeTheStartRunsSchedulesNothing) {
  auto t = KVXAddDeviceTimer::make();
  t->start(KVAddDeviceStatus::DEVICE_STATUS, 5, record("a"));
  t.reset();
  // The queued start runs here with its owner already gone and must leave no timer behind.
  queue_->runReady();
  EXPECT_EQ(queue_->pendingTimers(), 0u);
  queue_->advance(seconds(10));
  EXPECT_TRUE(fired_.empty());
}

TEST_F(ReplyTimerTest, ArmedTimerOutlivesItsOwnerAndFires) {
  auto t = KVXAddDeviceTimer::make();
  t->start(KVAddDeviceStatus::DEVICE_STATUS, 5, record("a"));
  // Arms the timer before the owner goes, the one step that makes the handler fire here and not in
  // the test above.
  queue_->runReady();
  t.reset();
  queue_->advance(seconds(5));
  EXPECT_EQ(fired_.size(), 1u);
}

TEST_F(ReplyTimerTest, HandlerMayRestartItsTimer) {
  auto t = KVXAddDeviceTimer::make();
  int calls = 0;
  // The type is spelled out because the lambda passes itself to start. The calls come at 1, 2 and
  // 3 s, and the third raises calls to 3 and starts nothing more.
  std::function<void(KVAddDeviceStatus)> again = [&](KVAddDeviceStatus s) {
    if (++calls < 3) t->start(s, 1, again);
  };
  t->start(KVAddDeviceStatus::PING, 1, again);
  queue_->advance(seconds(10));
  EXPECT_EQ(calls, 3);
}

}  // namespace

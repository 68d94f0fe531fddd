// A device service the app replaces is let go on the library queue: what it
// has under way ends there, once.
#include <gtest/gtest.h>
#include <thread>

#include "facade/service_release_fixture.h"

namespace {

using dizodi::test::ServiceReleaseTest;
using namespace std::chrono_literals;

TEST_F(ServiceReleaseTest, ReplacedFromAnAppThreadItEndsItsCallsOnceOnTheQueue) {
  for (bool replacement : {true, false}) {
    SCOPED_TRACE(replacement ? "replaced" : "removed");
    facade.setDevice(std::make_shared<KVXDeviceServices>(context()));
    queue->runReady();
    update.calls = add.calls = 0;
    startCalls();
    EXPECT_EQ(update.calls + add.calls, 0);
    std::thread([&] {
      facade.setDevice(replacement ? std::make_shared<KVXDeviceServices>(context()) : nullptr);
    }).join();
    EXPECT_EQ(update.calls + add.calls, 0);  // on the queue, not on the app's thread
    queue->runReady();
    expectEndedOnce();
    advance(1h);
    EXPECT_EQ(update.calls + add.calls, 2);
  }
}

// Replaced from inside one of its own completions, the service outlives it:
// a call it still has under way ends afterwards, once.
TEST_F(ServiceReleaseTest, ReplacedFromItsOwnCompletionItEndsTheOtherCallAfterwards) {
  startCalls();
  int later = 0;
  facade.device()->getDeviceSettings("nope", [&](auto, auto) {
    facade.setDevice(nullptr);
    later = update.calls + add.calls;
  });
  queue->runReady();
  EXPECT_EQ(later, 0);
  expectEndedOnce();
}

// A facade destroyed while the release of its replaced service waits on the
// queue: the release touches nothing of it, and the service's calls still
// end once.
TEST_F(ServiceReleaseTest, TheFacadeMayGoBeforeTheReleaseRuns) {
  auto own = std::make_unique<dizodi::test::TestFacade>();
  own->cache().setAllDevices(dataCache().allDevices());
  own->device()->sendCertficateViaBleToDeviceWith("plug-1", std::nullopt, update.completion<bool>());
  queue->runReady();
  std::thread([&] { own->setDevice(nullptr); }).join();
  own.reset();
  queue->runReady();
  EXPECT_EQ(update.calls, 1);
  EXPECT_EQ(update.error, kGone);
  EXPECT_TRUE(update.onQueue);
}

// The app may keep the facade's device service past the facade's own hold
// (replaced, or the facade gone) and let it go on a thread of its own: the
// service goes on the queue all the same, and its call under way ends there
// once.
TEST_F(ServiceReleaseTest, HeldByTheAppAndDroppedOnItsThreadItEndsItsCallOnceOnTheQueue) {
  for (bool facadeGone : {false, true}) {
    SCOPED_TRACE(facadeGone ? "facade gone" : "replaced");
    auto own = std::make_unique<dizodi::test::TestFacade>();
    own->cache().setAllDevices(dataCache().allDevices());
    auto held = own->device();
    update.calls = 0;
    held->sendCertficateViaBleToDeviceWith("plug-1", std::nullopt, update.completion<bool>());
    queue->runReady();
    if (facadeGone) {
      own.reset();
    } else {
      own->setDevice(nullptr);
    }
    queue->runReady();
    EXPECT_EQ(update.calls, 0);  // the app still holds it
    std::thread([&] { held.reset(); }).join();
    EXPECT_EQ(update.calls, 0);  // on the queue, not on the app's thread
    queue->runReady();
    EXPECT_EQ(update.calls, 1);
    EXPECT_EQ(update.error, kGone);
    EXPECT_TRUE(update.onQueue);
    advance(std::chrono::hours(1));
    EXPECT_EQ(update.calls, 1);
  }
}

}  // namespace

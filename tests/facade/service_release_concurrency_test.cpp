// The device service replaced from an app thread while the library queue
// runs: its calls under way end once, on the queue. Run under
// ThreadSanitizer by scripts/test.sh.
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include "facade/service_release_fixture.h"

namespace {

using dizodi::test::ServiceReleaseTest;

TEST_F(ServiceReleaseTest, ReplacedWhileTheQueueRunsItEndsItsCallsOnceOnTheQueue) {
  startCalls();
  std::atomic<bool> replaced{false};
  std::thread app([&] {
    facade.setDevice(std::make_shared<KVXDeviceServices>(context()));
    replaced = true;
  });
  EXPECT_TRUE(queue->runUntil([&] { return replaced && update.calls + add.calls == 2; }, std::chrono::seconds(5)));
  app.join();
  queue->runReady();
  expectEndedOnce();
}

}  // namespace

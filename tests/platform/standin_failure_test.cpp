// The stand-ins are built without GoogleTest; in a test program their faults
// still fail the current test.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/loopback_cloud.h"

namespace {

TEST(StandIns, AFaultFailsTheCurrentTest) {
  dizodi::test::LoopbackCloud cloud;
  EXPECT_NONFATAL_FAILURE(cloud.lastRequest(), "the loopback cloud received no request");
}

}  // namespace

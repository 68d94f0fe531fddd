// The Avahi browser where no avahi daemon answers: browse() fails at once and
// says why. (tests/process/avahi_daemon_test.cpp browses with a daemon.)
#include <gtest/gtest.h>

#include "dizodi/platform/dnssd/dnssd_browser.h"

#include "support/manual_scheduler.h"

namespace dizodi::platform {
namespace {

TEST(AvahiBrowserTest, FailsCleanlyWithoutADaemon) {
  test::ScopedManualQueue queue;
  auto browser = makeAvahiDnssdBrowser();
  auto browse = browser->browse("_dizodi-test._tcp", "local.", [](std::vector<DnssdService>) {});
  if (browse.ok()) GTEST_SKIP() << "an avahi daemon is running here";
  EXPECT_EQ(browse.error().rfind("avahi: ", 0), 0u) << browse.error();
  EXPECT_EQ(queue->runReady(), 0u);
}

}  // namespace
}  // namespace dizodi::platform

// The BlueZ backend on the real library queue while its D-Bus thread delivers
// notifications: every value arrives in order, and once the app has dropped
// the backend and its delegate nothing reaches the app any more.
#include <atomic>
#include <gtest/gtest.h>
#include <vector>

#include "support/bluez_link.h"
#include "support/private_dbus.h"

namespace {

using dizodi::test::BluezLink;

TEST(BluezConcurrency, NotificationsArriveInOrderAndStopWithTheBackend) {
  dizodi::test::PrivateDbus bus;
  std::vector<std::uint8_t> seen;  // the first byte of each value, on the library queue
  std::atomic<bool> dropped{false};
  std::atomic<int> afterDrop{0};
  BluezLink link(bus.address(), [&](const dizodi::platform::ble::Bytes& value) {
    if (dropped) ++afterDrop;
    seen.push_back(value.at(0));
  });
  ASSERT_TRUE(link.ready());

  BluezLink::onQueue([&] {
    for (int i = 0; i < 200; ++i) link.device()->notify("6B02", {static_cast<std::uint8_t>(i), 0x01, 0x02});
  });
  ASSERT_TRUE(BluezLink::waitOnQueue([&] { return seen.size() == 200; }));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], static_cast<std::uint8_t>(i));

  // Values still on their way while the app lets go: the first of them has
  // reached the app.
  BluezLink::onQueue([&] {
    for (int i = 0; i < 200; ++i) link.device()->notify("6B02", {0xFF});
  });
  ASSERT_TRUE(BluezLink::waitOnQueue([&] { return seen.size() > 200; }));
  link.dropBackend([&] { dropped = true; });
  BluezLink::onQueue([&] {
    for (int i = 0; i < 50; ++i) link.device()->notify("6B02", {0xEE});
  });
  // The backend's thread has been joined: one more turn of the queue runs
  // whatever it posted before.
  BluezLink::onQueue([] {});
  EXPECT_EQ(afterDrop.load(), 0);
}

}  // namespace

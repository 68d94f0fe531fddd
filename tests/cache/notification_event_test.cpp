/*
 * Pins down the raw strings behind KVXNotificationEvent and the way observers registered for its
 * cases receive posts. The first two tests treat the enum as a table, checking order, spelling and
 * reverse lookup. The other two post through the notification center and count deliveries, so they
 * depend on how long the registration token and the observer live.
 */
#include "dizodi/cache/notification_event.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using dizodi::platform::Notification;
using dizodi::platform::NotificationCenter;

TEST(KVXNotificationEvent, NamesInDeclarationOrder) {
  const std::vector<std::string> expected = {
      "kivo.base.refresh.device.list",    "kivo.base.updated.location",           "kivo.base.change.selected.location",
      "kivo.base.updated.group",          "kivo.base.updated.hub.status",         "kivo.base.updated.usbdongle.status",
      "kivo.base.updated.scenarios",      "kivo.base.updated.schedules",          "kivo.base.updated.automations",
      "kivo.base.updated.groupmember",    "kivo.base.updated.schedule.smart",     "kivo.base.updated.smart.list",
      "kivo.base.updated.smart.cmd.list", "kivo.base.updated.smart.trigger.list", "kivo.base.updated.linking",
  };
  const auto& cases = dizodi::allCases<KVXNotificationEvent>();
  // A fatal check, because the loop indexes expected by positions taken from cases and would read
  // past its end if cases were longer.
  ASSERT_EQ(cases.size(), expected.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].raw, expected[i]);
    EXPECT_EQ(dizodi::caseIndex(cases[i].value), i);
  }
}

TEST(KVXNotificationEvent, FromRawValueIsExact) {
  EXPECT_EQ(dizodi::fromRawValue<KVXNotificationEvent>("kivo.base.updated.location"),
            KVXNotificationEvent::LOCATION_UPDATED);
  // Lookup neither trims nor folds case, so one trailing space is enough to give nullopt; the
  // enumerator's own identifier is not a raw value either.
  EXPECT_EQ(dizodi::fromRawValue<KVXNotificationEvent>("kivo.base.updated.location "), std::nullopt);
  EXPECT_EQ(dizodi::fromRawValue<KVXNotificationEvent>("KIVO.BASE.UPDATED.LOCATION"), std::nullopt);
  EXPECT_EQ(dizodi::fromRawValue<KVXNotificationEvent>("LOCATION_UPDATED"), std::nullopt);
}

TEST(KVXNotificationEvent, HandlerRegistrationReceivesPostsByNameFromAnySender) {
  // Declared outside the block so that it outlives the token whose handler captures it by
  // reference.
  std::vector<std::string> got;
  {
    auto token = addObserverNotification(KVXNotificationEvent::GROUP_UPDATED,
                                         [&](const Notification& n) { got.push_back(n.name); });
    dizodi::detail::postNotification(KVXNotificationEvent::GROUP_UPDATED);
    dizodi::detail::postNotification(KVXNotificationEvent::LOCATION_UPDATED);
    // An app posting the bare name reaches the same registration.
    NotificationCenter::defaultCenter()->post(Notification{"kivo.base.updated.group", 42, {}});
  }
  dizodi::detail::postNotification(KVXNotificationEvent::GROUP_UPDATED);  // token gone
  // Of the four posts, the first and third are recorded; the second has another name and the
  // fourth comes after the token's scope ends.
  EXPECT_EQ(got, (std::vector<std::string>{"kivo.base.updated.group", "kivo.base.updated.group"}));
}

// Counts its refreshes in a counter that outlives it.
struct Screen {
  std::shared_ptr<int> refreshes = std::make_shared<int>(0);
  void refresh(const Notification&) { ++*refreshes; }
};

TEST(KVXNotificationEvent, ObserverAndSelectorHoldTheObserverWeakly) {
  auto screen = std::make_shared<Screen>();
  // Shares ownership of the counter, so it can still be read once the Screen is destroyed.
  const auto refreshes = screen->refreshes;
  auto token = addObserverNotification(KVXNotificationEvent::REFRESH_DEVICE_LIST, screen, &Screen::refresh);
  dizodi::detail::postNotification(KVXNotificationEvent::REFRESH_DEVICE_LIST);
  EXPECT_EQ(*refreshes, 1);
  std::weak_ptr<Screen> weak = screen;
  // Drops the test's only strong reference while token stays in scope, so expiry shows that the
  // registration holds none.
  screen.reset();
  EXPECT_TRUE(weak.expired());  // the registration does not keep it alive
  dizodi::detail::postNotification(KVXNotificationEvent::REFRESH_DEVICE_LIST);
  EXPECT_EQ(*refreshes, 1);  // and does not call it
}

}  // namespace

/*
 * Checks how an observer token governs delivery: a handler is registered under a name and runs for
 * posts of that name while its token lives. The expectations directly follow each post, so
 * handlers must have run before post returns. The later cases change registrations from inside a
 * handler and let a token outlive its center.
 */
#include "dizodi/platform/notification_center.h"

#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace {

using dizodi::platform::Notification;
using dizodi::platform::NotificationCenter;
using dizodi::platform::ObserverToken;

TEST(NotificationCenter, DeliversByNameUntilTheTokenGoes) {
  auto center = std::make_shared<NotificationCenter>();
  std::vector<std::string> got;
  {
    auto token = center->addObserver("a", [&](const Notification& n) { got.push_back(n.name); });
    center->post("a");
    center->post("b");
    EXPECT_EQ(got, std::vector<std::string>{"a"});
  }
  center->post("a");
  EXPECT_EQ(got.size(), 1u);
}

TEST(NotificationCenter, ObserverRemovedDuringDeliveryIsNotCalledAfterwards) {
  auto center = std::make_shared<NotificationCenter>();
  int secondCalls = 0;
  std::optional<ObserverToken> second;
  // Registered first because the zero below depends on delivery in registration order; were the
  // other handler reached first, it would count one call.
  auto first = center->addObserver("n", [&](const Notification&) { second.reset(); });
  second = center->addObserver("n", [&](const Notification&) { ++secondCalls; });
  center->post("n");
  EXPECT_EQ(secondCalls, 0);
}

TEST(NotificationCenter, ObserverMayRemoveItselfAndAddOthers) {
  auto center = std::make_shared<NotificationCenter>();
  int calls = 0;
  ObserverToken self;
  std::vector<ObserverToken> added;
  self = center->addObserver("n", [&](const Notification&) {
    ++calls;
    // The closure is still executing here and reads its captures on the next line, so it must
    // survive its own removal.
    self.reset();
    added.push_back(center->addObserver("n", [&](const Notification&) { ++calls; }));
  });
  center->post("n");  // the observer added during delivery waits for the next post
  EXPECT_EQ(calls, 1);
  // Only the added observer runs now, taking calls from 1 to 2.
  center->post("n");
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(self.active());
}

TEST(NotificationCenter, TokenOutlivingTheCentreIsHarmless) {
  ObserverToken token;
  // Shared so that use_count reveals whether the handler's captured copy still exists.
  auto calls = std::make_shared<int>(0);
  {
    auto center = std::make_shared<NotificationCenter>();
    token = center->addObserver("n", [calls](const Notification&) { ++*calls; });
    center->post("n");
    EXPECT_TRUE(token.active());
  }
  EXPECT_EQ(*calls, 1);
  token.reset();
  EXPECT_FALSE(token.active());
  EXPECT_EQ(calls.use_count(), 1) << "the handler went with the token";
  token.reset();  // again: nothing
  EXPECT_EQ(*calls, 1);
}

}  // namespace

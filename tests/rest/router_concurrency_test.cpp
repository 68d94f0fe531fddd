// The session marks a service takes and asks on the app's thread while the
// library queue moves the session on at a sign-out; the marks of a service's
// life, taken, asked and watched there while the service goes.
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

#include "dizodi/core/service_life.h"
#include "dizodi/rest/router.h"

#include "support/manual_scheduler.h"
#include "support/plain_rest_context.h"

namespace {

TEST(RouterConcurrency, SessionMarksAreTakenAndAskedOnTheAppsThreadWhileASignOutMovesTheSessionOn) {
  dizodi::test::ScopedManualQueue queue;
  dizodi::test::PlainRestContext context;
  KVXRouter router(context);
  std::atomic<bool> seen{false};
  // The app's thread: a call takes its mark, and asks it until the sign-out
  // is seen there.
  std::thread app([&] {
    const auto mark = router.sessionMark();
    while (!mark.ended()) std::this_thread::yield();
    seen = true;
  });
  // The library queue (this thread): sign-outs until the app's thread saw one.
  while (!seen) {
    router.dropEarlierAnswers();
    std::this_thread::yield();
  }
  app.join();
  EXPECT_FALSE(router.sessionMark().ended());
}

// A call of a service on the app's thread takes its service's mark, asks it
// and watches it while the library queue releases the service: each watch
// the release took runs once, one registered after it is refused, and the
// mark is seen gone there.
TEST(RouterConcurrency, ServiceMarksAreTakenAndWatchedOnTheAppsThreadWhileTheServiceGoes) {
  auto life = std::make_unique<dizodi::detail::ServiceLife>();
  const auto mark = life->mark();
  std::atomic<bool> started{false};
  std::atomic<int> ran{0};
  std::vector<std::shared_ptr<const std::function<void()>>> watches;
  bool refused = false;
  std::thread app([&] {
    const dizodi::detail::ServiceCall call(mark);
    for (;;) {
      const auto now = dizodi::detail::ServiceMark::ofThisThread();
      auto watch = std::make_shared<const std::function<void()>>([&ran] { ++ran; });
      if (!now->whenGone(watch)) {
        refused = true;
        break;
      }
      watches.push_back(std::move(watch));
      started = true;
      std::this_thread::yield();
    }
    EXPECT_TRUE(dizodi::detail::ServiceMark::ofThisThread()->gone());
  });
  while (!started) std::this_thread::yield();
  life.reset();
  app.join();
  EXPECT_TRUE(refused);
  EXPECT_TRUE(mark.gone());
  EXPECT_EQ(ran.load(), static_cast<int>(watches.size()));
}

}  // namespace

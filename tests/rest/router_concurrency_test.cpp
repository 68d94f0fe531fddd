// The session marks a service takes and asks on the app's thread while the
// library queue moves the session on at a sign-out.
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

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

}  // namespace

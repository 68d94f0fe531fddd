// The library's locks are counted per thread in the test builds, and a
// call-out made while one is held stops the process, naming the call-out.
#include "dizodi/core/library_mutex.h"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

#ifdef DIZODI_CHECK_LOCKS

TEST(LibraryMutex, CountsTheLocksThisThreadHolds) {
  dizodi::detail::LibraryMutex a, b;
  EXPECT_EQ(dizodi::detail::libraryLocksHeld(), 0);
  {
    std::lock_guard first(a);
    std::unique_lock second(b);
    EXPECT_EQ(dizodi::detail::libraryLocksHeld(), 2);
    // Another thread holds none of them.
    std::thread([] { EXPECT_EQ(dizodi::detail::libraryLocksHeld(), 0); }).join();
    second.unlock();
    EXPECT_EQ(dizodi::detail::libraryLocksHeld(), 1);
    EXPECT_TRUE(second.try_lock());
    EXPECT_EQ(dizodi::detail::libraryLocksHeld(), 2);
  }
  EXPECT_EQ(dizodi::detail::libraryLocksHeld(), 0);
  dizodi::detail::checkNoLibraryLockHeld("a completion");  // none held: goes on
}

TEST(LibraryMutexDeathTest, ACallOutWithALockHeldStopsTheProcessNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  dizodi::detail::LibraryMutex m;
  EXPECT_DEATH(
      {
        std::lock_guard lock(m);
        dizodi::detail::checkNoLibraryLockHeld("the log handler");
      },
      "the log handler called out while holding 1 of the library's locks");
}

#else

TEST(LibraryMutex, IsAPlainMutexOutsideTheTestBuilds) {
  static_assert(std::is_same_v<dizodi::detail::LibraryMutex, std::mutex>);
}

#endif

}  // namespace

// The facade made once when several threads use it first.
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "dizodi/facade/dizodi.h"

namespace {

TEST(DIZodi, OneFacadeEvenUnderConcurrentFirstUse) {
  std::vector<DIZodi*> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = &DIZodi::shared(); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, seen.front());
  EXPECT_EQ(DIZodi::shared().user(), DIZodi::shared().user());
}

}  // namespace

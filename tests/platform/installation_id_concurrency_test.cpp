// The installation id made once when several threads ask for it first.
#include <atomic>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/installation_id_fixture.h"

namespace {

TEST_F(ClientDeviceUUIDTest, ConcurrentFirstCallsAgree) {
  std::atomic<int> tick{0};
  clock_.set([&] { return dizodi::SystemTime(std::chrono::seconds(1'700'000'000 + tick++)); });
  std::vector<std::optional<std::string>> ids(8);
  std::vector<std::thread> threads;
  for (auto& id : ids) threads.emplace_back([&id] { id = clientDeviceUUID(); });
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids.front());
  EXPECT_EQ(tick.load(), 1) << "exactly one id was made";
}

}  // namespace

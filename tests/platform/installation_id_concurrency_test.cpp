// The installation id made once when several threads ask for it first.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dizodi/platform/installation_id.h"
#include "dizodi/core/clock.h"
#include "dizodi/platform/key_value_store.h"

namespace {

class ClientDeviceUUIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<dizodi::platform::MemoryKeyValueStore>();
    dizodi::platform::setKeyValueStore(store_);
  }
  void TearDown() override {
    dizodi::platform::setKeyValueStore(nullptr);
    dizodi::setWallClock({});
  }
  std::shared_ptr<dizodi::platform::MemoryKeyValueStore> store_;
};

TEST_F(ClientDeviceUUIDTest, ConcurrentFirstCallsAgree) {
  std::atomic<int> tick{0};
  dizodi::setWallClock([&] { return dizodi::SystemTime(std::chrono::seconds(1'700'000'000 + tick++)); });
  std::vector<std::optional<std::string>> ids(8);
  std::vector<std::thread> threads;
  for (auto& id : ids) threads.emplace_back([&id] { id = clientDeviceUUID(); });
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids.front());
  EXPECT_EQ(tick.load(), 1) << "exactly one id was made";
}

}  // namespace

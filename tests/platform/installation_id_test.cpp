#include "dizodi/platform/installation_id.h"

#include <gtest/gtest.h>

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

TEST_F(ClientDeviceUUIDTest, CreatedOnceAndKept) {
  dizodi::setWallClock([] { return dizodi::SystemTime(std::chrono::seconds(1'700'000'000)); });
  EXPECT_EQ(clientDeviceUUID(), "6553f100");
  EXPECT_EQ(store_->string("PREF_DEVICE_UUID_KEY"), "6553f100");
  dizodi::setWallClock([] { return dizodi::SystemTime(std::chrono::seconds(1'800'000'000)); });
  EXPECT_EQ(clientDeviceUUID(), "6553f100");
}

TEST_F(ClientDeviceUUIDTest, StoredTextIsReturnedLowerCase) {
  store_->setString("PREF_DEVICE_UUID_KEY", "ABCDEF01");
  EXPECT_EQ(clientDeviceUUID(), "abcdef01");
}

}  // namespace

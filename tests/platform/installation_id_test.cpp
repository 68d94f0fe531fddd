#include "dizodi/platform/installation_id.h"

#include <gtest/gtest.h>

#include "platform/installation_id_fixture.h"

namespace {

TEST_F(ClientDeviceUUIDTest, CreatedOnceAndKept) {
  clock_.set(dizodi::SystemTime(std::chrono::seconds(1'700'000'000)));
  EXPECT_EQ(clientDeviceUUID(), "6553f100");
  EXPECT_EQ(store_->string("PREF_DEVICE_UUID_KEY"), "6553f100");
  clock_.set(dizodi::SystemTime(std::chrono::seconds(1'800'000'000)));
  EXPECT_EQ(clientDeviceUUID(), "6553f100");
}

TEST_F(ClientDeviceUUIDTest, StoredTextIsReturnedLowerCase) {
  store_->setString("PREF_DEVICE_UUID_KEY", "ABCDEF01");
  EXPECT_EQ(clientDeviceUUID(), "abcdef01");
}

// The id is remembered between reads only while nothing could have changed
// it: every write to the store, and every store put in its place, is seen;
// so is a change made behind the library in a store of the app's own kind.
TEST_F(ClientDeviceUUIDTest, AWriteOrAnotherStoreIsSeenAtTheNextRead) {
  clock_.set(dizodi::SystemTime(std::chrono::seconds(1'700'000'000)));
  EXPECT_EQ(clientDeviceUUID(), "6553f100");
  store_->setString("PREF_DEVICE_UUID_KEY", "11111111");
  EXPECT_EQ(clientDeviceUUID(), "11111111");
  store_->setString("PREF_DEVICE_UUID_KEY", std::nullopt);
  clock_.set(dizodi::SystemTime(std::chrono::seconds(1'800'000'000)));
  EXPECT_EQ(clientDeviceUUID(), "6b49d200");

  auto other = std::make_shared<dizodi::platform::MemoryKeyValueStore>();
  other->setString("PREF_DEVICE_UUID_KEY", "22222222");
  dizodi::platform::setKeyValueStore(other);
  EXPECT_EQ(clientDeviceUUID(), "22222222");

  // A store of the app's own, changed without a call through it.
  struct AppStore final : dizodi::platform::KeyValueStore {
    std::optional<std::string> value;
    std::optional<std::string> string(std::string_view) override { return value; }
    bool setString(std::string_view, std::optional<std::string> v) override {
      value = std::move(v);
      return true;
    }
  };
  auto app = std::make_shared<AppStore>();
  app->value = "33333333";
  dizodi::platform::setKeyValueStore(app);
  EXPECT_EQ(clientDeviceUUID(), "33333333");
  app->value = "44444444";
  EXPECT_EQ(clientDeviceUUID(), "44444444");
}

}  // namespace

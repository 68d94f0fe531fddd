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

}  // namespace

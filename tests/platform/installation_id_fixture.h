#pragma once
// A fresh in-memory key-value store for the installation id, and the real
// wall clock back afterwards.
#include <gtest/gtest.h>
#include <memory>

#include "dizodi/core/clock.h"
#include "dizodi/platform/installation_id.h"
#include "dizodi/platform/key_value_store.h"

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

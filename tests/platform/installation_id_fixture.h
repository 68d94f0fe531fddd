#pragma once
// A fresh in-memory key-value store for the installation id and a wall clock
// of the test's own; both put back afterwards.
#include <gtest/gtest.h>
#include <memory>

#include "dizodi/core/clock.h"
#include "dizodi/platform/installation_id.h"
#include "dizodi/platform/key_value_store.h"

#include "support/scoped_settings.h"

class ClientDeviceUUIDTest : public ::testing::Test {
 protected:
  std::shared_ptr<dizodi::platform::MemoryKeyValueStore> store_ =
      std::make_shared<dizodi::platform::MemoryKeyValueStore>();
  dizodi::test::ScopedKeyValueStore installed_{store_};
  dizodi::test::ScopedWallClock clock_;
};

// A location's lists read on other threads while the library queue replaces them.
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "dizodi/core/json.h"
#include "dizodi/records/home/location.h"

namespace {

std::shared_ptr<KVXLocation> decode(const char* text) {
  auto loc = dizodi::json::tryDecodeText<std::shared_ptr<KVXLocation>>(text);
  return loc ? *loc : nullptr;
}

// Readers on other threads always see a whole list while the library queue
// replaces it.
TEST(Location, ReadersSeeWholeLists) {
  auto loc = decode(R"({"uuid":"L"})");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      auto members = loc->allGroupMemberInLocation();
      if (!(members.empty() || members.size() == 3)) ++bad;
      for (const auto& m : members) {
        if (m.uuid != "m") ++bad;
      }
    }
  });
  KVXGroupMember m;
  m.uuid = "m";
  for (int i = 0; i < 2000; ++i) {
    loc->setAllGroupMemberInLocation(i % 2 ? std::vector<KVXGroupMember>{m, m, m} : std::vector<KVXGroupMember>{});
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace

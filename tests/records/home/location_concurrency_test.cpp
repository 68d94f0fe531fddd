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
// replaces it. The writer goes on until the reader has seen each of the two
// lists many times, so the reads and the writes meet whatever the timing.
TEST(Location, ReadersSeeWholeLists) {
  auto loc = decode(R"({"uuid":"L"})");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, empty{0}, full{0};
  std::thread reader([&] {
    while (!stop) {
      auto members = loc->allGroupMemberInLocation();
      if (members.empty()) {
        ++empty;
      } else if (members.size() == 3) {
        ++full;
      } else {
        ++bad;
      }
      for (const auto& m : members) {
        if (m.uuid != "m") ++bad;
      }
    }
  });
  KVXGroupMember m;
  m.uuid = "m";
  for (int i = 0; i < 2000 || empty < 200 || full < 200; ++i) {
    loc->setAllGroupMemberInLocation(i % 2 ? std::vector<KVXGroupMember>{m, m, m} : std::vector<KVXGroupMember>{});
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace

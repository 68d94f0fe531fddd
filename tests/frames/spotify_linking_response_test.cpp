/*
 * Decodes frames with text blocks into KVXSpotifyLinkingDeviceResponse and checks that a later
 * block of the same kind replaces the earlier one, even when its text is unusable.
 */
#include "dizodi/frames/spotify_linking_response.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "support/test_frames.h"

namespace {

using dizodi::test::block;
using dizodi::test::Bytes;
using dizodi::test::Frame;

TEST(SpotifyLinkingDeviceResponseTest, TheLastBlockOfEachKindStands) {
  struct Case {
    const char* name;
    std::vector<Bytes> blocks;
    std::optional<std::string> id, credentials;
  };
  // Type 0x02 fills the id and 0xE1 the credentials. In the third row "a" is stored first and C3
  // 28 then empties the field. A block of length zero gives an empty string, not a missing value.
  const Case cases[] = {
      {"both", {block(0x02, "69 64"), block(0xE1, "63 72")}, "id", "cr"},
      {"two ids: the second", {block(0x02, "61"), block(0x02, "62")}, "b", std::nullopt},
      {"text that is not UTF-8 clears the field",
       {block(0x02, "61"), block(0x02, "C3 28"), block(0xE1, "FF")},
       std::nullopt,
       std::nullopt},
      {"blocks of other or unknown types are skipped",
       {block(0x05, "00 01"), block(0x99, "61"), block(0x02, "")},
       "",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KVXSpotifyLinkingDeviceResponse r(Frame{.head = "0E F0 00", .blocks = c.blocks}.bytes());
    EXPECT_EQ(r.linkingSpotifyId, c.id);
    EXPECT_EQ(r.spotifyCredentials, c.credentials);
  }
}

}  // namespace

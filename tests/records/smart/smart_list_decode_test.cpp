// A smart list read straight from the parser's events gives what its tree
// gives: the same smarts, or the same error, over every key made bad.
#include <gtest/gtest.h>

#include "dizodi/records/smart/smart.h"

#include "support/list_decode_corpus.h"

namespace {

const char* const kFullSmart = R"({
  "smid": 7, "fav": true, "label": "Night", "locId": "loc-1", "subType": 2, "type": 1, "userId": "u-1",
  "createdAt": "2024-05-01T10:00:00Z", "updatedAt": "2024-05-02T10:00:00Z", "uuid": "sm-1"
})";

TEST(SmartListDecode, EventsGiveWhatTheTreeGives) {
  const auto texts = dizodi::test::badRecordLists(kFullSmart, {""});
  ASSERT_GT(texts.size(), 300u);
  EXPECT_GT(dizodi::test::expectEventsReadAsTree<KVXSmart>(texts), 100) << "the corpus holds bad smarts";
}

}  // namespace

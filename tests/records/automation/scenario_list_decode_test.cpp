// A scenario list read straight from the parser's events gives what its tree
// gives: the same scenarios, or the same error, over every key made bad.
#include <gtest/gtest.h>

#include "dizodi/records/automation/scenario.h"

#include "support/list_decode_corpus.h"

namespace {

const char* const kFullScenario = R"({
  "label": "Evening", "locationId": "loc-1", "ownerId": "u-1", "ownerType": 1,
  "cmds": {"c1": {"delay": 0, "fTime": 60, "mTime": 1, "rTime": 2, "tTime": 120, "deviceType": 2, "id": "c1",
                  "targetTo": 1, "targets": {"dev-1": [{"id": "dev-1", "elements": [1, 2], "cinf": "0014"}]},
                  "value": {"on": 1, "type": 1}, "smid": 12}},
  "userId": "u-1", "createdAt": "2024-05-01T10:00:00Z", "updatedAt": "2024-05-02T10:00:00Z",
  "uuid": "sc-1", "desc": "lights down"
})";

TEST(ScenarioListDecode, EventsGiveWhatTheTreeGives) {
  const auto texts = dizodi::test::badRecordLists(kFullScenario, {"", "/cmds/c1"});
  ASSERT_GT(texts.size(), 300u);
  EXPECT_GT(dizodi::test::expectEventsReadAsTree<KVXScenario>(texts), 100) << "the corpus holds bad scenarios";
}

}  // namespace

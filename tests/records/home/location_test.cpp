/*
 * Exercises a home location as a JSON record and as a shared in-memory container. Decoding fills
 * only the record's own fields, and errors carry the path of the offending value. The lists of
 * groups, devices, smarts and others are set on the object afterwards and are seen by every holder
 * of the same pointer. Equality and hash depend on the uuid alone.
 */
#include "dizodi/records/home/location.h"

#include <gtest/gtest.h>
#include <unordered_set>

#include "dizodi/core/json.h"

namespace {

using dizodi::json::DecodeError;
using dizodi::json::Json;
using dizodi::json::tryDecodeText;

// Returns null on failure; a caller that wants the reason passes err, which then holds the failing
// path.
std::shared_ptr<KVXLocation> decodeLocation(const char* text, std::optional<DecodeError>* err = nullptr) {
  auto loc = tryDecodeText<std::shared_ptr<KVXLocation>>(text, err);
  return loc ? *loc : nullptr;
}

void expectListsEmpty(const KVXLocation& l) {
  EXPECT_TRUE(l.groups().empty());
  EXPECT_TRUE(l.allDevicesInLocation().empty());
  EXPECT_TRUE(l.allAutomationsInLocation().empty());
  EXPECT_TRUE(l.allScenarioInLocation().empty());
  EXPECT_TRUE(l.allScheduleInLocation().empty());
  EXPECT_TRUE(l.allGroupMemberInLocation().empty());
  EXPECT_TRUE(l.allSmartInLocation().empty());
}

TEST(Location, DecodeEncodeTable) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: fails
    const char* failingPath;
  };
  // Null and unknown keys are dropped, but a present empty object or list is kept. groupElementIds
  // keeps one fixed key and drops others, such as the one ending in ff. A failing path joins keys
  // with dots and puts list positions in brackets, so the second entry of ["a",1] is
  // networkKeys[1]. A wrong top-level type has an empty path.
  const Case cases[] = {
      {R"({"uuid":"L1"})", R"({"uuid":"L1"})", ""},
      {R"({})", R"({})", ""},
      {R"({"userID":"x","label":null})", R"({})", ""},
      {R"({"uuid":"L","updatedAt":"u","createdAt":"any text","extraInfo":{},"userId":"us","desc":"d","label":"Home"})",
       R"({"label":"Home","desc":"d","userId":"us","extraInfo":{},"createdAt":"any text","updatedAt":"u","uuid":"L"})",
       ""},
      {R"({"extraInfo":{"groupElementIds":{"61174692cd3cbe815d9a819a":7,"6117469200000000000000ff":9}}})",
       R"({"extraInfo":{"groupElementIds":{"61174692cd3cbe815d9a819a":7}}})", ""},
      {R"({"extraInfo":{"groupElementIds":{}}})", R"({"extraInfo":{"groupElementIds":{}}})", ""},
      {R"({"extraInfo":{"bleMesh":{"networkKeys":null,"appKeys":[]}}})", R"({"extraInfo":{"bleMesh":{"appKeys":[]}}})",
       ""},
      {R"({"extraInfo":{"bleMesh":{"appKeys":["AB",""],"networkKeys":["00"],"uuid":"m"}}})",
       R"({"extraInfo":{"bleMesh":{"uuid":"m","networkKeys":["00"],"appKeys":["AB",""]}}})", ""},
      {R"({"createdAt":1700000000})", nullptr, "createdAt"},
      {R"({"label":5})", nullptr, "label"},
      {R"({"extraInfo":[]})", nullptr, "extraInfo"},
      {R"({"extraInfo":{"bleMesh":{"networkKeys":["a",1]}}})", nullptr, "extraInfo.bleMesh.networkKeys[1]"},
      {R"({"extraInfo":{"groupElementIds":{"61174692cd3cbe815d9a819a":"7"}}})", nullptr,
       "extraInfo.groupElementIds.61174692cd3cbe815d9a819a"},
      {R"([{"uuid":"L"}])", nullptr, ""},
  };
  for (const auto& c : cases) {
    std::optional<DecodeError> err;
    auto loc = decodeLocation(c.in, &err);
    // Fatal on purpose: past it, a null loc means that failure was expected, so err can be read in
    // the else branch.
    ASSERT_EQ(loc != nullptr, c.out != nullptr) << c.in;
    if (loc) {
      EXPECT_EQ(loc->toJson().dump(), c.out) << c.in;
      expectListsEmpty(*loc);
    } else {
      EXPECT_EQ(err->path(), c.failingPath) << c.in;
    }
  }
  auto ids = decodeLocation(R"({"extraInfo":{"groupElementIds":{"61174692cd3cbe815d9a819a":7,"other":9}}})");
  // The one known id is a named field, so "other" is skipped. For an empty object the struct
  // exists and only the id is unset.
  EXPECT_EQ(ids->extraInfo->groupElementIds->the61174692Cd3Cbe815D9A819A, 7);
  auto none = decodeLocation(R"({"extraInfo":{"groupElementIds":{}}})");
  EXPECT_FALSE(none->extraInfo->groupElementIds->the61174692Cd3Cbe815D9A819A);
}

TEST(Location, ListsAreNeverDecoded) {
  // These keys share the names of the in-memory lists, yet they neither fill them nor fail the
  // decode, and encoding leaves them out.
  auto loc =
      decodeLocation(R"({"uuid":"L","groups":[{"uuid":"g"}],"allDevicesInLocation":[{}],"allSmartInLocation":[{}]})");
  ASSERT_TRUE(loc);
  expectListsEmpty(*loc);
  EXPECT_EQ(loc->toJson().dump(), R"({"uuid":"L"})");
}

TEST(Location, EqualityAndHashByUuid) {
  auto a = decodeLocation(R"({"uuid":"L","label":"A"})");
  auto b = decodeLocation(R"({"uuid":"L","label":"B"})");
  // Differs from a only by the letter case of its uuid while sharing its label, so the comparison
  // must be exact and must ignore labels.
  auto c = decodeLocation(R"({"uuid":"l","label":"A"})");
  auto none1 = decodeLocation(R"({})");
  auto none2 = decodeLocation(R"({"label":"x"})");
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(std::hash<KVXLocation>{}(*a), std::hash<KVXLocation>{}(*b));
  EXPECT_NE(*a, *c);
  EXPECT_EQ(*none1, *none2);
  // Equal objects need equal hashes for unordered containers to work, and that includes two
  // locations without a uuid.
  EXPECT_EQ(std::hash<KVXLocation>{}(*none1), std::hash<KVXLocation>{}(*none2));
  EXPECT_NE(*a, *none1);
}

TEST(Location, ListsAreSharedThroughTheObject) {
  auto loc = decodeLocation(R"({"uuid":"L"})");
  auto holder = loc;  // the cache and the selected location hold the same object
  auto group = KVXGroup::fromJson(Json::parse(R"({"uuid":"g1","locationId":"L"})"));
  loc->setGroups({group});
  KVXSmart smart;
  smart.uuid = "s1";
  // Edits the current list inside the callback, so a caller can insert one entry without reading
  // and replacing the whole list.
  loc->editAllSmartInLocation(
      [&](dizodi::detail::ViewList<KVXSmart>& v) { v.insert(0, std::make_shared<KVXSmart>(smart)); });
  ASSERT_EQ(holder->groups().size(), 1u);
  // The same pointer comes back, so a change to a group through one holder shows for the others.
  EXPECT_EQ(holder->groups()[0].get(), group.get());
  ASSERT_EQ(holder->allSmartInLocation().size(), 1u);
  // A copy taken earlier is not changed by later writes.
  auto snapshot = holder->allSmartInLocation();
  loc->setAllSmartInLocation({});
  EXPECT_EQ(snapshot.size(), 1u);
  EXPECT_TRUE(holder->allSmartInLocation().empty());
}

}  // namespace

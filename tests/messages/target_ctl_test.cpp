/*
 * Makes target records from devices, groups and JSON and checks which values survive each route.
 * The constructors take over eid and derive cinf from protocol and address, but JSON carries
 * neither, so a record that is written and read back has eid 0 and no cinf.
 */
#include "dizodi/messages/target_ctl.h"

#include <gtest/gtest.h>

#include "dizodi/core/json.h"
#include "dizodi/records/device/device.h"
#include "dizodi/records/home/group.h"

namespace {

using dizodi::json::Json;

TEST(TargetCtl, FromDevice) {
  KVXTargetCtl t(KVXDevice{.uuid = "d", .srcAddr = 0x1A2B, .protocolCTL = 3, .eid = 9});
  EXPECT_EQ(t.id, "d");
  EXPECT_EQ(t.eid, 9);
  EXPECT_EQ(t.srcAddr, 6699);
  EXPECT_EQ(t.elements, std::vector<std::int64_t>{6699});
  EXPECT_EQ(t.protocol, 3);
  // cinf is protocol and srcAddr as four hex digits each: 3 gives 0003, and 6699 is 0x1A2B.
  EXPECT_EQ(t.cinf, "00031a2b");

  KVXTargetCtl empty{KVXDevice{}};
  EXPECT_FALSE(empty.id);
  EXPECT_EQ(empty.eid, 0);
  EXPECT_EQ(empty.srcAddr, 0);
  EXPECT_EQ(empty.elements, std::vector<std::int64_t>{0});
  EXPECT_EQ(empty.protocol, 0);
  EXPECT_EQ(empty.cinf, "00000000");

  // Values that do not fit 16 bits keep their numbers but get no target code.
  KVXTargetCtl wide(KVXDevice{.srcAddr = 70000, .protocolCTL = 3});
  // 70000 is above 65535, the most four hex digits hold, so cinf is absent rather than cut short.
  EXPECT_EQ(wide.srcAddr, 70000);
  EXPECT_FALSE(wide.cinf);
}

TEST(TargetCtl, FromGroup) {
  auto group = [](const char* json) { return KVXGroup::fromJson(Json::parse(json)); };
  KVXTargetCtl t(*group(R"({"uuid": "g", "elementId": 49153})"));
  EXPECT_EQ(t.id, "g");
  EXPECT_EQ(t.eid, 49153);
  EXPECT_EQ(t.srcAddr, 49153);
  EXPECT_EQ(t.elements, std::vector<std::int64_t>{49153});
  // A group gets protocol 1 even without elementId, so the empty group below has cinf 00010000
  // where the empty device had zeros.
  EXPECT_EQ(t.protocol, 1);
  EXPECT_EQ(t.cinf, "0001c001");

  KVXTargetCtl none(*group("{}"));
  EXPECT_FALSE(none.id);
  EXPECT_EQ(none.eid, 0);
  EXPECT_EQ(none.srcAddr, 0);
  EXPECT_EQ(none.elements, std::vector<std::int64_t>{0});
  EXPECT_EQ(none.protocol, 1);
  EXPECT_EQ(none.cinf, "00010000");

  KVXTargetCtl wide(*group(R"({"elementId": 70000})"));
  EXPECT_EQ(wide.eid, 70000);
  EXPECT_FALSE(wide.cinf);
}

TEST(TargetCtl, Json) {
  auto t =
      KVXTargetCtl::fromJson(Json::parse(R"({"srcAddr": 5, "elements": [5], "protocol": 1, "eid": 3, "cinf": "x"})"));
  EXPECT_FALSE(t.id);
  EXPECT_EQ(t.eid, 0);
  EXPECT_FALSE(t.cinf);
  EXPECT_EQ(t.toJson().dump(), R"({"srcAddr":5,"elements":[5],"protocol":1})");
  // id may be absent but must not have another type; srcAddr, elements and protocol are required,
  // and null does not count as a protocol.
  for (const char* bad : {R"({"srcAddr": 5, "elements": [5]})", R"({"srcAddr": 5, "elements": [5], "protocol": null})",
                          R"({"srcAddr": "5", "elements": [5], "protocol": 1})", R"({"elements": [5], "protocol": 1})",
                          R"({"srcAddr": 5, "elements": 5, "protocol": 1})",
                          R"({"id": 1, "srcAddr": 5, "elements": [5], "protocol": 1})"})
    EXPECT_FALSE(dizodi::json::tryDecodeText<KVXTargetCtl>(bad)) << bad;

  KVXTargetCtl built(KVXDevice{.uuid = "d", .srcAddr = 2, .protocolCTL = 1, .eid = 7});
  EXPECT_EQ(built.toJson().dump(), R"({"id":"d","srcAddr":2,"elements":[2],"protocol":1})");
  auto back = KVXTargetCtl::fromJson(Json::parse(built.toJson().dump()));
  EXPECT_EQ(back.eid, 0);
  EXPECT_FALSE(back.cinf);
}

}  // namespace

/*
 * Checks scenario targets and their cinf code, an eight-digit hex string built from a protocol and
 * an address. Devices, groups and locations each supply that pair in their own way, and the target
 * constructors store the code beside the values the caller passes. The later tests cover equality,
 * hash and the JSON form.
 */
#include "dizodi/records/automation/scenario_target.h"

#include <gtest/gtest.h>
#include <string>

#include "dizodi/core/json.h"
#include "dizodi/records/device/device.h"
#include "dizodi/records/home/group.h"

namespace {

using dizodi::json::Json;
using Target = KVXScenarioTarget;

// Four hex digits of protocol are followed by four of address: 43981 is abcd and 239 is 00ef,
// giving abcd00ef. Either number outside 0 to 65535 gives no code.
TEST(ScenarioTarget, TargetCodes) {
  struct Case {
    std::int64_t protocol;
    std::int64_t address;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {43981, 239, "abcd00ef"},   {20, 258, "00140102"},    {0, 0, "00000000"},
      {65535, 65535, "ffffffff"}, {65536, 0, std::nullopt}, {0, 65536, std::nullopt},
      {-1, 5, std::nullopt},      {3, -1, std::nullopt},    {INT64_MIN, INT64_MAX, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Target::cinfOf(c.protocol, c.address), c.code) << c.protocol << "/" << c.address;

  EXPECT_EQ(Target::cinfOf(KVXDevice{.srcAddr = 258, .protocolCTL = 20}), "00140102");
  // Absent numbers count as 0, so an empty device still gets a code.
  EXPECT_EQ(Target::cinfOf(KVXDevice{}), "00000000");
  // Never truncated to 16 bits: 0x10005 would otherwise read as address 5.
  EXPECT_FALSE(Target::cinfOf(KVXDevice{.srcAddr = 0x10005, .protocolCTL = 1}));
  EXPECT_FALSE(Target::cinfOf(KVXDevice{.srcAddr = 1, .protocolCTL = -3}));
  EXPECT_EQ(Target::cinfOfLocation(), "0002c000");

  auto group = [](const char* json) { return KVXGroup::fromJson(Json::parse(json)); };
  // A group uses protocol 1 with its elementId as the address: 49153 is c001.
  EXPECT_EQ(Target::cinfOf(*group(R"({"elementId": 49153})")), "0001c001");
  EXPECT_EQ(Target::cinfOf(*group("{}")), "00010000");
  EXPECT_FALSE(Target::cinfOf(*group(R"({"elementId": 65536})")));
  EXPECT_FALSE(Target::cinfOf(*group(R"({"elementId": -1})")));
}

TEST(ScenarioTarget, Factories) {
  KVXDevice device{.srcAddr = 258, .protocolCTL = 20};
  Target d("dev-1", std::vector<std::int64_t>{1, 2}, 7, 20, 5, device);
  EXPECT_EQ(d.id, "dev-1");
  EXPECT_EQ(d.elements, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(d.pci, 7);
  EXPECT_EQ(d._protocol, 20);
  EXPECT_EQ(d.srcAddr, 5);  // the caller's value, not the device's
  // The code comes from the device record, so it holds 0102 (258) although srcAddr was passed as
  // 5.
  EXPECT_EQ(d.cinf, "00140102");

  auto group = KVXGroup::fromJson(Json::parse(R"({"uuid": "g-1", "elementId": 49153})"));
  Target g("g-1", std::vector<std::int64_t>{49153}, std::nullopt, 1, 49153, *group);
  EXPECT_EQ(g.cinf, "0001c001");
  EXPECT_EQ(g._protocol, 1);

  // An empty pointer is enough, because the location code is fixed.
  Target loc("loc-1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::shared_ptr<KVXLocation>());
  EXPECT_EQ(loc.cinf, "0002c000");
  EXPECT_FALSE(loc.elements || loc.pci || loc._protocol || loc.srcAddr);
}

TEST(ScenarioTarget, EqualityAndHash) {
  Target a = Target::fromJson(Json::parse(R"({"id": "x", "cinf": "00010002", "elements": [1]})"));
  Target b = a;
  EXPECT_EQ(a, b);
  b.cinf = "00010003";
  EXPECT_NE(a, b);
  // The targets differ in cinf yet hash alike, so the hash leaves cinf out.
  EXPECT_EQ(std::hash<Target>{}(a), std::hash<Target>{}(b));
  b = a;
  b.elements = std::vector<std::int64_t>{1, 2};
  EXPECT_NE(a, b);
  EXPECT_EQ(Target{}, Target{});
}

TEST(ScenarioTarget, Json) {
  Target only;
  only.id = "x";
  EXPECT_EQ(only.toJson().dump(), R"({"id":"x"})");
  const std::string full = R"({"elements":[1,2],"id":"x","pci":3,"protocol":4,"srcAddr":5,"cinf":"00040005"})";
  EXPECT_EQ(Target::fromJson(Json::parse(full)).toJson().dump(), full);
  // The key is "protocol", without the member's leading underscore.
  EXPECT_FALSE(Target::fromJson(Json::parse(R"({"_protocol": 4})"))._protocol);
  EXPECT_FALSE(Target::fromJson(Json::parse(R"({"id": null, "cinf": null})")).id);
  for (const char* bad : {R"({"srcAddr": "5"})", R"({"elements": 1})", R"({"id": 1})", R"({"cinf": 1})"})
    EXPECT_FALSE(dizodi::json::tryDecodeText<Target>(bad)) << bad;
}

}  // namespace

// A home's next free mesh address: the hexadecimal reading of `nwkAddr`, the
// local proposal from the cached devices, and the request to the loopback
// cloud that settles it.
#include "dizodi/records/home/internal/mesh_address.h"

#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

#include "dizodi/records/home/location.h"

#include "support/catalogue_fixture.h"
#include "support/held_answer.h"
#include "support/rest_fixture.h"

namespace {

using dizodi::home::localMeshProposal;
using dizodi::home::nextMeshAddress;
using dizodi::home::readHexAddress;
using dizodi::test::Outcome;
using dizodi::test::Reply;

// The largest signed 64-bit value, at which oversized addresses saturate.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

// Product ids of the test catalogue.
constexpr const char* kMiniHub = "FXBMRNMI12832682";   // Sarn_Mini_Hub (Wi-Fi+BLE)
constexpr const char* kSarnPlug = "3A175F7BDED3F0DB";  // Sarn_Plug (Wi-Fi+BLE)
constexpr const char* kMeshSwitch = "FXBMSWIT00514505";
constexpr const char* kMeshLight = "FXBMLIGH07827652";
constexpr const char* kTvBox = "793CF4220C917B85";  // HubZumBoxTv
constexpr const char* kZigbeePlug = "FXZB063154980";

// Builds a device from just the fields these cases vary. An empty root marks a device that hangs
// under no other, and elements default to unset, which is not the same as an empty list.
KVXDevice device(std::string uuid, std::optional<std::string> product, std::optional<std::string> root,
                 std::optional<std::string> nwk, std::optional<std::vector<std::int64_t>> elements = std::nullopt) {
  KVXDevice d;
  d.uuid = std::move(uuid);
  d.productID = std::move(product);
  d.rootUuid = std::move(root);
  d.nwkAddr = std::move(nwk);
  d.elementIDS = std::move(elements);
  return d;
}

TEST(MeshAddress, ReadsNwkAddrAsHexadecimal) {
  struct Case {
    const char* text;
    std::int64_t value;
  };
  // Leading white space and one 0x prefix are skipped, then digits are read up to the first
  // character that is not hexadecimal, so "12 34" gives 0x12, which is 18. No digits or a minus
  // sign gives 0. Values from 2^63 up saturate at kMax, but leading zeros do not count towards
  // that: the 29-character text still reads as 0x12.
  const Case cases[] = {
      {"0x1A", 26},
      {"1a", 26},
      {"0X1a", 26},
      {"zz", 0},
      {"12 34", 0x12},
      {"", 0},
      {"0005", 5},
      {" \t\n 0020", 0x20},
      {"0x", 0},
      {"0xg", 0},
      {"-5", 0},
      {"7fffffffffffffff", kMax},
      {"8000000000000000", kMax},
      {"ffffffffffffffffff", kMax},
      {"00000000000000000000000000012", 0x12},
  };
  for (const auto& c : cases) EXPECT_EQ(readHexAddress(c.text), c.value) << '"' << c.text << '"';
}

TEST(MeshAddress, ProposalFromTheWifiBleMeshDevices) {
  dizodi::test::loadFixtureCatalogue();
  struct Case {
    const char* name;
    std::vector<KVXDevice> devices;
    std::int64_t proposal;
  };
  // The proposal is the highest address in use, never below 2; the step to a free one comes later
  // in nextMeshAddress. In the worked example the switch at 5 sits under a hub that counts and has
  // elements up to 7, so 7 wins. The light at 0x20, which is 32, is left out because its root is a
  // TV box. With equal highest addresses only the first device's elements are read, so the 12 of
  // device b does not raise the 9.
  const std::vector<Case> cases = {
      {"no devices", {}, 2},
      {"zigbee, TV box and unknown products only",
       {device("z", kZigbeePlug, {}, "0099"), device("t", kTvBox, {}, "0099"), device("u", "NOSUCHID", {}, "99"),
        device("n", std::nullopt, {}, "99")},
       2},
      {"the worked example",
       {device("hub", kMiniHub, {}, "0001"),
        device("sw", kMeshSwitch, "hub", "0005", std::vector<std::int64_t>{5, 6, 7}),
        device("other", kTvBox, {}, "0001"), device("light", kMeshLight, "other", "0020")},
       7},
      {"a mesh device under a missing root is ignored",
       {device("hub", kMiniHub, {}, "0003"), device("light", kMeshLight, "gone", "00ff")},
       3},
      {"equal highest keys: the first one's elements decide",
       {device("hub", kMiniHub, {}, "0001"), device("a", kMeshSwitch, "hub", "0009", std::vector<std::int64_t>{4}),
        device("b", kMeshSwitch, "hub", "0009", std::vector<std::int64_t>{12})},
       9},
      {"address 2 with elements [2, 3]", {device("p", kSarnPlug, {}, "0002", std::vector<std::int64_t>{2, 3})}, 3},
      {"no nwkAddr, elements [1]", {device("p", kSarnPlug, {}, std::nullopt, std::vector<std::int64_t>{1})}, 2},
      {"no nwkAddr reads as 0 but its elements count",
       {device("p", kSarnPlug, {}, std::nullopt, std::vector<std::int64_t>{40})},
       40},
      {"an address past 64 bits saturates", {device("p", kSarnPlug, {}, "123456789abcdef0123")}, kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(localMeshProposal(c.devices), c.proposal) << c.name;
}

// The result is the larger of proposal + 1 and the cloud's number: 7 and 6 give 8, 7 and 12 give
// 12. Without a number from the cloud it is proposal + 1. At kMax that sum would overflow, so
// there is no address, even if the cloud sent one.
TEST(MeshAddress, ProposalAndCloudCombine) {
  EXPECT_EQ(nextMeshAddress(7, 6), 8);
  EXPECT_EQ(nextMeshAddress(7, 12), 12);
  EXPECT_EQ(nextMeshAddress(7, std::nullopt), 8);
  EXPECT_EQ(nextMeshAddress(2, 1), 3);
  EXPECT_EQ(nextMeshAddress(2, -40), 3);
  EXPECT_EQ(nextMeshAddress(kMax - 1, std::nullopt), kMax);
  EXPECT_EQ(nextMeshAddress(kMax, std::nullopt), std::nullopt);
  EXPECT_EQ(nextMeshAddress(kMax, kMax), std::nullopt);
}

// Loads the test catalogue before each test, since the proposal depends on which kind of product
// each device is.
class MeshAddressRequest : public dizodi::test::RestTest {
 protected:
  MeshAddressRequest() { dizodi::test::loadFixtureCatalogue(); }

  // Sets the cloud's reply, starts the request and runs the loop until the completion has been
  // called, so the outcome is settled when it is returned. The check is EXPECT because a fatal
  // gtest assertion cannot be used in a function that returns a value.
  Outcome<std::int64_t> ask(const KVXLocation& home, Reply reply) {
    cloud.reply("POST", "/partner/location/getmeshaddr", std::move(reply));
    Outcome<std::int64_t> out;
    home.getNextMeshAddress(router(), out.completion());
    EXPECT_TRUE(runUntilCalled(out));
    return out;
  }
};

TEST_F(MeshAddressRequest, TheCloudsNumberSettlesTheProposal) {
  KVXLocation home(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "L/1");
  // The light's root "other" is not in this home, so its 0x20 is ignored and the proposal is 7.
  // The cloud's 6 therefore gives 8 and its 12 gives 12.
  home.setAllDevicesInLocation({device("hub", kMiniHub, {}, "0001"),
                                device("sw", kMeshSwitch, "hub", "0005", std::vector<std::int64_t>{5, 6, 7}),
                                device("light", kMeshLight, "other", "0020")});
  auto out = ask(home, Reply{200, "6"});
  EXPECT_EQ(out.value, 8);
  EXPECT_FALSE(out.error);
  const auto r = cloud.lastRequest();
  EXPECT_EQ(nlohmann::ordered_json::parse(r.body).dump(), R"({"uuidLoc":"L/1"})");
  EXPECT_EQ(ask(home, Reply{200, "12"}).value, 12);

  // A failed request still proposes an address, with the error.
  out = ask(home, Reply{500, "{}"});
  EXPECT_EQ(out.value, 8);
  EXPECT_TRUE(out.error);
  // A successful status with a body that is not a number counts as a failure too: the local 7 + 1
  // is given together with the error.
  out = ask(home, Reply{200, "\"twelve\""});
  EXPECT_EQ(out.value, 8);
  EXPECT_TRUE(out.error);

  // A home without uuid and devices asks with "" and proposes 2.
  KVXLocation empty(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  out = ask(empty, Reply{200, "1"});
  EXPECT_EQ(cloud.lastRequest().json().dump(), R"({"uuidLoc":""})");
  // The local floor of 2 plus one beats the cloud's 1.
  EXPECT_EQ(out.value, 3);
  EXPECT_EQ(ask(empty, Reply{500, "{}"}).value, 3);

  // An nwkAddr beyond 64 bits: no address can follow it.
  home.setAllDevicesInLocation({device("p", kSarnPlug, {}, "fffffffffffffffff")});
  out = ask(home, Reply{200, "12"});
  EXPECT_FALSE(out.value);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "No free mesh address");
  EXPECT_EQ(out.error->errorCode(), KVXErrorCode::meshInvalidUnicastAddress);
}

// The address is the record's own answer: for a call whose session ended
// (before the request left, or while its answer was under way) it gives no
// address, only KVXError's unAuthenticated, where any other failure still
// proposes one. The flows that ask stop on that error themselves; this holds
// without them. In the same session the address comes.
TEST_F(MeshAddressRequest, ACallWhoseSessionEndedGetsNoAddress) {
  KVXLocation home(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "L/1");
  home.setAllDevicesInLocation({device("hub", kMiniHub, {}, "0001")});
  // The three cases are a session that lasts, one that ends before the call is made, and one that
  // ends after the cloud has the request but before its answer is released.
  enum class Ended { no, beforeSending, whileAnswering };
  for (const auto ended : {Ended::no, Ended::beforeSending, Ended::whileAnswering}) {
    SCOPED_TRACE(static_cast<int>(ended));
    dizodi::test::HeldAnswer held;
    cloud.handle("POST", "/partner/location/getmeshaddr", held.handler("6", [q = queue.get()] { q->post([] {}); }));
    // The mark must be taken before dropEarlierAnswers, so that the call carries the session that
    // then ends.
    const auto session = router().sessionMark();
    if (ended == Ended::beforeSending) router().dropEarlierAnswers();
    Outcome<std::int64_t> out;
    home.getNextMeshAddress(router(), out.completion(), session);
    // The wait makes sure the request has reached the cloud before the session is ended. It is
    // skipped for beforeSending, where no request is expected to arrive.
    if (ended != Ended::beforeSending) {
      ASSERT_TRUE(runUntil([&] { return held.asked(); }));
      if (ended == Ended::whileAnswering) router().dropEarlierAnswers();
    }
    held.release();
    ASSERT_TRUE(runUntilCalled(out));
    if (ended == Ended::no) {
      // The hub's address 1 is raised to the floor of 2, so the local candidate is 3 and the
      // cloud's larger 6 is used.
      EXPECT_EQ(out.value, 6);
      EXPECT_FALSE(out.error) << out.message();
    } else {
      EXPECT_FALSE(out.value);
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->kind(), KVXError::Kind::unAuthenticated);
    }
    // The completion runs exactly once, also when the answer is released after the session has
    // ended.
    EXPECT_EQ(out.calls, 1);
  }
}

}  // namespace

// Firmware of Wi-Fi+BLE devices: the version query, the check against the
// loopback cloud and the OTA address exchange, with the simulated hub
// answering for the device on the event topic.
#include <gtest/gtest.h>

#include "dizodi/services/device/firmware_version.h"

#include "support/device_waits_fixture.h"
#include "support/error_texts.h"

namespace {

using dizodi::test::block;
using dizodi::test::Bytes;
using dizodi::test::device;
using dizodi::test::Frame;
using dizodi::test::home;
using dizodi::test::kStatusTimeoutText;
using dizodi::test::MqttMessage;
using dizodi::test::Received;
using dizodi::test::Reply;
using namespace std::chrono_literals;

// Runs firmware calls of the device service against a device whose answers are scripted or
// delivered by hand. An update or a check first asks the device for its version; the reported
// version then decides whether an OTA address goes out, or is compared with the version the cloud
// names. deviceRuns sets the answers and otaAddress reads back what the hub was sent. The script
// has to be set before the call it serves, and the queue pumped or the clock advanced before a
// result is read.
class DeviceFirmwareTest : public dizodi::test::DeviceWaitsTest {
 protected:
  // The cached record needs a firmware version: with an empty one checkFirmwareIsLatestWith ends
  // in "Something is wrong" and sends nothing. The 1.0 differs from the versions reported below,
  // so a result taken from the cache instead of the device would show.
  DeviceFirmwareTest() {
    auto plug = cached("plug-1");
    plug.firmVer = "1.0";
    dataCache().updateDevice(plug);
  }
  // The device reports `version` and answers the OTA address with `kinds`.
  void deviceRuns(std::optional<std::string> version, std::vector<KVXIotMessageCmdType> kinds = {}) {
    // The captures are copies because the script runs after deviceRuns has returned. Without a
    // version the version query stays unanswered, and with empty kinds the OTA address does.
    hub.setScript([this, version, kinds](const MqttMessage& c, const KVXIotMessage& f) {
      std::vector<dizodi::test::HubReply> replies;
      const auto event = hub.userEventTopic();
      if (f.cmdSectionExtra == dizodi::detail::SectionCmdExtra(KVXIotMessageSettingSectionCmdExtra::SETTING_VER_INFO) &&
          version) {
        replies.push_back({event, hub.replyFrame(c.payload, KVXIotMessageCmdType::NOTIFY_MSG,
                                                 block(0x71, dizodi::test::hexText(*version)))});
      }
      if (f.cmdSectionExtra == dizodi::detail::SectionCmdExtra(KVXIotMessageSettingSectionCmdExtra::SETTING_OTA_INFO)) {
        // One frame goes out for each kind, in the given order, so a receipt can be followed by a
        // verdict.
        for (auto k : kinds) replies.push_back({event, hub.replyFrame(c.payload, k)});
      }
      return replies;
    });
  }
  // The OTA address the hub received last, if any.
  std::optional<std::string> otaAddress() {
    for (const auto& c : hub.commands()) {
      KVXIotMessage f(c.payload);
      if (f.cmdSectionExtra != dizodi::detail::SectionCmdExtra(KVXIotMessageSettingSectionCmdExtra::SETTING_OTA_INFO))
        continue;
      // cmdData 00 01, then the sender id, then BLOCK_DATA_STRING.
      const std::size_t at = 11 + c.payload[10];
      // Byte 10 is the length of the sender id, which starts at byte 11, so `at` is the first byte
      // of the string block. With an id of 4 bytes, `at` is 15, the text length is at 16 and the
      // text starts at 17.
      return std::string(c.payload.begin() + at + 2, c.payload.begin() + at + 2 + c.payload[at + 1]);
    }
    return std::nullopt;
  }
};

TEST_F(DeviceFirmwareTest, TheVersionQueryWaitsForItsOwnAnswer) {
  Received<std::string> out;
  KVXDeviceServices::getDeviceFirmwareVersion(context(), "plug-1", out.handler());
  auto request = command(1);
  EXPECT_EQ(request.topic, topic("dev/L2/20/cmd"));
  // Same head and block as the real answer, but a foreign tId: taking it would complete the call
  // with 9.9.
  deliver(fromDevice(Frame{.head = "0D 0F FD", .tId = "00 00", .blocks = {block(0x71, dizodi::test::hexText("9.9"))}}),
          hub.userEventTopic());
  EXPECT_EQ(out.calls(), 0U);
  deliver(fromDevice(Frame{
              .head = "0D 0F FD", .tId = tIdOf(request), .blocks = {block(0x71, dizodi::test::hexText("1.4.2"))}}),
          hub.userEventTopic());
  ASSERT_EQ(out.calls(), 1U);
  EXPECT_EQ(out.values[0], "1.4.2");

  Received<std::string> unknown;
  KVXDeviceServices::getDeviceFirmwareVersion(context(), "nope", unknown.handler());
  // No clock advance is needed here: an unknown id fails as soon as the queued work runs.
  queue->runReady();
  EXPECT_EQ(unknown.lastError(), "Cannot find root device");
}

TEST_F(DeviceFirmwareTest, OverlappingVersionQueriesAreBothAnswered) {
  deviceRuns("2.0.1");
  Received<std::string> first, second;
  KVXDeviceServices::getDeviceFirmwareVersion(context(), "plug-1", first.handler());
  KVXDeviceServices::getDeviceFirmwareVersion(context(), kHub, second.handler());
  // Both queries start before this pumping, so neither may displace the other's wait.
  ASSERT_TRUE(pumpUntil([&] { return first.calls() == 1 && second.calls() == 1; }));
  EXPECT_EQ(first.values[0], "2.0.1");
  EXPECT_EQ(second.values[0], "2.0.1");
  EXPECT_FALSE(first.errors[0] || second.errors[0]);
}

TEST_F(DeviceFirmwareTest, AnUpdateWithinTheRevisionSendsItsPathAndWaitsForTheVerdict) {
  deviceRuns("1.4.2", {KVXIotMessageCmdType::CONFIRM_SET_ACK_RECEIVED, KVXIotMessageCmdType::NOTIFY_SUCESSS});
  Received<bool> out;
  service->requestUpdateFirmwareForDeviceWith("plug-1", out.handler());
  ASSERT_TRUE(pumpUntil([&] { return out.calls() == 1; }));
  EXPECT_EQ(out.values[0], true);
  EXPECT_FALSE(out.errors[0]);
  // Command 1 was the version query, command 2 carries the address.
  EXPECT_EQ(command(2).topic, topic("dev/L2/20/cmd"));
  // The 2 of rev2 is the last part of the reported 1.4.2.
  EXPECT_EQ(otaAddress(), "ota.example.com/api/cloudconfig/ota?from=device&path=3A175F7BDED3F0DB/rev2");

  // The receipt alone is not the answer: the 5 s still end the wait.
  deviceRuns("1.4.2", {KVXIotMessageCmdType::CONFIRM_SET_ACK_RECEIVED});
  Received<bool> receiptOnly;
  service->requestUpdateFirmwareForDeviceWith("plug-1", receiptOnly.handler());
  // The first update used commands 1 and 2, so 3 is the new version query and 4 the new address.
  // The clock may move only once the address is out.
  command(4);
  // An unrelated frame sent behind the receipt: once it is delivered the receipt has arrived too,
  // so the silence that follows is not just a late message.
  deliver(fromDevice(Frame{.head = "0D 00 00"}), hub.userEventTopic());
  advance(4999ms);
  EXPECT_EQ(receiptOnly.calls(), 0U);
  advance(1ms);
  EXPECT_EQ(receiptOnly.lastError(), kStatusTimeoutText);
}

TEST_F(DeviceFirmwareTest, ARefusalOfTheDeviceIsFalseWithoutError) {
  deviceRuns("1.4.2", {KVXIotMessageCmdType::NOTIFY_ERROR});
  Received<bool> out;
  // 3.0.2 is accepted for a device on 1.4.2 because both end in 2; the leading parts may differ. A
  // named firmware is appended to the revision path.
  service->requestUpdateFirmwareForDeviceWith("plug-1", "3.0.2", out.handler());
  ASSERT_TRUE(pumpUntil([&] { return out.calls() == 1; }));
  // A refusal is an answer, so it gives a value of false; a time-out gives an error instead.
  EXPECT_EQ(out.values[0], false);
  EXPECT_FALSE(out.errors[0]);
  EXPECT_EQ(otaAddress(), "ota.example.com/api/cloudconfig/ota?from=device&path=3A175F7BDED3F0DB/rev2/3.0.2");
}

TEST_F(DeviceFirmwareTest, UpdatesThatCannotBeTrustedSendNoAddress) {
  struct Case {
    const char* name;
    std::optional<std::string> reported;
    std::optional<std::string> firmware;  // none: within the revision
    const char* error;
  };
  // Reported 1.4.3 ends in 3 and 3.0.2 in 2, hence the mismatch. The name a&b.2 does end in the 2
  // of 1.4.2, so only the check of its characters can refuse it. A silent device ends in the
  // mismatch text when a firmware is named, and in the time-out text when none is.
  const Case cases[] = {
      {"another revision", "1.4.3", "3.0.2", "your request revision is not match"},
      {"a silent device, named firmware", std::nullopt, "3.0.2", "your request revision is not match"},
      {"a silent device, within the revision", std::nullopt, std::nullopt, kStatusTimeoutText},
      {"a name the address cannot carry", "1.4.2", "a&b.2", "The firmware path holds characters that are not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.setScript({});
    deviceRuns(c.reported);
    Received<bool> out;
    if (c.firmware) {
      service->requestUpdateFirmwareForDeviceWith("plug-1", *c.firmware, out.handler());
    } else {
      service->requestUpdateFirmwareForDeviceWith("plug-1", out.handler());
    }
    // Waits for one command more than the hub has so far, the version query of this case, before
    // the clock may move.
    command(hub.commands().size() + 1);
    // Only a silent device needs the clock: the 5 s end the wait for its version.
    if (!c.reported) advance(5s);
    ASSERT_TRUE(pumpUntil([&] { return out.calls() == 1; }));
    EXPECT_EQ(out.values[0], std::nullopt);
    EXPECT_NE(out.lastError().find(c.error), std::string::npos) << out.lastError();
    EXPECT_EQ(otaAddress(), std::nullopt);
  }
  // Only Wi-Fi+BLE products, and cached ones.
  Received<bool> hubUpdate, unknown;
  service->requestUpdateFirmwareForDeviceWith(kHub, hubUpdate.handler());
  service->requestUpdateFirmwareForDeviceWith("nope", "1.2", unknown.handler());
  queue->runReady();
  EXPECT_EQ(hubUpdate.lastError(), "Your device does not support the OTA feature.");
  // The hub is in the cache, yet the refusal carries this code, so the code alone does not tell an
  // unsupported product from a missing record.
  EXPECT_EQ(hubUpdate.errors[0]->errorCode(), KVXErrorCode::deviceNotFoundOrDeleted);
  EXPECT_EQ(unknown.lastError(), "Cannot find the device");
}

TEST_F(DeviceFirmwareTest, TheCheckComparesTheDevicesVersionWithTheClouds) {
  struct Case {
    const char* name;
    const char* reported;
    Reply answer;
    std::optional<bool> latest;
    std::optional<std::string> latestVersion;
    bool error;
  };
  // The fourth part of the slash-separated answer is the cloud's version: x/y/z/1.4.2/w gives
  // 1.4.2, and x/y/z gives none, which is no error. A device on 1.4.10 against 1.4.9 is not the
  // latest either, so being ahead of the cloud counts like being behind.
  const Case cases[] = {
      {"equal", "1.4.2", Reply{200, "x/y/z/1.4.2/w", "text/plain"}, true, "1.4.2", false},
      {"higher", "1.4.10", Reply{200, "x/y/z/1.4.9", "text/plain"}, false, "1.4.9", false},
      {"lower", "1.4.9", Reply{200, "x/y/z/1.4.10", "text/plain"}, false, "1.4.10", false},
      {"three parts", "1.4.2", Reply{200, "x/y/z", "text/plain"}, std::nullopt, std::nullopt, false},
      {"an error status", "1.4.2", Reply{500, "x/y/z/1.4.2", "text/plain"}, std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases asked the same path, and the count of one below has to be this case's own.
    cloud.clearRequests();
    cloud.reply("POST", "/api/cloudconfig/getVerLatestName", c.answer);
    deviceRuns(c.reported);
    Received<dizodi::device::FirmwareCheck> out;
    service->checkFirmwareIsLatestWith("plug-1", out.handler());
    ASSERT_TRUE(pumpUntil([&] { return out.calls() == 1; }));
    // The value is there even when the cloud fails: it still carries the device's version, with
    // the error beside it.
    ASSERT_TRUE(out.values[0]);
    EXPECT_EQ(out.values[0]->isLastestVersion, c.latest);
    EXPECT_EQ(out.values[0]->currentVersion, c.reported);
    EXPECT_EQ(out.values[0]->latestVersion, c.latestVersion);
    EXPECT_EQ(out.errors[0].has_value(), c.error);
    auto asked = cloud.requestsTo("/api/cloudconfig/getVerLatestName");
    ASSERT_EQ(asked.size(), 1U);
    // The revision comes from the version just reported, not from the cached 1.0.
    EXPECT_EQ(asked[0].json()["path"], std::string("3A175F7BDED3F0DB/rev") + dizodi::device::revisionOf(c.reported));
    EXPECT_EQ(asked[0].json()["from"], "device");
  }
  // A record without firmware version is not asked at all.
  auto plug = cached("plug-1");
  plug.firmVer = "";
  dataCache().updateDevice(plug);
  // The cases above have already sent version queries, so the test compares counts instead of
  // expecting an empty list.
  const auto sent = hub.commands().size();
  Received<dizodi::device::FirmwareCheck> wrong;
  service->checkFirmwareIsLatestWith("plug-1", wrong.handler());
  queue->runReady();
  EXPECT_EQ(wrong.lastError(), "Something is wrong");
  EXPECT_EQ(hub.commands().size(), sent);
}

}  // namespace

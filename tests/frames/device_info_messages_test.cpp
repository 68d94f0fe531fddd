/*
 * Feeds whole frames to three received messages: update progress, firmware version and smart
 * trigger mode. Each case puts a frame together from header, command data, sender and blocks, and
 * compares the optional fields the constructor filled. A part that is absent or unreadable leaves
 * its own field empty and does not stop the rest from being read.
 */
#include "dizodi/frames/device_info_messages.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "support/test_frames.h"

namespace {

using dizodi::test::block;
using dizodi::test::Bytes;
using dizodi::test::Frame;

TEST(OtaProgressInfoResponseTest, ReadsStatusProgressAndSender) {
  struct Case {
    const char* name;
    Frame frame;
    std::optional<KVXOtaProgressStatusType> status;
    std::optional<std::int64_t> progress;
    std::optional<std::string> deviceId;
  };
  // The first byte of cmdData is the status. Progress comes from block 05 and may have two bytes
  // or one: 00 32 is 50, 64 is 100. The sender's bytes become lower-case hex text, and no bytes
  // give no id.
  const Case cases[] = {
      {"in progress", Frame{.head = "0D 0F FE", .cmdData = "01 00", .blocks = {block(0x05, "00 32")}},
       KVXOtaProgressStatusType::InProgress, 50, "0a0b0c0d"},
      {"each status", Frame{.head = "0D 0F FE", .cmdData = "03 00", .sender = "FF"},
       KVXOtaProgressStatusType::SameVersion, std::nullopt, "ff"},
      {"a status above 3 is none; the rest is still read",
       Frame{.head = "0D 0F FE", .cmdData = "07 00", .blocks = {block(0x05, "64")}}, std::nullopt, 100, "0a0b0c0d"},
      {"no sender id", Frame{.head = "0D 0F FE", .cmdData = "00 00", .sender = ""}, KVXOtaProgressStatusType::Success,
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KVXOtaProgressInfoResponse r(c.frame.bytes());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.progress, c.progress);
    EXPECT_EQ(r.deviceId, c.deviceId);
  }
  EXPECT_EQ(dizodi::fromRawValue<KVXOtaProgressStatusType>(std::int64_t{2}), KVXOtaProgressStatusType::Failure);
  EXPECT_EQ(dizodi::fromRawValue<KVXOtaProgressStatusType>(std::int64_t{4}), std::nullopt);
}

TEST(DeviceFirmwareVersionResponseTest, TheLastVersionBlockStands) {
  struct Case {
    const char* name;
    std::vector<Bytes> blocks;
    std::optional<std::string> version;
  };
  // A later block replaces an earlier one even if its text is unreadable: C3 opens a two-byte
  // UTF-8 character that 28 cannot complete, so the version is cleared. The cut block announces
  // five bytes but has one, and changes nothing.
  const Case cases[] = {
      {"two versions", {block(0x71, "31 2E 30"), block(0x71, "31 2E 31")}, "1.1"},
      {"a later block that is not UTF-8", {block(0x71, "31 2E 30"), block(0x71, "C3 28")}, std::nullopt},
      {"a version block cut short is skipped", {block(0x71, "31 2E 30"), Bytes{0x71, 0x05, 0x31}}, "1.0"},
      {"none", {block(0x05, "00 01")}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KVXDeviceFirmwareVersionResponse(Frame{.head = "0D 0F FD", .blocks = c.blocks}.bytes()).firmwareVersion,
              c.version);
  }
}

TEST(SmartTriggerModeMessageTest, ReadsTheWordsTheBlockHolds) {
  struct Case {
    const char* name;
    std::vector<Bytes> blocks;
    std::optional<std::int64_t> eid;
    std::optional<bool> isEnable;
    std::optional<std::int64_t> minutes, cfm;
  };
  // The words are eid, switch, minutes and cfm. The switch is inverted: 0 means enabled, 1
  // disabled. Only complete words count, so three bytes give just the eid. Here the first block
  // wins, unlike the version above.
  const Case cases[] = {
      {"four words", {block(0x48, "00 05 00 00 00 1E 00 01")}, 5, true, 30, 1},
      {"two words", {block(0x48, "00 05 00 01")}, 5, false, std::nullopt, std::nullopt},
      {"three bytes", {block(0x48, "00 05 00")}, 5, std::nullopt, std::nullopt, std::nullopt},
      {"the first such block counts",
       {block(0x48, "00 05 00 01"), block(0x48, "00 06 00 00 00 01 00 01")},
       5,
       false,
       std::nullopt,
       std::nullopt},
      {"none", {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KVXSmartTriggerModeMessage m(Frame{.head = "0D 0B 00", .blocks = c.blocks}.bytes());
    EXPECT_EQ(m.eid, c.eid);
    EXPECT_EQ(m.isEnable, c.isEnable);
    EXPECT_EQ(m.disableMinutes, c.minutes);
    EXPECT_EQ(m.cfm, c.cfm);
  }
}

}  // namespace

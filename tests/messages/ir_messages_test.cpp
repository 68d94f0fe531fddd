// IR frames byte for byte: learning mode, catalogue codes and AC protocol states.
#include "dizodi/messages/ir_messages.h"

#include <gtest/gtest.h>

#include "messages/frame_fixture.h"

namespace {

using namespace dizodi::test;

class IrFrames : public FrameTest {};

// Each state is optional, so a row can tell an absent state from one that is given as off or
// unknown.
std::string acFrame(KVXIrProtocolType protocol, std::optional<bool> power, std::optional<KVXIrAcModeType> mode,
                    std::optional<std::int64_t> temperature, std::optional<KVXIrAcFanType> fan) {
  return builtHex([&] { return KVIrRemoteAcProtocolCmdMessage::make(protocol, power, mode, temperature, fan); });
}

TEST_F(IrFrames, LearningModeAndAcProtocolStates) {
  using Mode = KVXIrAcModeType;
  using Fan = KVXIrAcFanType;
  using P = KVXIrProtocolType;
  // The protocol number goes into cmdData, and the states follow in a block of 0c (12) bytes: the
  // fixed pair 01 01, then power, mode, temperature, fan and a closing 00 00, two bytes each. In
  // the Daikin row 25 degrees is 00 19 and fan high is 00 03. A negative temperature is written in
  // two's complement, so -5 becomes ff fb. An absent power goes out as 00 00, the same bytes as
  // power off.
  expectFrames({
      {"learning on", [] { return builtHex([] { return KVXSetIRLearningModeMessage::make(true); }); },
       frameHex("0a c5 02 01 00")},
      {"learning off", [] { return builtHex([] { return KVXSetIRLearningModeMessage::make(false); }); },
       frameHex("0a c5 02 00 00")},
      {"Daikin, on, cooling at 25 degrees, fan high",
       [] { return acFrame(P::DAIKIN_1, true, Mode::AC_MODE_COOLING, 25, Fan::FAN_SPEED_HIGH); },
       frameHex("0a c5 0c 00 10", "80 0c 01 01 00 01 00 01 00 19 00 03 00 00")},
      {"every state absent", [] { return acFrame(P::NEC, std::nullopt, std::nullopt, std::nullopt, std::nullopt); },
       frameHex("0a c5 0c 00 03", "80 0c 01 01 00 00 00 00 00 00 00 00 00 00")},
      // Kept as the hubs expect: UNKNOW mode and fan go out as FF FF.
      {"unknown mode and fan, power off, below zero",
       [] { return acFrame(P::PANASONIC_1, false, Mode::UNKNOW, -5, Fan::UNKNOW); },
       frameHex("0a c5 0c 00 05", "80 0c 01 01 00 00 ff ff ff fb ff ff 00 00")},
      {"fan disabled, dry mode",
       [] { return acFrame(P::DAIKIN_1, true, Mode::AC_MODE_DRY, 30, Fan::FAN_SPEED_DISABLE); },
       frameHex("0a c5 0c 00 10", "80 0c 01 01 00 01 00 02 00 1e 00 07 00 00")},
  });
}

// Both texts must turn into whole bytes, or neither block is written. Building still succeeds
// then, so a caller has to ask hasCode() whether the frame carries a code.
TEST_F(IrFrames, CompressedCodeOnlyWhenBothTextsAreHex) {
  struct Case {
    const char* name;
    std::string header;
    std::string zip;
    std::string expected;
    bool hasCode;
  };
  const std::string longZip(600, 'a');  // 300 bytes: a two-byte length
  const std::vector<Case> cases = {
      {"both hex", "0102", "0A0b0c", frameHex("0a c5 06 00 00", "c0 00 02 01 02 c1 00 03 0a 0b 0c"), true},
      {"odd header", "010", "0a", frameHex("0a c5 06 00 00"), false},
      {"zip data not hex", "01", "zz", frameHex("0a c5 06 00 00"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto message = KVXIrRemoteZipControlMessage::make(c.header, c.zip);
    ASSERT_TRUE(message.ok());
    EXPECT_EQ(message->hasCode(), c.hasCode);
    EXPECT_EQ(hex(message->payloadData), c.expected);
  }
  // An empty header counts as valid hex and still gets its block, with length 00 00.
  const auto large = KVXIrRemoteZipControlMessage::make("", longZip);
  ASSERT_TRUE(large.ok());
  EXPECT_TRUE(large->hasCode());
  // The frame header takes 15 bytes: five given ones, port, tId, the pair 0f 04 and four of sender
  // id. The next six are the two block heads, and 01 2c is 300.
  const std::vector<std::uint8_t> head(large->payloadData.begin() + 15, large->payloadData.begin() + 21);
  EXPECT_EQ(hex(head), hex(bytes("c0 00 00 c1 01 2c")));
  EXPECT_EQ(large->payloadData.size(), 15u + 6u + 300u);
}

}  // namespace

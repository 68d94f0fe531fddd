// IR verify commands: which frame and which code go out, and to which topic.
#include <gtest/gtest.h>

#include "services/device/ir_hub_fixture.h"

namespace {

using dizodi::test::Bytes;
using M = KVXIrAcModeType;
using F = KVXIrAcFanType;

// Either part can be left out, so a test can build an entry that has a key but no code. The code
// is hex text: "03" goes out as the single byte 0x03.
KVXIrRemoteCmdZipData code(std::optional<std::int64_t> key, std::optional<std::string> ird) {
  KVXIrRemoteCmdZipData c;
  c.key = key;
  c.ird = std::move(ird);
  return c;
}

// Builds a remote whose commands are looked up by key in its code list. The entry with key 65534
// supplies the header block of each frame, so a list without it sends nothing.
KVXIrRemoteInfo zipped(std::vector<KVXIrRemoteCmdZipData> codes) {
  KVXIrRemoteInfo r;
  r.protocolCtlType = KVXIrProtocolCtlType::KVIrRawZip;
  r.remoteCmdData = std::move(codes);
  return r;
}

class IrVerifyTest : public dizodi::test::IrHubTest {
 protected:
  // The code of the one frame sent to the hub since the last call, or nothing.
  std::optional<Bytes> sentCode(const std::string& t = "") {
    // Lets the queued work and the delivery finish first, so that an empty result means nothing
    // was sent rather than not yet.
    settle();
    auto frames = on(t.empty() ? topic("dev/L1/3/cmd") : t);
    if (frames.size() <= seen_) return std::nullopt;
    // A second new frame fails the test here, but reading goes on with the newest one.
    EXPECT_EQ(frames.size(), seen_ + 1);
    const Bytes frame = frames.back();
    seen_ = frames.size();
    // BLOCK_IR_CMD_HEADER and BLOCK_IR_ZIP_DATA, each with a two-byte length.
    std::size_t at = 11u + frame[10];
    // Reads the block at `at` if it has the wanted type, and moves `at` past it only on success,
    // so blocks must be asked for in frame order. The length is big-endian: C1 00 01 10 yields
    // {0x10} and moves `at` by 4.
    auto take = [&](std::uint8_t type) -> std::optional<Bytes> {
      if (frame.size() < at + 3 || frame[at] != type) return std::nullopt;
      const std::size_t n = (std::size_t{frame[at + 1]} << 8) | frame[at + 2];
      if (frame.size() < at + 3 + n) return std::nullopt;
      Bytes data(frame.begin() + static_cast<std::ptrdiff_t>(at + 3),
                 frame.begin() + static_cast<std::ptrdiff_t>(at + 3 + n));
      at += 3 + n;
      return data;
    };
    // These are the bytes of the "0a0b" entry under key 65534, so each remote whose code is read
    // here must carry that entry.
    EXPECT_EQ(take(0xC0), (Bytes{0x0a, 0x0b}));
    return take(0xC1);
  }
  // Counts the frames already read on one topic. A test that turns to another topic must set it
  // back to 0, or that topic's first frames pass for old ones.
  std::size_t seen_ = 0;
};

// Each entry has its own one-byte code, so the byte sent tells which key was looked up. Power
// alone takes 65535 or 0, while power together with other settings goes into the state word. A
// mode alone gives 4159, which is 63 (nothing set) plus 4096.
TEST_F(IrVerifyTest, AirConditionerKeyChoice) {
  const auto remote = zipped(
      {code(65535, "01"), code(0, "02"), code(63, "03"), code(39551, "04"), code(4159, "05"), code(65534, "0a0b")});
  struct Case {
    const char* name;
    std::optional<bool> power;
    std::optional<M> mode;
    std::optional<std::int64_t> temperature;
    std::optional<F> fan;
    std::uint8_t sent;
  };
  const Case cases[] = {
      {"power on alone", true, std::nullopt, std::nullopt, std::nullopt, 0x01},
      {"power off alone", false, std::nullopt, std::nullopt, std::nullopt, 0x02},
      {"nothing: the state word 63", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0x03},
      {"a whole state", true, M::AC_MODE_COOLING, 25, F::FAN_SPEED_LOW, 0x04},
      {"a mode alone", std::nullopt, M::AC_MODE_COOLING, std::nullopt, std::nullopt, 0x05},
  };
  for (const auto& c : cases) {
    service->sendVerifyIrAcRemoteCommand(theHub(), c.power, c.mode, c.temperature, c.fan, remote);
    // Reading after every case keeps the cases apart: each must add exactly one frame to the same
    // topic.
    EXPECT_EQ(sentCode(), Bytes{c.sent}) << c.name;
  }
  auto frame = on(topic("dev/L1/3/cmd")).back();
  KVXIotMessage m(frame);
  EXPECT_EQ(m.cmdType, KVXIotMessageCmdType::SET_ACK);
  EXPECT_EQ(m.cmdSection, KVXIotMessageSectionCmd::IR);
  EXPECT_EQ(frame[2], 0x06);
}

// With a protocol type and a known family the frame is built from the state itself, so
// `remoteCmdData` stays unset throughout.
TEST_F(IrVerifyTest, ProtocolStateFrameNeedsNoCodes) {
  KVXIrRemoteInfo remote;
  remote.protocolCtlType = KVXIrProtocolCtlType::KVIrPrtcAc;
  remote.acProtocol = KVXIrProtocolType::DAIKIN_3;
  service->sendVerifyIrAcRemoteCommand(theHub(), true, M::AC_MODE_COOLING, 25, F::FAN_SPEED_LOW, remote);
  settle();
  auto frames = on(topic("dev/L1/3/cmd"));
  // Must stop the test on failure, since the next check indexes the first frame.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ((Bytes{frames[0][0], frames[0][1], frames[0][2], frames[0][3], frames[0][4]}),
            (Bytes{0x0A, 0xC5, 0x0C, 0x00, 0x3D}));

  // Without the family the codes decide, and there are none. A temperature the
  // frame cannot carry sends nothing either.
  remote.acProtocol.reset();
  service->sendVerifyIrAcRemoteCommand(theHub(), true, std::nullopt, std::nullopt, std::nullopt, remote);
  // An UNKNOWN family counts as no family: the lookup falls back to the codes, finds none and
  // sends nothing.
  remote.acProtocol = KVXIrProtocolType::UNKNOWN;
  service->sendVerifyIrAcRemoteCommand(theHub(), true, std::nullopt, std::nullopt, std::nullopt, remote);
  settle();
  // The one command is still the first call's; neither later call added to it.
  EXPECT_EQ(commandCount(), 1u);
}

TEST_F(IrVerifyTest, MissingCodesSendNothing) {
  // All of these are asked with no settings, so key 63 is the one looked up. In the second remote
  // the first 63 has no code, and the later 63 that has one is not tried.
  const std::vector<KVXIrRemoteInfo> remotes = {
      zipped({code(63, "03")}),                                               // no shared entry
      zipped({code(63, std::nullopt), code(63, "03"), code(65534, "0a0b")}),  // the first entry decides
      zipped({code(63, "zz"), code(65534, "0a0b")}),                          // not hex
      zipped({}),
      KVXIrRemoteInfo{},
  };
  for (const auto& r : remotes)
    service->sendVerifyIrAcRemoteCommand(theHub(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, r);
  service->sendVerifyIrTVCommand(theHub(), KVXIrRemoteCmdType::UNKNOW, zipped({code(65534, "0a0b")}));
  // One check covers all the calls above, because a frame from any of them would still be unread
  // here.
  EXPECT_FALSE(sentCode());
  EXPECT_TRUE(log.contains("verify command not sent"));

  // Key 16 is wanted but stands second in the list, so sending the first entry would give 0x18 and
  // fail.
  service->sendVerifyIrTVCommand(theHub(), KVXIrRemoteCmdType::VOL_UP,
                                 zipped({code(24, "18"), code(16, "10"), code(65534, "0a0b")}));
  EXPECT_EQ(sentCode(), Bytes{0x10});
  service->sendVerifyIrTVCommand(theHub(), KVXIrRemoteCmdType::MENU,
                                 zipped({code(24, "18"), code(16, "10"), code(65534, "0a0b")}));
  EXPECT_EQ(sentCode(), Bytes{0x18});
}

TEST_F(IrVerifyTest, TopicNamesTheCachedRootsEidElseTheHubs) {
  const auto remote = zipped({code(16, "10"), code(65534, "0a0b")});
  // The hub's own eid is 3, so a frame on level 7 can only have got its address from the root.
  auto underRoot = device("ir-hub", 3, std::nullopt);
  underRoot.rootUuid = "root-hub";
  service->sendVerifyIrTVCommand(underRoot, KVXIrRemoteCmdType::VOL_UP, remote);
  EXPECT_EQ(sentCode(topic("dev/L1/7/cmd")), Bytes{0x10});

  underRoot.rootUuid = "not-cached";
  service->sendVerifyIrTVCommand(underRoot, KVXIrRemoteCmdType::VOL_UP, remote);
  // The read on the root's topic left this at 1, which would hide the first frame on the hub's own
  // topic.
  seen_ = 0;
  EXPECT_EQ(sentCode(topic("dev/L1/3/cmd")), Bytes{0x10});

  // No eid anywhere: the level stays empty. A hub without any id looks up nothing.
  KVXDevice bare;
  bare.locationID = "L1";
  service->sendVerifyIrTVCommand(bare, KVXIrRemoteCmdType::VOL_UP, remote);
  seen_ = 0;
  EXPECT_EQ(sentCode(topic("dev/L1//cmd")), Bytes{0x10});
}

}  // namespace

// Smart frames byte for byte, with devices looked up in a small cached home:
// removal, unbinding, trigger and command binding, activation and trigger mode.
#include "dizodi/messages/smart_messages.h"

#include <gtest/gtest.h>

#include "messages/frame_fixture.h"

namespace {

using namespace dizodi::test;
using Ints = std::vector<std::int64_t>;

// Builds smart messages from small records and compares their hex with frames written out by hand.
// The free helpers set only the fields they are given, so a field left out stays absent and the
// expected frame shows which block goes with it. A payload block is a tag byte, a length byte and
// then numbers with the high byte first. SmartFrames fills its cache in SetUp, and bindTrigger and
// bindCommand hand that cache to the builders, which look up eids and roots in it.
KVXSmart smart(std::optional<std::int64_t> smid, std::optional<std::int64_t> type = std::nullopt,
               std::optional<std::int64_t> subType = std::nullopt) {
  KVXSmart s;
  s.smid = smid;
  s.type = type;
  s.subType = subType;
  return s;
}

KVXSmartCmdValue cmdValue(std::optional<Ints> cmd, std::optional<std::int64_t> delay = std::nullopt,
                          std::optional<std::int64_t> reversing = std::nullopt) {
  KVXSmartCmdValue v;
  v.cmd = std::move(cmd);
  v.delay = delay;
  v.reversing = reversing;
  return v;
}

// The keys of cmds are element numbers as text. std::map sorts them as strings, so "10" comes
// before "9", and that order reaches the frame.
KVXSmartCmd command(std::optional<std::string> targetID, std::map<std::string, KVXSmartCmdValue> cmds,
                    std::optional<std::int64_t> filter = std::nullopt) {
  KVXSmartCmd c;
  c.targetID = std::move(targetID);
  c.cmds = std::move(cmds);
  c.filter = filter;
  return c;
}

// Leaves devID, elm, condition and the lists unset, so such a trigger yields just the 5f block
// and, when its mix finds a cached device, the 5d block.
KVXSmartTrigger trigger(std::optional<std::int64_t> type, std::optional<std::int64_t> mix) {
  KVXSmartTrigger t;
  t.type = type;
  t.mix = mix;
  return t;
}

// The type sets the order in the 5f block: kOwner puts the trigger's own mix first, kExt or an
// absent type puts the other mix first. Without another trigger its place holds zeros.
constexpr std::int64_t kOwner = 0;
constexpr std::int64_t kExt = 1;
constexpr std::int64_t kMix53 = 0x00050003;  // high half 5 (the plug's eid), low half 3

class SmartFrames : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    cacheTheHome();
  }

  // The argument order differs from make, which takes the other trigger before the smart.
  std::string bindTrigger(const KVXSmartTrigger& t, const KVXSmart& s,
                          const std::optional<KVXSmartTrigger>& other = std::nullopt) {
    return builtHex([&] { return KVXBindSmartTriggerMessage::make(t, other, s, cache); });
  }
  std::string bindCommand(const KVXSmartCmd& c, const KVXSmart& s) {
    return builtHex([&] { return KVXBindSmartCmdMessage::make(c, s, cache); });
  }
};

// The 52 block holds smid 7 as 00 07 and the plug's eid as 00 05. When either is missing the whole
// block is dropped, not filled with a zero.
TEST_F(SmartFrames, RemovalAndUnbinding) {
  KVXSmartTrigger onPlug = trigger(kOwner, std::nullopt);
  onPlug.devID = "0a0b";
  KVXSmartTrigger onHub2 = onPlug;
  onHub2.devID = "hub2";
  expectFrames({
      {"removal of smid 01 02",
       [] { return builtHex([] { return KVXSmartRemoveAnnounceMessage::make(smart(0x0102)); }); },
       frameHex("0a 0b 04 00 00", "50 02 01 02")},
      {"removal without smid",
       [] { return builtHex([] { return KVXSmartRemoveAnnounceMessage::make(smart(std::nullopt)); }); },
       frameHex("0a 0b 04 00 00")},
      {"unbind the command of the cached plug",
       [&] { return builtHex([&] { return KVXUnBoundSmartCmdMessage::make(command("0a0b", {}), smart(7), cache); }); },
       frameHex("0a 0b 0f 00 00", "52 04 00 07 00 05")},
      {"unbind a command whose device is cached without eid",
       [&] { return builtHex([&] { return KVXUnBoundSmartCmdMessage::make(command("hub2", {}), smart(7), cache); }); },
       frameHex("0a 0b 0f 00 00")},
      {"unbind a command of a smart without smid",
       [&] {
         return builtHex(
             [&] { return KVXUnBoundSmartCmdMessage::make(command("0a0b", {}), smart(std::nullopt), cache); });
       },
       frameHex("0a 0b 0f 00 00")},
      {"unbind the trigger of the cached plug",
       [&] { return builtHex([&] { return KVXUnBoundSmartTriggerMessage::make(onPlug, smart(7), cache); }); },
       frameHex("0a 0b 07 00 00", "52 04 00 07 00 05")},
      {"unbind a trigger whose device is cached without eid",
       [&] { return builtHex([&] { return KVXUnBoundSmartTriggerMessage::make(onHub2, smart(7), cache); }); },
       frameHex("0a 0b 07 00 00")},
  });
}

// In the full frame the 5a block holds two zero bytes, then smid 7, type 2, subType 1, the plug's
// eid 5, elm 1, condition 2 and cfm 1, together 16 bytes (hex 10). value and valueEXT share tag
// 80, so only their order tells them apart.
TEST_F(SmartFrames, BindTrigger) {
  KVXSmartTrigger full = trigger(kOwner, kMix53);
  full.devID = "0a0b";
  full.elm = 1;
  full.condition = 2;
  full.cfm = 1;
  full.value = Ints{1, 1};
  full.elmEXT = 2;
  full.conditionEXT = 3;
  full.valueEXT = Ints{4};
  full.timeCFG = Ints{1, 600};
  full.timeJob = Ints{127};
  KVXSmartTrigger noCfm = full;
  // elm and condition stay set, so the absent cfm alone removes the 5a block. In the same way the
  // absent conditionEXT removes 5b although elmEXT is set, while valueEXT keeps its 80 block.
  noCfm.cfm.reset();
  noCfm.conditionEXT.reset();
  noCfm.timeCFG = Ints{};
  noCfm.timeJob = Ints{};
  const KVXSmart automation = smart(7, 2, 1);
  // The mix comes first, then the eid of the plug's root, 00 01, then the low half 00 03 again.
  // The high half finds the plug, so this block needs no devID.
  const std::string mixBlock = "5d 08 00 05 00 03 00 01 00 03";
  expectFrames({
      {"every block, in order", [&] { return bindTrigger(full, automation); },
       frameHex("0a 0b 06 00 00",
                "5f 08 00 05 00 03 00 00 00 00 "
                "5a 10 00 00 00 07 00 02 00 01 00 05 00 01 00 02 00 01 "
                "80 04 00 01 00 01 5b 04 00 02 00 03 80 02 00 04 " +
                    mixBlock + " 7b 04 00 01 02 58 7a 02 00 7f")},
      {"without cfm no element info; without conditionEXT no extension info; empty time lists",
       [&] { return bindTrigger(noCfm, automation); },
       frameHex("0a 0b 06 00 00", "5f 08 00 05 00 03 00 00 00 00 80 04 00 01 00 01 80 02 00 04 " + mixBlock)},
      {"a smart without subType: no element info", [&] { return bindTrigger(full, smart(7, 2)); },
       frameHex("0a 0b 06 00 00", "5f 08 00 05 00 03 00 00 00 00 80 04 00 01 00 01 5b 04 00 02 00 03 80 02 00 04 " +
                                      mixBlock + " 7b 04 00 01 02 58 7a 02 00 7f")},
      {"OWNER: the trigger's mix first", [&] { return bindTrigger(trigger(kOwner, kMix53), automation); },
       frameHex("0a 0b 06 00 00", "5f 08 00 05 00 03 00 00 00 00 " + mixBlock)},
      {"EXT: the other mix first", [&] { return bindTrigger(trigger(kExt, kMix53), automation); },
       frameHex("0a 0b 06 00 00", "5f 08 00 00 00 00 00 05 00 03 " + mixBlock)},
      {"with another trigger's mix",
       [&] { return bindTrigger(trigger(kOwner, kMix53), automation, trigger(kExt, 0x00020001)); },
       frameHex("0a 0b 06 00 00", "5f 08 00 05 00 03 00 02 00 01 " + mixBlock)},
      {"a type-less trigger counts as not OWNER",
       [&] { return bindTrigger(trigger(std::nullopt, kMix53), automation, trigger(kExt, 0x00020001)); },
       frameHex("0a 0b 06 00 00", "5f 08 00 02 00 01 00 05 00 03 " + mixBlock)},
      {"a mix whose high half names no cached device: no mix block",
       [&] { return bindTrigger(trigger(kOwner, 0x00090003), automation); },
       frameHex("0a 0b 06 00 00", "5f 08 00 09 00 03 00 00 00 00")},
      {"without mix: key of zeros, and no cached device has eid 0",
       [&] { return bindTrigger(trigger(kOwner, std::nullopt), automation); },
       frameHex("0a 0b 06 00 00", "5f 08 00 00 00 00 00 00 00 00")},
  });

  // A cached device with eid 0 under the hub: a trigger without mix names it.
  KVXDevice zero = makeDevice("zero", 0);
  // An absent mix counts as 0, whose high half now finds this device. Its root hub1 supplies the
  // 00 01 in the third pair of the 5d block.
  zero.rootUuid = "hub1";
  cache.setAllDevices({makeDevice("hub1", 0x0001), zero});
  EXPECT_EQ(bindTrigger(trigger(kOwner, std::nullopt), automation),
            frameHex("0a 0b 06 00 00", "5f 08 00 00 00 00 00 00 00 00 5d 08 00 00 00 00 00 01 00 00"));
}

// Records the cloud sent without uuid are named by no trigger: a trigger
// without devID has no element, and a device with neither rootUuid nor uuid
// has no root. Adding such devices to the cache changes no frame.
TEST_F(SmartFrames, AbsentIdsNameNoCachedDevice) {
  KVXSmartTrigger t = trigger(kOwner, 0x00090003);  // high half: eid 00 09
  // The other fields of the 5a block are all set, so the missing devID is what holds it back.
  t.elm = 1;
  t.condition = 2;
  t.cfm = 3;
  const KVXSmart s = smart(0x0102, 4, 5);
  const std::string plain = bindTrigger(t, s);
  FrameCache withNamelessDevices;
  // The first nameless device would match if two absent ids compared as equal. The last one has
  // eid 9, the high half of the mix, so only its missing root keeps the 5d block out.
  withNamelessDevices.setAllDevices(
      {makeDevice(std::nullopt, 0x0007), makeDevice("hub1", 0x0001), makeDevice(std::nullopt, 0x0009)});
  EXPECT_EQ(builtHex([&] { return KVXBindSmartTriggerMessage::make(t, std::nullopt, s, withNamelessDevices); }), plain);
  EXPECT_EQ(plain.find("5a 10"), std::string::npos) << "no element info block";
  EXPECT_EQ(plain.find("5d 08"), std::string::npos) << "no mix block";
}

// In the first case the 54 block holds smid 7, eid 5, root eid 1, filter 4 and the count 1. The 86
// block holds cmd 1 and 1, reversing 0, delay 5 and element 3.
TEST_F(SmartFrames, BindCommand) {
  const auto onOffEntry = cmdValue(Ints{1, 1}, 5);
  expectFrames({
      {"the plug switched on after 5 in element 3",
       [&] {
         return bindCommand(command("0a0b", {{"3", onOffEntry}}, 4), smart(7));
       },
       frameHex("0a 0b 0e 00 00", "54 0c 00 07 00 05 00 01 00 00 00 04 00 01 86 0a 00 01 00 01 00 00 00 05 00 03")},
      // CMDSIZE counts the entries written: "abc", an empty and an absent cmd are skipped.
      {"skipped entries are not counted",
       [&] {
         return bindCommand(
             command("0a0b",
                     {{"abc", onOffEntry}, {"3", onOffEntry}, {"4", cmdValue(Ints{})}, {"5", cmdValue(std::nullopt)}}),
             smart(7));
       },
       frameHex("0a 0b 0e 00 00", "54 0c 00 07 00 05 00 01 00 00 00 00 00 01 86 0a 00 01 00 01 00 00 00 05 00 03")},
      {"entries in key order; a signed key; reversing; without smid no summary",
       [&] {
         // As strings the keys sort "+2", "10", "9". The one-value cmd makes its block 8 bytes
         // long instead of 10, and reversing 1 is the 00 01 after 00 1c.
         return bindCommand(command("0a0b", {{"9", cmdValue(Ints{1, 0})},
                                             {"10", cmdValue(Ints{1, 1})},
                                             {"+2", cmdValue(Ints{0x1c}, std::nullopt, 1)}}),
                            smart(std::nullopt));
       },
       frameHex("0a 0b 0e 00 00",
                "86 08 00 1c 00 01 00 00 00 02 86 0a 00 01 00 01 00 00 00 00 00 0a "
                "86 0a 00 01 00 00 00 00 00 00 00 09")},
      {"a target the cache does not hold: command blocks only",
       [&] {
         // The 54 block needs the eid and root of the cached device, while an 86 block is built
         // from the entry alone.
         return bindCommand(command("missing", {{"3", onOffEntry}}), smart(7));
       },
       frameHex("0a 0b 0e 00 00", "86 0a 00 01 00 01 00 00 00 05 00 03")},
      {"a hub without root: its own eid is the root", [&] { return bindCommand(command("hub1", {}), smart(7)); },
       frameHex("0a 0b 0e 00 00", "54 0c 00 07 00 01 00 01 00 00 00 00 00 00")},
  });
}

// For the mode message the fourth header byte is 02 for type 1 and 01 for type 2 or no type; the
// fifth is 00 to enable and 02 to disable. Minutes go into the 05 block, 30 as 00 1e and absent
// ones as zero, and that block stays even when a missing smid drops the 50 block.
TEST_F(SmartFrames, ActivationAndTriggerMode) {
  auto setMode = [](const KVXSmart& s, bool enable, std::optional<std::int64_t> minutes) {
    return builtHex([&] { return KVXSetSmartTriggerModeMessage::make(s, enable, minutes); });
  };
  expectFrames({
      {"activate", [] { return builtHex([] { return KVXActiveSmartMessage::make(smart(7)); }); },
       frameHex("0a 0b 01 00 00", "50 02 00 07")},
      {"activate without smid",
       [] { return builtHex([] { return KVXActiveSmartMessage::make(smart(std::nullopt)); }); },
       frameHex("0a 0b 01 00 00")},
      {"read the trigger mode", [] { return builtHex([] { return KVXGetSmartTriggerModeMessage::make(smart(7)); }); },
       frameHex("0a 0b ff 00 00", "50 02 00 07")},
      {"read the trigger mode without smid",
       [] { return builtHex([] { return KVXGetSmartTriggerModeMessage::make(smart(std::nullopt)); }); },
       frameHex("0a 0b ff 00 00")},
      {"an automation disabled for 30 minutes", [&] { return setMode(smart(7, 2), false, 30); },
       frameHex("0a 0b 08 01 02", "50 02 00 07 05 02 00 1e")},
      {"a schedule enabled", [&] { return setMode(smart(7, 1), true, std::nullopt); },
       frameHex("0a 0b 08 02 00", "50 02 00 07 05 02 00 00")},
      {"a smart without smid or type", [&] { return setMode(smart(std::nullopt), true, 5); },
       frameHex("0a 0b 08 01 00", "05 02 00 05")},
  });
}

}  // namespace

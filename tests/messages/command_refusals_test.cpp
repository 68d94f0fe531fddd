// Command frames refuse every value that does not fit its wire field: for each
// kind of field and list, the last value accepted and the first refused, with
// the reason the caller reports. A refused frame is refused whole.
#include <functional>
#include <gtest/gtest.h>

#include "dizodi/frames/command_values.h"
#include "dizodi/messages/device_messages.h"
#include "dizodi/messages/firmware_messages.h"
#include "dizodi/messages/ir_messages.h"
#include "dizodi/messages/join_messages.h"
#include "dizodi/messages/smart_messages.h"

#include "messages/frame_fixture.h"
#include "support/log_capture.h"

namespace {

using namespace dizodi::test;
using Ints = std::vector<std::int64_t>;

// The reason a build was refused; "built" when it was not.
template <class Build>
std::string outcome(Build&& build) {
  // Runs the build once and turns its result into a string, so accepted and refused cases can be
  // compared alike. Each refusal must also carry the same error code, whatever its field.
  const auto message = build();
  if (message.ok()) return "built";
  EXPECT_EQ(message.error().errorCode(), KVXErrorCode::unknow);
  return message.error().description();
}

// The field name is part of the compared text, so a build refused because of some other field
// fails the test.
std::string outOfRange(const std::string& field) { return "Cannot build the command: " + field + " is out of range"; }

// The parentheses matter: braces would make a list holding n and 1 instead of n ones.
Ints count(std::int64_t n) { return Ints(static_cast<std::size_t>(n), 1); }
std::string text(std::int64_t n) { return std::string(static_cast<std::size_t>(n), 'x'); }
// Two hex digits make one byte, so n counts bytes on the wire, not characters.
std::string hexText(std::int64_t n) { return std::string(static_cast<std::size_t>(2 * n), 'a'); }

// A trigger whose other fields stay unset, so only `mix`, or a list the caller adds, can cause a
// refusal.
KVXSmartTrigger ownerTrigger(std::int64_t mix) {
  KVXSmartTrigger t;
  t.type = 0;
  t.mix = mix;
  return t;
}

KVXSmart smart(std::int64_t smid) {
  KVXSmart s;
  s.smid = smid;
  return s;
}

class CommandRefusals : public FrameTest {};

TEST_F(CommandRefusals, LastAcceptedAndFirstRefusedOfEveryFieldKind) {
  // `build` receives the one number that varies, be it a value, a list length or a byte count. The
  // two limits are neighbours, and for a lower bound the refused one is the smaller, as with 0 and
  // -1.
  struct Row {
    const char* name;
    std::function<std::string(std::int64_t)> build;
    std::int64_t lastAccepted;
    std::int64_t firstRefused;
    std::string reason;
  };
  cacheTheHome();
  const auto on = KVXValueOnOff::make(1);
  const auto group = makeGroup("g", 1);
  auto device = [](std::int64_t eid) { return makeDevice("d", eid); };
  // The delay has two accepted ranges. Values 0 to 255 fit as they are, 256 to 999 are refused,
  // and from 1000 the value is taken in whole seconds: 255999 gives 255 and fits, 256000 gives 256
  // and does not. The rows below test each edge of this gap.
  auto control = [&](std::int64_t delay, Ints elements) {
    return outcome(
        [&] { return KVXCommandControl::make(makeTarget(1, elements, 1), on, delay, KVXProductCategoryType::LIGHT); });
  };
  auto bindTrigger = [&](const KVXSmartTrigger& t) {
    return outcome([&] { return KVXBindSmartTriggerMessage::make(t, std::nullopt, smart(1), cache); });
  };
  // The pointer to member lets one helper fill any of the trigger's four lists; `mix` stays at a
  // valid 0 so that the list alone decides.
  auto triggerList = [&](std::optional<Ints> KVXSmartTrigger::*field, std::int64_t n) {
    KVXSmartTrigger t = ownerTrigger(0);
    t.*field = count(n);
    return bindTrigger(t);
  };
  auto ac = [](std::int64_t temperature) {
    return outcome([&] {
      return KVIrRemoteAcProtocolCmdMessage::make(KVXIrProtocolType::NEC, true, std::nullopt, temperature,
                                                  std::nullopt);
    });
  };
  // Each row varies one of the three arguments and keeps the others small, so the reported field
  // shows which check refused.
  auto certificate = [](std::int64_t count, std::int64_t index, std::size_t size) {
    const std::vector<std::uint8_t> data(size, 0);
    return outcome([&] { return KVXUpdateCertificateMessage::make(KVXCertificateType::https, count, index, data); });
  };
  auto link = [](const std::string& id, std::optional<std::string> shortText, std::optional<std::string> longText) {
    return outcome([&] { return KVXSpotifyUnLinkDeviceMessage::make(1, id, shortText, longText); });
  };
  auto joinOf = [&](KVXDevice d) {
    return outcome([&] { return KVXSynNewDeviceJoinMessage::make(d, std::nullopt, std::nullopt, cache); });
  };
  // The entry is created first because at() throws for a missing key. The target and the smart id
  // are valid, leaving the command list as the only possible cause.
  auto commandOf = [&](Ints cmd) {
    KVXSmartCmd c;
    c.targetID = "0a0b";
    c.cmds = {{"1", KVXSmartCmdValue{}}};
    c.cmds->at("1").cmd = std::move(cmd);
    return outcome([&] { return KVXBindSmartCmdMessage::make(c, smart(1), cache); });
  };

  // Length limits are those of signed numbers: 127 for one byte, 32767 for two. List values take
  // two bytes each, so a list alone in its block stops at 63 (126 bytes), since 64 would need 128.
  // Lists that share the block with other fields stop earlier, at 60 to 62.
  const std::vector<Row> rows = {
      // ---- numbers ----
      {"16 bits", [&](auto v) { return outcome([&] { return KVXGetDeviceSettingMessage::make(device(v)); }); }, 65535,
       65536, outOfRange("eid")},
      {"16 bits, below zero",
       [&](auto v) { return outcome([&] { return KVXGetDeviceSettingMessage::make(device(v)); }); }, 0, -1,
       outOfRange("eid")},
      {"smid", [&](auto v) { return outcome([&] { return KVXActiveSmartMessage::make(smart(v)); }); }, 65535, 65536,
       outOfRange("smid")},
      {"mix", [&](auto v) { return bindTrigger(ownerTrigger(v)); }, 4294967295LL, 4294967296LL, outOfRange("mix")},
      {"mix below zero", [&](auto v) { return bindTrigger(ownerTrigger(v)); }, 0, -1, outOfRange("mix")},
      {"certificate count", [&](auto v) { return certificate(v, 0, 1); }, 255, 256, outOfRange("count")},
      {"certificate index", [&](auto v) { return certificate(1, v, 1); }, 255, 256, outOfRange("index")},
      {"pairing time-out",
       [](auto v) { return outcome([&] { return KVXSetZigbeePairingModeMessage::make(true, std::nullopt, v, {}); }); },
       255, 256, outOfRange("timeout")},
      {"AC temperature", ac, 32767, 32768, outOfRange("temperature")},
      {"AC temperature below zero", ac, -32768, -32769, outOfRange("temperature")},
      {"delay below 1000", [&](auto v) { return control(v, {1}); }, 255, 256, outOfRange("delay")},
      {"delay just below 1000", [&](auto v) { return control(v, {1}); }, 1000, 999, outOfRange("delay")},
      {"delay in seconds", [&](auto v) { return control(v, {1}); }, 255999, 256000, outOfRange("delay")},
      {"delay below zero", [&](auto v) { return control(v, {1}); }, 0, -1, outOfRange("delay")},
      {"join root address",
       [&](auto v) {
         // The device's own address is a valid 1, so only the root address passed beside it can be
         // refused.
         return outcome([&] { return KVXSynNewDeviceJoinMessage::make(device(1), std::nullopt, v, cache); });
       },
       65535, 65536, outOfRange("rootEid")},
      {"join manufacturer from the product model",
       [&](auto v) {
         // The manufacturer is the third number of baseInfo; the two before it are zero and fit.
         KVXDevice d = device(1);
         d.productInfo = KVXProductModel{};
         d.productInfo->baseInfo = Ints{0, 0, v};
         return joinOf(d);
       },
       65535, 65536, outOfRange("manufacturer")},
      // ---- lists (one-byte lengths) ----
      {"BLOCK_EID_PRTC_ELMS elements", [&](auto n) { return control(0, count(n)); }, 61, 62, outOfRange("elements")},
      {"BLOCK_EID_ELM elements",
       [&](auto n) { return outcome([&] { return KVXCommandSetting::make(makeTarget(1, count(n), 1), on); }); }, 62, 63,
       outOfRange("elements")},
      {"BLOCK_ELMS elements",
       [&](auto n) {
         return outcome([&] { return KVXBindDeviceElemenetToGorupMessage::make(count(n), device(1), *group); });
       },
       63, 64, outOfRange("elements")},
      {"trigger value", [&](auto n) { return triggerList(&KVXSmartTrigger::value, n); }, 63, 64, outOfRange("value")},
      {"trigger valueEXT", [&](auto n) { return triggerList(&KVXSmartTrigger::valueEXT, n); }, 63, 64,
       outOfRange("valueEXT")},
      {"trigger timeCFG", [&](auto n) { return triggerList(&KVXSmartTrigger::timeCFG, n); }, 63, 64,
       outOfRange("timeCFG")},
      {"trigger timeJob", [&](auto n) { return triggerList(&KVXSmartTrigger::timeJob, n); }, 63, 64,
       outOfRange("timeJob")},
      {"attributes of one element",
       [&](auto n) {
         // The attributes belong to one element of the device, so the length being tested is that
         // of this element's entry, not of the whole frame.
         KVXDevice d = device(1);
         d.elementInfos = {{"1", KVXDeviceElementInfo{}}};
         d.elementInfos->at("1").attrs = count(n);
         return joinOf(d);
       },
       61, 62, outOfRange("attrs")},
      {"values of one smart command entry", [&](auto n) { return commandOf(count(n)); }, 60, 61, outOfRange("cmd")},
      {"a smart command value",
       [&](auto v) {
         // A list of two is far below the length limit, so this tests the size of a value. Both
         // kinds of refusal report the same field, "cmd".
         return commandOf({1, v});
       },
       65535, 65536, outOfRange("cmd")},
      {"the music-service id", [&](auto n) { return link(text(n), std::nullopt, std::nullopt); }, 127, 128,
       outOfRange("id")},
      {"the music-service short text", [&](auto n) { return link("i", text(n), std::nullopt); }, 127, 128,
       outOfRange("text")},
      {"a mesh device key",
       [&](auto n) {
         // The element list is empty here, so the key's length is the only thing that can go
         // wrong.
         return outcome(
             [&] { return KVXBindDeviceElemenetToGorupMessage::make({}, withKey(device(1), hexText(n)), *group); });
       },
       127, 128, outOfRange("mDkey")},
      {"a joined device's uuid", [&](auto n) { return joinOf(makeDevice(hexText(n), std::nullopt)); }, 127, 128,
       outOfRange("uuid")},
      {"a synced id", [](auto n) { return outcome([&] {
                                     // The first id is valid and the second varies, so one bad id
                                     // is enough to refuse the whole message.
                                     return KVXSyncMessage::make({"00", hexText(n)});
                                   }); }, 127,
       128, outOfRange("ids")},
      // ---- two-byte lengths ----
      {"a certificate part", [&](auto n) { return certificate(1, 0, static_cast<std::size_t>(n)); }, 32767, 32768,
       outOfRange("data")},
      {"the music-service long text", [&](auto n) { return link("i", std::nullopt, text(n)); }, 32767, 32768,
       outOfRange("largeText")},
      {"an IR code header",
       [](auto n) { return outcome([&] { return KVXIrRemoteZipControlMessage::make(hexText(n), "00"); }); }, 32767,
       32768, outOfRange("irHeader")},
  };
  // The trace puts the row's name into a failure, and EXPECT lets the remaining rows run. Checking
  // both neighbours catches a limit that is off by one in either direction.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.build(row.lastAccepted), "built");
    EXPECT_EQ(row.build(row.firstRefused), row.reason);
  }
}

TEST_F(CommandRefusals, ValuesThatCannotBeSent) {
  const auto on = KVXValueOnOff::make(1);
  // The target is left empty throughout; the setting that builds further down shows that an empty
  // target is no reason for refusal there.
  auto control = [&](std::shared_ptr<KVXCmdValue> value, KVXProductCategoryType category) {
    return outcome([&] { return KVXCommandControl::make(KVXTargetCtl{}, value, 0, category); });
  };
  auto setting = [&](std::shared_ptr<KVXCmdValue> value) {
    return outcome([&] { return KVXCommandSetting::make(KVXTargetCtl{}, value); });
  };
  auto acProtocol = [](KVXIrProtocolType protocol) {
    return outcome(
        [&] { return KVIrRemoteAcProtocolCmdMessage::make(protocol, true, std::nullopt, std::nullopt, std::nullopt); });
  };
  using C = KVXProductCategoryType;
  // The value is a valid on/off, so the refusal comes from the category: these four have no device
  // type that a control frame can carry.
  for (C category : {C::OTHER, C::SENSOR_DEVICE, C::OTHER_DEVICE_CONTROL, C::IR_DEVICE_OLD}) {
    SCOPED_TRACE(dizodi::caseName(category));
    EXPECT_EQ(control(on, category), outOfRange("deviceType"));
  }
  // A value read from a reply holds its bare value bytes, not a block.
  EXPECT_EQ(control(KVXValueOnOff::fromValueBytes(bytes("00 01")), C::LIGHT), outOfRange("value"));
  EXPECT_EQ(setting(KVXValueOnOff::fromValueBytes(bytes("80 02 00 01 00"))), outOfRange("value"));
  // A missing value has to end in an ordinary refusal, and so does the next case, a value object
  // that was never filled.
  EXPECT_EQ(setting(nullptr), outOfRange("value"));
  EXPECT_EQ(setting(std::make_shared<KVXCmdValue>()), outOfRange("value"));
  // The counterpart to the refusals above: the same call with an acceptable value does build.
  EXPECT_EQ(setting(std::make_shared<KVXCmdValue>(KVXCommandType::ONOFF, bytes("80 00"))), "built");
  EXPECT_EQ(acProtocol(KVXIrProtocolType::UNKNOWN), outOfRange("acProtocol"));
  EXPECT_EQ(acProtocol(KVXIrProtocolType::OTHER), outOfRange("acProtocol"));

  // The join time stamp cannot go before 1970.
  dizodi::setWallClock([] { return dizodi::SystemTime{} - std::chrono::milliseconds{1}; });
  // The clock now stands one millisecond before the epoch, so the stamp would be negative. The
  // device is empty, yet the reason must name the time.
  EXPECT_EQ(outcome([&] { return KVXSynNewDeviceJoinMessage::make(KVXDevice{}, std::nullopt, std::nullopt, cache); }),
            outOfRange("time"));
}

TEST_F(CommandRefusals, SecretsStayOutOfTheLog) {
  // The capture starts before anything else, so lines written while the home is cached are checked
  // as well.
  LogCapture log;
  cacheTheHome();
  const std::string key = "5ec2e7d0e71ce6a9";
  const std::string credentials = "music-password-s3cr3t";
  KVXDevice device = withKey(makeDevice("0a0b", 5, kMeshPlugProduct), key);
  device.rootUuid = "hub1";
  const auto group = makeGroup("g2", 0x4002);
  std::vector<std::string> built;
  // Only the verdict is kept, in call order. Comparing the whole list later makes sure that each
  // message took the path meant for it, since building and refusing may log differently.
  auto note = [&](const auto& message) { built.push_back(message.ok() ? "built" : "refused"); };

  note(KVXSynDeviceRemoveMessage::make(device));
  note(KVXBindDeviceGroupMessage::make(device, *group, cache));
  note(KVXSynNewDeviceJoinMessage::make(device, std::nullopt, std::nullopt, cache));
  note(KVXBindDeviceElemenetToGorupMessage::make({1}, device, *group));
  note(KVXUnBoundDeviceFromGroupMemberMessage::make(device, *group));
  note(KVXSpotifyLinkingDeviceMessage::make(5, "account", credentials, std::nullopt));
  note(KVXSpotifyUnLinkDeviceMessage::make(5, "account", std::nullopt, credentials));
  // Refused: a key too long, a credential with an address out of range.
  note(KVXBindDeviceGroupMessage::make(withKey(device, key + std::string(256, '0')), *group, cache));
  // The call above is refused for its key: 16 + 256 hex digits are 136 bytes, over the limit of
  // 127. Here the credentials would fit, but 70000 is over the 16-bit address limit of 65535.
  note(KVXSpotifyLinkingDeviceMessage::make(70000, "account", credentials, std::nullopt));
  // Kept in a variable because its error text is checked too. The id holds the credentials plus
  // 127 more characters, so it is too long, and the refusal must name the field without quoting
  // its content.
  const auto refused =
      KVXSpotifyUnLinkDeviceMessage::make(5, "account", credentials + std::string(127, 'x'), credentials);
  note(refused);

  EXPECT_EQ(built, (std::vector<std::string>{"built", "built", "built", "built", "built", "built", "built", "refused",
                                             "refused", "refused"}));
  // An ASSERT, because the next line reads the error, which exists only if the build was refused.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().description().find(credentials), std::string::npos);
  // The key is searched for in two forms: as the plain hex text, and as its first three bytes in
  // the spaced upper-case style of a hex dump, which would give it away if a whole frame were
  // logged. The credentials are searched for as text.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find(key), std::string::npos) << line;
    EXPECT_EQ(line.find("5E C2 E7"), std::string::npos) << line;
    EXPECT_EQ(line.find(credentials), std::string::npos) << line;
  }
}

}  // namespace

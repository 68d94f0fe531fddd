// Fuzz target for the hub frame codec: every received byte is untrusted, so the
// frame reader, the block reader, the element-state builder, every value
// parser, the log-entry decoder and every reply class must take any input
// without reading outside it. Also checks that blocks and headers the writer
// makes read back the same, and that every command frame built from
// fuzz-derived records is either refused with a reason or reads back to its
// own header and blocks.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <date/tz.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dizodi/core/clock.h"
#include "dizodi/platform/log.h"
#include "dizodi/frames/command_values.h"
#include "dizodi/frames/device_element_state.h"
#include "dizodi/frames/device_info_messages.h"
#include "dizodi/frames/device_state.h"
#include "dizodi/frames/iot_message.h"
#include "dizodi/frames/msg_bytes.h"
#include "dizodi/frames/record_lookup.h"
#include "dizodi/frames/spotify_linking_response.h"
#include "dizodi/frames/state_values.h"
#include "dizodi/records/device/device_log.h"
#include "dizodi/records/device/product_catalogue.h"
#include "dizodi/records/ir/ir_raw_archive.h"
#include "dizodi/records/ir/raw_ir_analysis.h"
#include "dizodi/messages/device_log_response.h"
#include "dizodi/messages/device_messages.h"
#include "dizodi/messages/device_setting_response.h"
#include "dizodi/messages/firmware_messages.h"
#include "dizodi/messages/ir_messages.h"
#include "dizodi/messages/ir_remote_messages.h"
#include "dizodi/messages/join_messages.h"
#include "dizodi/messages/smart_messages.h"

namespace {

using Bytes = std::span<const std::uint8_t>;

// Aborts rather than using assert, so a broken rule still stops the run in a build with NDEBUG.
// The fuzzer reports the abort together with the input that caused it.
void check(bool ok) {
  if (!ok) std::abort();
}

// Walks the blocks as a state report does: each element block with the value
// blocks that follow it.
void readElementStates(const std::vector<KVXBlockData>& blocks) {
  // The states below are built from views into the caller's vector, so the blocks must outlive
  // this walk. Nothing here copies them.
  const std::span<const KVXBlockData> all(blocks);
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Value blocks before the first element block have no owner and are passed over. Those after
    // an element are skipped here too, since the pass for their element has already handed them
    // on.
    if (all[i].type != KVXBlockDataType::BLOCK_EID_ELM) continue;
    std::size_t end = i + 1;
    while (end < all.size() && all[end].type != KVXBlockDataType::BLOCK_EID_ELM) ++end;
    // With blocks E V V E the first pass has i = 0 and end = 3, giving the two values at 1 and 2.
    // The last E has i = 3 and end = 4, so it gets an empty span, which is a valid case: an
    // element without values.
    const KVXDeviceElementState state(all[i], all.subspan(i + 1, end - i - 1));
    for (const auto& v : state.commandValues) check(v != nullptr);
  }
}

// Gives each parser the same whole input, however short or empty. The results are dropped because
// the reads themselves are under test: a sanitizer build stops on one that goes past the span.
void readValues(Bytes data) {
  (void)KVXValueOnOff::fromValueBytes(data);
  (void)KVXValueOpenClose::fromValueBytes(data);
  (void)KVXValueLockUnlock::fromValueBytes(data);
  (void)KVXAcModeSet::fromValueBytes(data);
  (void)KVXAcFanSet::fromValueBytes(data);
  (void)KVXAcTempSet::fromValueBytes(data);
  (void)KVXValueBrightnessKelvin::fromBrightnessKelvinBytes(data);
  (void)KVXValueBrightnessKelvin::fromBrightnessBytes(data);
  (void)KVXValueBrightnessKelvin::fromKelvinBytes(data);
  (void)KVXValueBrightness::fromValueBytes(data);
  (void)KVXValueKelvin::fromValueBytes(data);
  (void)KVXValueEventLux::fromValueBytes(data);
  (void)KVXStateSmokeEvent::fromValueBytes(data);
  (void)KVXValueBattery::fromValueBytes(data);
  (void)KVXValueTempHum::fromTempAndHumBytes(data);
  (void)KVXValueTempHum::fromTemperatureBytes(data);
  (void)KVXValueTempHum::fromHumidityBytes(data);
  (void)KVXValueEventMotion::fromValueBytes(data);
  (void)KVXStatePresenceSingleZone::fromValueBytes(data);
  (void)KVXStatePresenceMultilZone::fromValueBytes(data);
  (void)KVXSettingPresenceZoneSensitive::fromValueBytes(data);
  (void)KVXDeviceTouchSetting::fromValueBytes(data);
  (void)KVXDeviceSettingLockButton::fromValueBytes(data);
  // Treats the input as a two-byte command code, high byte first, followed by its value, so 01 02
  // 07 is code 0x0102 with the value 07. Exactly two bytes leave an empty value, which makeValue
  // must also take.
  if (data.size() >= 2) {
    const auto type = dizodi::detail::commandTypeOfCode(static_cast<std::uint16_t>(data[0] << 8 | data[1]));
    // A code without a matching command type falls back to NONE, and makeValue must still return
    // an object. readElementStates relies on the same rule when it checks that no value is null.
    check(KVXDeviceElementState::makeValue(type.value_or(KVXCommandType::NONE), data.subspan(2)) != nullptr);
  }
}

// Splits the input into a year, a day and a type code of two bytes each, high byte first, then at
// most six bytes of log entry. Less than the six leading bytes cannot fill the arguments, so such
// input is skipped.
void readLogEntry(Bytes data) {
  if (data.size() < 6) return;
  // The cast to a signed 16-bit number keeps negative years and days in play: FF FF becomes -1,
  // not 65535.
  const std::int64_t year = static_cast<std::int16_t>(data[0] << 8 | data[1]);
  const std::int64_t day = static_cast<std::int16_t>(data[2] << 8 | data[3]);
  const auto type = dizodi::detail::commandTypeOfCode(static_cast<std::uint16_t>(data[4] << 8 | data[5]));
  // The length is capped by what is left, so 9 input bytes give an entry of 3 bytes and 6 give an
  // empty one. An unknown type code is passed on as an empty optional.
  const KVXLog log = KVXLog::fromLogBytes(data.subspan(6, std::min<std::size_t>(6, data.size() - 6)), year, day, type);
  // Eight input bytes mean at least two bytes of log entry. From there on a date must come out,
  // whatever the year, day and type are.
  check(data.size() < 8 || log.logDateTime.has_value());
}

// A block the writer makes reads back as the same type and data, for every
// type whose length field is as wide on reading as on writing.
void blockRoundTrip(Bytes data) {
  // The first byte picks the block type and is not part of the payload, so an input of one byte
  // tests an empty block.
  if (data.empty()) return;
  const auto& cases = dizodi::allCases<KVXBlockDataType>();
  // The modulo maps any byte onto a listed case, so no input is wasted on an invalid type.
  const auto type = cases[data[0] % cases.size()].value;
  const Bytes payload = data.subspan(1);
  const auto block = KVXMsgBytes::makeBlock(type, payload);
  // The writer must refuse exactly the payloads over the type's limit. Both directions count: a
  // refusal below the limit fails here just as an accepted oversized block does.
  check(block.has_value() == (payload.size() <= dizodi::detail::maxWrittenBlockData(type)));
  if (!block ||
      dizodi::detail::writesTwoByteLength(type) != dizodi::detail::readsTwoByteLength(dizodi::rawValue(type))) {
    return;
  }
  // The reader must consume the whole block. A leftover in rest would mean that writer and reader
  // disagree on the length, and the next block in a real frame would start at the wrong byte.
  const auto [read, rest] = KVXIotMessage::parseBlock(*block);
  check(read && read->type == type && read->dataBytes && rest.empty());
  check(std::equal(read->dataBytes->begin(), read->dataBytes->end(), payload.begin(), payload.end()));
}

// Builds a header whose type, section, command data and transaction id come from the input, then
// reads it back. The type and section are picked by modulo, so buildHeader has no reason to refuse
// and must return a value.
void headerRoundTrip(Bytes data) {
  if (data.size() < 8) return;
  const auto& types = dizodi::allCases<KVXIotMessageCmdType>();
  const auto& sections = dizodi::allCases<KVXIotMessageSectionCmd>();
  const auto cmdType = types[data[0] % types.size()].value;
  const auto section = sections[data[1] % sections.size()].value;
  const auto header = KVXMsgBytes::buildHeader(cmdType, section, data[2], {data[3], data[4]}, {data[5], data[6]},
                                               KVXIotMessageSenderFrom::IOS);
  check(header.has_value());
  const KVXIotMessage m(*header);
  check(m.cmdType == cmdType && m.cmdSection == section);
  // The later fields are compared only when the section byte was resolved. Otherwise the reader
  // stops early and leaves them unset.
  if (m.cmdSectionExtra) {
    // A bare header has no blocks, so the list must be present but empty. The four sender bytes
    // come from the id that LLVMFuzzerInitialize sets, which has eight hex digits.
    check(m.senderId && m.senderId->size() == 4 && m.blockDatas && m.blockDatas->empty());
    check(m.tId == dizodi::detail::TransactionId{data[5], data[6]});
  }
}

// ---- received messages ----

// The cached records the builders and parsers read, answered as the data
// cache does (first match in list order).
class FuzzRecords final : public dizodi::detail::RecordLookup {
 public:
  std::vector<KVXDevice> devices;
  std::vector<std::shared_ptr<KVXGroup>> groups;
  // Left empty, it makes the look-up by selected location find nothing. lookup() sets it, while
  // buildCommandFrames does not.
  std::optional<std::string> selectedLocation;

  std::optional<KVXDevice> deviceWithUuid(const std::optional<std::string>& uuid) const override {
    // Two empty optionals compare equal, so asking with no uuid finds the first device that has
    // none, rather than nothing.
    return first([&](const KVXDevice& d) { return d.uuid == uuid; });
  }
  std::optional<KVXDevice> deviceWithEid(std::int64_t eid) const override {
    // A device without an eid cannot match, because an empty optional never equals a number.
    return first([&](const KVXDevice& d) { return d.eid == eid; });
  }
  std::optional<dizodi::detail::CachedDeviceIds> deviceIdsWithEid(std::int64_t eid) const override {
    return idsOf(deviceWithEid(eid));
  }
  std::optional<dizodi::detail::CachedDeviceIds> deviceIdsWithEidInSelectedLocation(std::int64_t eid) const override {
    // Without this return the comparison below would run against an empty location instead of
    // giving a plain miss.
    if (!selectedLocation) return std::nullopt;
    return idsOf(first([&](const KVXDevice& d) { return d.eid == eid && d.locationID == selectedLocation; }));
  }
  std::shared_ptr<KVXGroup> groupWithUuid(const std::optional<std::string>& uuid) const override {
    // Returns the stored pointer, so the caller shares the group object with this list. The
    // devices above are returned as copies.
    for (const auto& g : groups) {
      if (g->uuid == uuid) return g;
    }
    return nullptr;
  }

 private:
  // Passes a miss through unchanged. A device that is found still gives a result when it lacks a
  // uuid or mac, so callers can tell "no such device" from "device without ids".
  static std::optional<dizodi::detail::CachedDeviceIds> idsOf(const std::optional<KVXDevice>& d) {
    if (!d) return std::nullopt;
    return dizodi::detail::CachedDeviceIds{d->uuid, d->mac};
  }
  template <class P>
  std::optional<KVXDevice> first(P&& match) const {
    // List order decides between duplicates: the earliest match wins, which makes the order in
    // which lookup() adds its devices part of the test.
    for (const auto& d : devices) {
      if (match(d)) return d;
    }
    return std::nullopt;
  }
};

// Cached devices for the parsers: eids 0 to 15, a few of them twice, some
// without uuid, half of them in the selected location.
const FuzzRecords& lookup() {
  // Built on the first call and constant afterwards, so one input meets the same records in every
  // run and a failure can be repeated.
  static const FuzzRecords records = [] {
    FuzzRecords r;
    r.selectedLocation = "home";
    for (std::int64_t eid = 0; eid < 16; ++eid) {
      // Multiples of 3 are added twice: eids 0, 3, 6, 9, 12 and 15, which makes 22 devices in all.
      for (int copy = 0; copy < (eid % 3 == 0 ? 2 : 1); ++copy) {
        KVXDevice d;
        d.eid = eid;
        // Eids 4, 9 and 14 get no uuid. The copy number in the text shows which of two duplicates
        // a look-up returned.
        if (eid % 5 != 4) d.uuid = "device-" + std::to_string(eid) + "-" + std::to_string(copy);
        // Only even eids get a mac, always of 12 hex digits. The last digit wraps at ten, so eids
        // 0 and 10 share one mac.
        if (eid % 2 == 0) d.mac = "a1b2c3d4e5f" + std::to_string(eid % 10);
        // Duplicates fall in different locations. For eid 3, copy 0 is "away" and copy 1 is
        // "home", so a plain look-up finds device-3-0 while the one limited to the selected
        // location finds device-3-1.
        d.locationID = (eid + copy) % 2 == 0 ? "home" : "away";
        r.devices.push_back(d);
      }
    }
    return r;
  }();
  return records;
}

// A state report keeps one device's elements: the hinted one, or the first.
void readStateReports(Bytes input) {
  // Without a hint the report must settle on one eid by itself. A state may lack an eid, but it
  // may not carry a different one.
  const KVXDeviceState report(input, std::nullopt, std::nullopt, &lookup());
  if (!report.stateValues.empty() && report.deviceEID) {
    for (const auto& s : report.stateValues) check(!s.eid || s.eid == report.deviceEID);
  }
  // The given ids must win over the records, which know eid 5 as "device-5-0". Each state that is
  // kept must carry the hinted eid, and here a missing one is not accepted.
  const KVXDeviceState hinted(input, std::string("given"), 5, &lookup());
  check(hinted.deviceUUID == "given" && hinted.deviceEID == 5);
  for (const auto& s : hinted.stateValues) check(s.eid == 5);
  for (const auto& s : report.stateValues) (void)s.deviceUUID(&lookup());
}

// Every reply class on the same bytes; none may read outside them.
void readReplies(Bytes input) {
  const KVXDeviceSettingResponse settings(input, &lookup());
  // A setting whose type was not recognised must not carry a value, since nothing would say how to
  // read it.
  for (const auto& s : settings.settings) check(s.settingType.has_value() || !s.settingValue);

  const KVXDeviceLogResponse log(input);
  // Parts must come out in descending order, with a missing number counted as 0: 3, 2, 2, none
  // passes, and 1, 2 fails. Starting at 1 lets an empty list or a single part through.
  for (std::size_t i = 1; i < log.deviceLogParts.size(); ++i) {
    check(log.deviceLogParts[i - 1].currentPart.value_or(0) >= log.deviceLogParts[i].currentPart.value_or(0));
  }

  (void)KVXOtaProgressInfoResponse(input);
  (void)KVXDeviceFirmwareVersionResponse(input);
  (void)KVXSmartTriggerModeMessage(input);
  (void)KVXIrRemoteMessage(input);
  (void)KVXIrProtocolDetectedInfoMessage(input);
  const KVXIrFanRemoteInfoMessage learned(input);
  // The hex text and the bytes are two forms of one learned code, so either both are present or
  // neither is.
  check(learned.irCmdHex.has_value() == learned.irCmdBytes.has_value());
  (void)KVXSpotifyLinkingDeviceResponse(input);
}

// The raw path of a learned fan remote: the hub's learned bytes as
// durations, analysed and archived as two captures (the whole code and its
// second half, so that shared segments are searched). Each entry is hex text.
void archiveLearnedCode(const Bytes& input) {
  const KVXIrFanRemoteInfoMessage learned(input);
  // The size cap also backs the check below: 1024 bytes hold 512 durations of 16 bits. Raising it
  // slows each run and weakens the ground for expecting that the archive always fits.
  if (!learned.irCmdBytes || learned.irCmdBytes->size() > 1024) return;  // the analysis is quadratic
  auto durations = dizodi::ir::durationsOf(*learned.irCmdBytes);
  if (!durations) return;
  // For an odd count the second half is the longer one: of 5 durations the first 2 are skipped and
  // 3 are kept. An empty list gives an empty half.
  const std::vector<std::int64_t> half(durations->begin() + static_cast<std::ptrdiff_t>(durations->size() / 2),
                                       durations->end());
  auto archive = dizodi::ir::archiveLearnedCaptures({{1, *durations}, {2, half}});
  check(archive.has_value());  // 16-bit durations, at most 512 of them: always fits
  // Three entries are expected: one for each of the captures 1 and 2, and one under the shared
  // key, present even when the two have nothing in common.
  check(archive->size() == 3 && archive->count(IrRawArchiveUtils::kSharedKey) == 1);
  for (const auto& [key, text] : *archive) {
    check(text.size() % 2 == 0 && IrRawArchiveUtils::hexStringToBytes(text).has_value());
  }
}

}  // namespace

// ---- command frames built from fuzz-derived records ----
namespace {

// Numbers near every field's limits, or any.
std::int64_t fuzzNumber(FuzzedDataProvider& in) {
  // Most values sit on or beside the limits of one-, two- and four-byte fields, such as 255 and
  // 256. The 64-bit extremes at the end catch arithmetic that overflows before a range check is
  // made.
  static constexpr std::int64_t kEdges[] = {-32769,
                                            -32768,
                                            -1,
                                            0,
                                            1,
                                            5,
                                            60,
                                            61,
                                            62,
                                            63,
                                            64,
                                            127,
                                            128,
                                            255,
                                            256,
                                            999,
                                            1000,
                                            32767,
                                            32768,
                                            65535,
                                            65536,
                                            255999,
                                            256000,
                                            4294967295LL,
                                            4294967296LL,
                                            std::numeric_limits<std::int64_t>::min(),
                                            std::numeric_limits<std::int64_t>::max()};
  // A plain 64-bit draw would almost never land on a limit or in a small valid range, so those two
  // get a branch each. Once the input is used up the provider returns the lowest choice, so this
  // yields the first edge, -32769.
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      return in.PickValueInArray(kEdges);
    case 1:
      return in.ConsumeIntegralInRange<std::int64_t>(0, 300);
    default:
      return in.ConsumeIntegral<std::int64_t>();
  }
}

// One bool decides on absence. When the input has run out the bool is false, so the value is
// present.
std::optional<std::int64_t> fuzzMaybeNumber(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return std::nullopt;
  return fuzzNumber(in);
}

std::vector<std::int64_t> fuzzNumbers(FuzzedDataProvider& in) {
  std::vector<std::int64_t> out(in.ConsumeIntegralInRange<std::size_t>(0, 70));
  // Half of the choices stay within 16 bits, so that a long list has a fair chance of being
  // accepted as a whole. A single number out of range could otherwise get each list refused.
  for (auto& v : out) v = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int64_t>(0, 65535) : fuzzNumber(in);
  return out;
}

std::optional<std::vector<std::int64_t>> fuzzMaybeNumbers(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return std::nullopt;
  return fuzzNumbers(in);
}

// A text: fuzz bytes, or a long run of one character (up to past the two-byte
// block limit), or hex digits of some length.
std::string fuzzText(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      return in.ConsumeRandomLengthString(300);
    case 1:
      // A few input bytes give a text of up to 33000 characters, a size that raw fuzz bytes would
      // rarely reach. A run of 'a' can be read as hex digits when its length is even, while '/' is
      // never a hex digit.
      return std::string(in.ConsumeIntegralInRange<std::size_t>(0, 33000), in.ConsumeBool() ? 'a' : '/');
    default:
      // Doubling keeps the number of digits even, so the text always decodes as hex, to between 0
      // and 130 bytes.
      return std::string(2 * in.ConsumeIntegralInRange<std::size_t>(0, 130), 'a');
  }
}

std::optional<std::string> fuzzMaybeText(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return std::nullopt;
  return fuzzText(in);
}

// Ids that name one another, so the look-ups find something.
std::optional<std::string> fuzzId(FuzzedDataProvider& in) {
  // Devices, groups, triggers and commands draw from this short list, so that one record often
  // names another. With free text alone the look-ups in the cache would nearly always miss.
  static constexpr const char* kIds[] = {"0a0b", "hub", "g1", "01020304"};
  if (in.ConsumeBool()) return std::nullopt;
  return in.ConsumeBool() ? std::string(in.PickValueInArray(kIds)) : fuzzText(in);
}

KVXDevice fuzzDevice(FuzzedDataProvider& in) {
  // The first four ids must match those loaded in initCommandFrames, or these devices lose their
  // product type. "NONE" is not in that catalogue and stands for an unknown product.
  static constexpr const char* kProducts[] = {"MESHPLUG0000", "MESHBULB0000", "MESHSMOKE000", "ZBPLUG000000", "NONE"};
  KVXDevice d;
  d.uuid = fuzzId(in);
  d.eid = fuzzMaybeNumber(in);
  d.rootUuid = fuzzId(in);
  d.groupID = fuzzId(in);
  d.productID = std::string(in.PickValueInArray(kProducts));
  d.mac = fuzzMaybeText(in);
  d.nwkAddr = fuzzMaybeText(in);
  d.protocolCTL = fuzzMaybeNumber(in);
  // Gives three states: no extra info, extra info without a key, and extra info with one.
  if (in.ConsumeBool()) {
    d.extraInfo = KVXDeviceExtraInfo{};
    d.extraInfo->mDkey = fuzzMaybeText(in);
  }
  if (in.ConsumeBool()) {
    d.elementInfos.emplace();
    // The map can end up with fewer than n entries, because a repeated key overwrites the earlier
    // one. An empty map is also possible and differs from an absent one.
    for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 3); n > 0; --n) {
      KVXDeviceElementInfo info;
      info.attrs = fuzzMaybeNumbers(in);
      info.deviceType = fuzzMaybeNumber(in);
      (*d.elementInfos)[in.ConsumeRandomLengthString(8)] = info;
    }
  }
  return d;
}

std::shared_ptr<KVXGroup> fuzzGroup(FuzzedDataProvider& in) {
  // Only the two drawn arguments vary. The rest stay empty, and the group has no member devices of
  // its own.
  return std::make_shared<KVXGroup>(std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt, fuzzMaybeNumber(in),
                                    std::nullopt, std::nullopt, fuzzId(in), std::vector<KVXDevice>{});
}

KVXSmart fuzzSmart(FuzzedDataProvider& in) {
  KVXSmart s;
  s.smid = fuzzMaybeNumber(in);
  s.type = fuzzMaybeNumber(in);
  s.subType = fuzzMaybeNumber(in);
  return s;
}

// Each field is drawn on its own, so combinations that do not belong together are common. The
// message classes must refuse those with a reason or still write a readable frame.
KVXSmartTrigger fuzzTrigger(FuzzedDataProvider& in) {
  KVXSmartTrigger t;
  t.type = fuzzMaybeNumber(in);
  t.mix = fuzzMaybeNumber(in);
  t.devID = fuzzId(in);
  t.elm = fuzzMaybeNumber(in);
  t.condition = fuzzMaybeNumber(in);
  t.cfm = fuzzMaybeNumber(in);
  t.elmEXT = fuzzMaybeNumber(in);
  t.conditionEXT = fuzzMaybeNumber(in);
  t.value = fuzzMaybeNumbers(in);
  t.valueEXT = fuzzMaybeNumbers(in);
  t.timeCFG = fuzzMaybeNumbers(in);
  t.timeJob = fuzzMaybeNumbers(in);
  return t;
}

KVXSmartCmd fuzzSmartCmd(FuzzedDataProvider& in) {
  KVXSmartCmd c;
  c.targetID = fuzzId(in);
  c.filter = fuzzMaybeNumber(in);
  // The command map is always present here but may stay empty, so the builders also meet a target
  // without commands.
  c.cmds.emplace();
  for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 3); n > 0; --n) {
    KVXSmartCmdValue v;
    v.cmd = fuzzMaybeNumbers(in);
    v.delay = fuzzMaybeNumber(in);
    v.reversing = fuzzMaybeNumber(in);
    (*c.cmds)[in.ConsumeRandomLengthString(8)] = v;
  }
  return c;
}

KVXTargetCtl fuzzTarget(FuzzedDataProvider& in) {
  KVXTargetCtl t;
  t.eid = fuzzNumber(in);
  t.protocol = fuzzNumber(in);
  t.elements = fuzzNumbers(in);
  return t;
}

std::shared_ptr<KVXCmdValue> fuzzValue(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return KVXValueOnOff::make(fuzzNumber(in));
    case 1:
      return KVXValueBrightnessKelvin::make(fuzzNumber(in), fuzzNumber(in));
    case 2:
      // The input may hold fewer bytes than asked for, in which case the parser gets what is left.
      return KVXValueOnOff::fromValueBytes(in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<int>(0, 8)));
    default:
      // Puts raw bytes under the ONOFF type without going through its parser, so the builders meet
      // values of up to 140 bytes that the parser might not have produced.
      return std::make_shared<KVXCmdValue>(KVXCommandType::ONOFF,
                                           in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<int>(0, 140)));
  }
}

template <class E>
E fuzzCase(FuzzedDataProvider& in) {
  // Needs an enum with at least one listed case, since for an empty list size() - 1 would wrap
  // around to a huge index.
  const auto& cases = dizodi::allCases<E>();
  return cases[in.ConsumeIntegralInRange<std::size_t>(0, cases.size() - 1)].value;
}

// One written block: its type and data, as the writer laid them out.
struct WrittenBlock {
  // Owns a copy of the data, so it stays valid after the walk has moved on through the frame.
  KVXBlockDataType type;
  std::vector<std::uint8_t> data;
};

// Walks the blocks after the header by the writer's own length rules; the
// frame must be exactly its blocks.
std::vector<WrittenBlock> writtenBlocks(Bytes tail) {
  // Parses independently of KVXIotMessage, which gives checkReadsBack a second opinion: a mistake
  // shared by the writer and the reader would not show if the reader were the only judge.
  std::vector<WrittenBlock> out;
  while (!tail.empty()) {
    const auto type = dizodi::detail::caseOfByte<KVXBlockDataType>(tail[0]);
    check(type.has_value());
    const std::size_t width = dizodi::detail::writesTwoByteLength(*type) ? 2 : 1;
    // Must come before the length is read, since a type byte at the very end would otherwise lead
    // to a read past the frame.
    check(tail.size() >= 1 + width);
    // Two length bytes are high byte first: 01 2C is 300. The sum cannot overflow because it is
    // done in size_t.
    const std::size_t length = width == 2 ? (std::size_t{tail[1]} << 8 | tail[2]) : tail[1];
    check(length <= dizodi::detail::maxWrittenBlockData(*type) && tail.size() >= 1 + width + length);
    const Bytes data = tail.subspan(1 + width, length);
    out.push_back({*type, {data.begin(), data.end()}});
    // Each pass drops at least two bytes, the type and a length, so the loop ends. Stray bytes
    // after the last block are taken for another block and normally fail one of the checks.
    tail = tail.subspan(1 + width + length);
  }
  return out;
}

// A built frame reads back through the frame reader to its own header and, in
// order, the blocks it was written with.
void checkReadsBack(const KVXMsgBytes& message) {
  const Bytes frame(message.payloadData);
  // The header takes 15 bytes and the blocks start right after it. A frame of exactly 15 has no
  // blocks and is valid.
  check(frame.size() >= 15);
  const KVXIotMessage read(frame);
  // Compared with the raw frame byte, because the message type that was asked for is not known at
  // this point.
  check(read.cmdType && dizodi::rawValue(*read.cmdType) == frame[0]);
  check(read.cmdSection && dizodi::rawValue(*read.cmdSection) == frame[1]);
  if (read.cmdSectionExtra) {  // sections whose table lacks the byte stop the reader here
    check(read.cmdData == std::array<std::uint8_t, 2>{frame[3], frame[4]});
    check(read.TCP_UDP_Port == std::array<std::uint8_t, 2>{0, 0});
    check(read.tId == message.tId && read.senderFrom == KVXIotMessageSenderFrom::IOS);
    // These bytes are the sender id "6553f100" set in LLVMFuzzerInitialize. The two must be
    // changed together.
    check(read.senderId == std::vector<std::uint8_t>{0x65, 0x53, 0xf1, 0x00});
  }
  // Runs before the early return below, so frames with IR code blocks still get their layout
  // checked even though the reader cannot be compared on them.
  const auto written = writtenBlocks(frame.subspan(15));
  // The IR code blocks are written with two length bytes and read with one.
  if (std::ranges::any_of(written, [](const WrittenBlock& b) {
        return dizodi::detail::writesTwoByteLength(b.type) !=
               dizodi::detail::readsTwoByteLength(dizodi::rawValue(b.type));
      })) {
    return;
  }
  const auto blocks = KVXIotMessage::parseBlockDatas(frame.subspan(15));
  // The counts must agree before the loop, which indexes both lists with the same i.
  check(blocks.size() == written.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    check(blocks[i].type == written[i].type && blocks[i].dataBytes && *blocks[i].dataBytes == written[i].data);
  }
}

template <class Message>
void checkBuilt(const dizodi::detail::Result<Message>& message) {
  // A refusal is a valid outcome, since many of the drawn records make no sense, but it has to
  // carry a description.
  if (!message.ok()) {
    check(!message.error().description().empty());
    return;
  }
  checkReadsBack(message.value());
}

// Builds one command message, chosen and filled from the input.
void buildOneCommand(FuzzedDataProvider& in, const FuzzRecords& cache) {
  // The upper bound counts the default branch as number 27. A new case needs a higher bound as
  // well, or it takes the place of the default or is never drawn.
  switch (in.ConsumeIntegralInRange<int>(0, 27)) {
    case 0:
      return checkBuilt(KVXSynDeviceRemoveMessage::make(fuzzDevice(in)));
    case 1:
      return checkBuilt(KVXGetDeviceSettingMessage::make(fuzzDevice(in)));
    // The list may be empty, which tests a state request without devices.
    case 2: {
      std::vector<KVXDevice> devices(in.ConsumeIntegralInRange<std::size_t>(0, 4));
      for (auto& d : devices) d = fuzzDevice(in);
      return checkBuilt(KVXGetDeviceStateMessage::make(devices, in.ConsumeBool()));
    }
    case 3:
      return checkBuilt(KVXBindDeviceGroupMessage::make(fuzzDevice(in), *fuzzGroup(in), cache));
    case 4:
      return checkBuilt(KVXCommandSetting::make(fuzzTarget(in), fuzzValue(in)));
    case 5: {
      // Drawing into named locals fixes which input bytes fill which argument. C++ leaves the
      // order in which function arguments are evaluated open, so draws made inside the call could
      // differ between compilers and a saved input would change its meaning.
      auto target = fuzzTarget(in);
      auto value = fuzzValue(in);
      const auto delay = fuzzNumber(in);
      return checkBuilt(KVXCommandControl::make(target, value, delay, fuzzCase<KVXProductCategoryType>(in)));
    }
    case 6: {
      const auto device = fuzzDevice(in);
      const auto type = fuzzCase<KVXCommandType>(in);
      // The range includes 1 << 32, one second more than an unsigned 32-bit time can hold.
      const auto at =
          dizodi::SystemTime{} + std::chrono::seconds{in.ConsumeIntegralInRange<std::int64_t>(0, 1LL << 32)};
      return checkBuilt(KVXGetDeviceLogMessage::make(device, type, at));
    }
    case 7:
      return checkBuilt(KVXGetMeshNextAddressMessage::make());
    case 8:
      return checkBuilt(KVXGetZigbeeStatusMessage::make());
    case 9: {
      const bool start = in.ConsumeBool();
      const auto type = in.ConsumeBool() ? std::optional(fuzzCase<KVXProductType>(in)) : std::nullopt;
      const auto timeout = fuzzNumber(in);
      return checkBuilt(KVXSetZigbeePairingModeMessage::make(start, type, timeout, fuzzMaybeNumber(in)));
    }
    case 10:
      return checkBuilt(KVXGetIRAvailableInfoMessage::make());
    case 11: {
      const auto device = fuzzDevice(in);
      const auto manufacturer = in.ConsumeBool() ? std::optional(fuzzCase<KVXManufacturer>(in)) : std::nullopt;
      return checkBuilt(KVXSynNewDeviceJoinMessage::make(device, manufacturer, fuzzMaybeNumber(in), cache));
    }
    case 12: {
      std::vector<std::string> ids(in.ConsumeIntegralInRange<std::size_t>(0, 4));
      for (auto& id : ids) id = fuzzText(in);
      return checkBuilt(KVXSyncMessage::make(ids));
    }
    case 13: {
      const auto elements = fuzzNumbers(in);
      const auto device = fuzzDevice(in);
      return checkBuilt(KVXBindDeviceElemenetToGorupMessage::make(elements, device, *fuzzGroup(in)));
    }
    case 14: {
      const auto device = fuzzDevice(in);
      return checkBuilt(KVXUnBoundDeviceFromGroupMemberMessage::make(device, *fuzzGroup(in)));
    }
    case 15:
      return checkBuilt(KVXSetIRLearningModeMessage::make(in.ConsumeBool()));
    case 16: {
      const auto header = fuzzText(in);
      return checkBuilt(KVXIrRemoteZipControlMessage::make(header, fuzzText(in)));
    }
    case 17: {
      const auto protocol = fuzzCase<KVXIrProtocolType>(in);
      // The first bool decides whether a power state is given at all and the second which one, so
      // absent, off and on are all tried.
      const auto power = in.ConsumeBool() ? std::optional(in.ConsumeBool()) : std::nullopt;
      const auto mode = in.ConsumeBool() ? std::optional(fuzzCase<KVXIrAcModeType>(in)) : std::nullopt;
      const auto temperature = fuzzMaybeNumber(in);
      const auto fan = in.ConsumeBool() ? std::optional(fuzzCase<KVXIrAcFanType>(in)) : std::nullopt;
      return checkBuilt(KVIrRemoteAcProtocolCmdMessage::make(protocol, power, mode, temperature, fan));
    }
    case 18:
      return checkBuilt(KVXSmartRemoveAnnounceMessage::make(fuzzSmart(in)));
    case 19: {
      const auto cmd = fuzzSmartCmd(in);
      return checkBuilt(KVXUnBoundSmartCmdMessage::make(cmd, fuzzSmart(in), cache));
    }
    case 20: {
      const auto trigger = fuzzTrigger(in);
      // The second trigger is optional, so both the single and the paired form are built.
      const auto other = in.ConsumeBool() ? std::optional(fuzzTrigger(in)) : std::nullopt;
      return checkBuilt(KVXBindSmartTriggerMessage::make(trigger, other, fuzzSmart(in), cache));
    }
    case 21: {
      const auto trigger = fuzzTrigger(in);
      return checkBuilt(KVXUnBoundSmartTriggerMessage::make(trigger, fuzzSmart(in), cache));
    }
    case 22: {
      const auto cmd = fuzzSmartCmd(in);
      return checkBuilt(KVXBindSmartCmdMessage::make(cmd, fuzzSmart(in), cache));
    }
    case 23:
      return checkBuilt(KVXActiveSmartMessage::make(fuzzSmart(in)));
    case 24:
      return checkBuilt(KVXGetSmartTriggerModeMessage::make(fuzzSmart(in)));
    case 25: {
      const auto smart = fuzzSmart(in);
      const bool enable = in.ConsumeBool();
      return checkBuilt(KVXSetSmartTriggerModeMessage::make(smart, enable, fuzzMaybeNumber(in)));
    }
    case 26: {
      dizodi::HostSettings hosts;
      hosts.deviceAPI = in.ConsumeBool() ? "https://device.example.com" : fuzzText(in);
      hosts.otaHostProduction = in.ConsumeBool() ? "" : fuzzText(in);
      hosts.otaHostStaging = in.ConsumeBool() ? "" : fuzzText(in);
      const auto env = in.ConsumeBool() ? KVXNetworkEnvironment::production : KVXNetworkEnvironment::development;
      const auto product = fuzzText(in);
      const auto eid = fuzzNumber(in);
      return checkBuilt(KVXSettingOTAInfoMessage::make(product, eid, fuzzMaybeText(in), hosts, env));
    }
    default: {
      const auto eid = fuzzNumber(in);
      const auto id = fuzzText(in);
      const auto text = fuzzMaybeText(in);
      const auto large = fuzzMaybeText(in);
      // Link and unlink get the same four fields, so that one draw tests both. These two calls do
      // not return, and the certificate message below is built from what remains of the input.
      checkBuilt(KVXSpotifyLinkingDeviceMessage::make(eid, id, text, large));
      checkBuilt(KVXSpotifyUnLinkDeviceMessage::make(eid, id, text, large));
      const auto type = in.ConsumeBool() ? KVXCertificateType::https : KVXCertificateType::mqtts;
      const auto count = fuzzNumber(in);
      const auto index = fuzzNumber(in);
      // Count, index and size are drawn independently, so an index beyond the count is possible.
      // The fixed fill byte allows parts of up to 33000 bytes at little cost in input.
      const std::vector<std::uint8_t> part(in.ConsumeIntegralInRange<std::size_t>(0, 33000), 0x5a);
      return checkBuilt(KVXUpdateCertificateMessage::make(type, count, index, part));
    }
  }
}

void initCommandFrames() {
  // The look-ups by product id need this catalogue. A load that reports an error aborts at once,
  // before any input is tried on an empty catalogue.
  check(!dizodi::ProductCatalogue::load(R"({"BM_Plug": ["MESHPLUG0000"], "BM_Light_Bulb": ["MESHBULB0000"],
                                      "BM_SmokeSensor": ["MESHSMOKE000"], "Zigbee_Plug": ["ZBPLUG000000"]})"));
  // A fixed clock, 20000 days after the zero time, keeps any frame that contains the current time
  // the same from run to run.
  dizodi::setWallClock([] { return dizodi::SystemTime{} + std::chrono::hours{24 * 20000}; });
}

void buildCommandFrames(Bytes data) {
  // Reads the same bytes as the parsers did, from the start. FuzzedDataProvider takes numbers from
  // the end of the data and byte strings from the front.
  FuzzedDataProvider in(data.data(), data.size());
  FuzzRecords cache;
  for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 4); n > 0; --n)
    cache.devices.push_back(fuzzDevice(in));
  // The cache is filled before any command is built and then stays the same for all of them. If it
  // uses up the input, the loop below builds nothing.
  for (std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 2); n > 0; --n) cache.groups.push_back(fuzzGroup(in));
  // At most eight commands per input keep a run short. Stopping when the bytes are gone avoids
  // building the same default command again and again.
  for (int built = 0; built < 8 && in.remaining_bytes() > 0; ++built) buildOneCommand(in, cache);
}

}  // namespace

// libFuzzer calls this once before the first input. The sender id, time zone, catalogue and clock
// are process-wide and must be in place before a frame is built.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dizodi::setSenderIdSource([] { return std::optional<std::string>("6553f100"); });
  // A fixed zone makes the result independent of the machine's own setting. locate_zone throws if
  // the time zone database has no such entry, which ends the run at the start.
  dizodi::setUserTimeZone(date::locate_zone("America/New_York"));
  initCommandFrames();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A function-local static runs its initialiser on the first call only, so the handler is
  // installed once and not for each input.
  static const bool quiet = [] {
    dizodi::setLogHandler([](std::string_view) {});  // the analysis logs every capture
    return true;
  }();
  (void)quiet;
  // A view of the fuzzer's buffer, valid only during this call. Nothing that outlives the call may
  // keep it.
  const Bytes input(data, size);

  const KVXIotMessage message(input);
  if (message.blockDatas) readElementStates(*message.blockDatas);
  // Also reads the input as blocks from its first byte. Otherwise only inputs that begin with an
  // acceptable header would reach the block reader and the state builder.
  readElementStates(KVXIotMessage::parseBlockDatas(input));
  readValues(input);
  readLogEntry(input);
  blockRoundTrip(input);
  headerRoundTrip(input);
  readStateReports(input);
  readReplies(input);
  buildCommandFrames(input);
  archiveLearnedCode(input);
  return 0;
}

/*
 * Translates a scenario command between its flat, optional JSON fields and one typed command kind,
 * and codes the command record that carries it. The numeric type field selects which of the other
 * value fields count, so reading a kind starts from that number and writing a kind sets it
 * together with the fields it governs. The record goes to and from JSON through one shared field
 * table. A record built field by field gets a fresh id when none is supplied, whereas a decoded or
 * default-built one may have no id at all.
 */
#include "dizodi/records/automation/cmd.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "dizodi/core/bytes.h"
#include "dizodi/core/clock.h"
#include "dizodi/core/hash.h"
#include "dizodi/core/json.h"
#include "dizodi/core/library_mutex.h"
#include "dizodi/frames/command_type.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;
using dizodi::json::readIfPresent;
using dizodi::json::writeIfPresent;
using T = KVXSmartCmdType;

// ---- KVXScenarioCmdValue ----

KVXScenarioCmdValue::KVXScenarioCmdValue(std::optional<std::int64_t> valueOnOff, std::optional<std::int64_t> valueOpen,
                                         std::optional<std::int64_t> val, std::optional<std::int64_t> type,
                                         std::optional<std::int64_t> b, std::optional<std::int64_t> k,
                                         std::optional<std::vector<double>> hsv, std::optional<KVXSmartCmdType> cmdType)
    : valueOnOff(valueOnOff), valueOpen(valueOpen), val(val), type(type), b(b), k(k), hsv(std::move(hsv)) {
  // Runs after the plain fields are stored, so a given kind wins over them: with valueOnOff 0 and
  // an onOff kind whose isOn is true, valueOnOff ends as 1 and type as ONOFF. An absent kind
  // leaves the stored fields as passed.
  setCmdType(cmdType);
}

// Derives the kind afresh from the current fields on each call, so direct edits to the fields show
// up at once. An absent type, or a number that is no KVXCommandType, gives nothing.
std::optional<KVXSmartCmdType> KVXScenarioCmdValue::cmdType() const {
  if (!type) return std::nullopt;
  auto commandType = dizodi::fromRawValue<KVXCommandType>(*type);
  if (!commandType) return std::nullopt;
  // A missing or short hsv list yields absent components instead of an out-of-range read: with two
  // entries, h and s are filled and v is absent.
  auto component = [this](std::size_t i) -> std::optional<double> {
    if (hsv && i < hsv->size()) return (*hsv)[i];
    return std::nullopt;
  };
  switch (*commandType) {
    case KVXCommandType::ONOFF:
      // Comparing an absent optional with 1 is false, so a missing value reads as off.
      return T::onOff{valueOnOff == 1};
    case KVXCommandType::OPEN_CLOSE:
      // Only 1 and 2 are singled out; an absent value or any other number reads as close.
      return T::openClose{valueOpen == 1   ? KVXOpenCloseValue::open
                          : valueOpen == 2 ? KVXOpenCloseValue::stop
                                           : KVXOpenCloseValue::close};
    case KVXCommandType::BRIGHTNESS_KELVIN:
      return T::brightnessKelvin{b, k};
    case KVXCommandType::COLOR_HSV:
      return T::color{component(0), component(1), component(2)};
    case KVXCommandType::ONOFF_SWITCH_KIVO_V1:
      return std::nullopt;  // no scenario form
    default:
      // The remaining command types carry no payload read from this value, so the type alone
      // decides the result.
      return dizodi::detail::stepOrSwitchKind(*commandType);
  }
}

// Dispatches on the alternative held by the variant. Fields belonging to a previous kind are not
// cleared, so they remain in the JSON after a change of kind; cmdType ignores them because it
// looks only at the fields of the current type.
void KVXScenarioCmdValue::setCmdType(const std::optional<KVXSmartCmdType>& cmdType) {
  if (!cmdType) return;
  auto setType = [this](KVXCommandType c) { type = dizodi::rawValue(c); };
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, T::openClose>) {
          valueOpen = dizodi::rawValue(c.value);
          setType(KVXCommandType::OPEN_CLOSE);
        } else if constexpr (std::is_same_v<C, T::onOff>) {
          valueOnOff = c.isOn ? 1 : 0;
          setType(KVXCommandType::ONOFF);
        } else if constexpr (std::is_same_v<C, T::brightnessKelvin>) {
          b = c.b;
          k = c.k;
          setType(KVXCommandType::BRIGHTNESS_KELVIN);
        } else if constexpr (std::is_same_v<C, T::color>) {
          // Always stores three entries, with 0.0 for an absent component. An absent component
          // therefore comes back from cmdType as 0.0, not as absent.
          hsv = std::vector<double>{c.h.value_or(0.0), c.s.value_or(0.0), c.v.value_or(0.0)};
          setType(KVXCommandType::COLOR_HSV);
        } else if constexpr (std::is_same_v<C, T::changeBrightness>) {
          // The direction is held by the type alone; val is set to 0 so that the key is present in
          // the JSON.
          val = 0;
          setType(c.isIncrease ? KVXCommandType::BRIGHTNESS_UP : KVXCommandType::BRIGHTNESS_DOWN);
        } else if constexpr (std::is_same_v<C, T::changeKelvin>) {
          val = 0;
          setType(c.isIncrease ? KVXCommandType::KELVIN_WARM_UP : KVXCommandType::KELVIN_WARM_DOWN);
        } else if constexpr (std::is_same_v<C, T::switchingOnOff>) {
          // This kind has no on or off state of its own, and cmdType does not read this 0 back for
          // it.
          valueOnOff = 0;
          setType(KVXCommandType::SWITCHING_ONOFF);
        } else if constexpr (std::is_same_v<C, T::syncOnOffState>) {
          valueOnOff = 0;
          setType(KVXCommandType::SYNC_ONOFF_STATE);
        }
        // The other kinds have no form in a scenario value: nothing changes.
      },
      cmdType->value());
}

KVXScenarioCmdValue KVXScenarioCmdValue::fromJson(const Json& j) {
  dizodi::json::requireObject(j);
  KVXScenarioCmdValue v;
  v.valueOnOff = readIfPresent<std::int64_t>(j, "on");
  v.valueOpen = readIfPresent<std::int64_t>(j, "open");
  v.val = readIfPresent<std::int64_t>(j, "val");
  v.type = readIfPresent<std::int64_t>(j, "type");
  v.b = readIfPresent<std::int64_t>(j, "b");
  v.k = readIfPresent<std::int64_t>(j, "k");
  v.hsv = readIfPresent<std::vector<double>>(j, "hsv");
  return v;
}

// Absent fields leave no key, so what is written depends on which fields are set, not on the
// current type.
OrderedJson KVXScenarioCmdValue::toJson() const {
  OrderedJson o = OrderedJson::object();
  writeIfPresent(o, "on", valueOnOff);
  writeIfPresent(o, "open", valueOpen);
  writeIfPresent(o, "val", val);
  writeIfPresent(o, "type", type);
  writeIfPresent(o, "b", b);
  writeIfPresent(o, "k", k);
  writeIfPresent(o, "hsv", hsv);
  return o;
}

// ---- KVXCmd ----

std::string KVXCmd::makeCommandId() {
  // Both statics are shared by all callers in the process; the mutex makes the compare and the
  // update of lastIssued one step, so two threads cannot take the same second.
  static dizodi::detail::LibraryMutex mutex;
  static std::int64_t lastIssued = -1;
  const auto now = std::chrono::floor<std::chrono::seconds>(dizodi::wallNow());
  std::int64_t seconds = now.time_since_epoch().count();
  std::lock_guard lock(mutex);
  // Covers both several calls within one second and a clock set back. With lastIssued 1000 and a
  // clock at 1000 the result is 1001; if the clock then reads 990, the next is 1002. Ids may thus
  // run ahead of the clock after a burst.
  if (seconds <= lastIssued) seconds = lastIssued + 1;
  lastIssued = seconds;
  return makeTimestampId(dizodi::SystemTime(std::chrono::seconds(seconds)));
}

// Only an absent id is replaced; an empty string counts as given and is kept.
KVXCmd::KVXCmd(std::optional<std::int64_t> delay, std::optional<std::int64_t> fTime, std::optional<std::int64_t> mTime,
               std::optional<std::int64_t> rTime, std::optional<std::int64_t> tTime,
               std::optional<std::int64_t> deviceType, std::optional<std::string> id,
               std::optional<std::int64_t> targetTo,
               std::optional<std::map<std::string, std::vector<KVXScenarioTarget>>> targets,
               std::optional<KVXScenarioCmdValue> value, std::optional<std::int64_t> smid)
    : delay(delay),
      fTime(fTime),
      mTime(mTime),
      rTime(rTime),
      tTime(tTime),
      deviceType(deviceType),
      id(id ? std::move(id) : std::optional<std::string>(makeCommandId())),
      targetTo(targetTo),
      targets(std::move(targets)),
      value(std::move(value)),
      smid(smid) {}

const dizodi::json::FieldTable<KVXCmd>& KVXCmd::jsonFields() {
  using X = KVXCmd;
  using dizodi::json::field;
  // Built once on first use and deliberately never deleted, so the reference stays valid even
  // while other static objects are being destroyed. Decoding and encoding both use this table, so
  // a changed key affects both directions.
  static const auto& table = *new dizodi::json::FieldTable<X>("KVXCmd", {
                                                                            field<&X::delay>("delay"),
                                                                            field<&X::fTime>("fTime"),
                                                                            field<&X::mTime>("mTime"),
                                                                            field<&X::rTime>("rTime"),
                                                                            field<&X::tTime>("tTime"),
                                                                            field<&X::deviceType>("deviceType"),
                                                                            field<&X::id>("id"),
                                                                            field<&X::targetTo>("targetTo"),
                                                                            field<&X::targets>("targets"),
                                                                            field<&X::value>("value"),
                                                                            field<&X::smid>("smid"),
                                                                        });
  return table;
}

KVXCmd KVXCmd::fromJson(const Json& j) { return dizodi::json::readFields(j, jsonFields()); }

OrderedJson KVXCmd::toJson() const { return dizodi::json::writeFields(*this, jsonFields()); }

// Must stay in line with operator==, which compares id alone: hashing any further field could give
// equal commands different hashes and break unordered containers.
std::size_t std::hash<KVXCmd>::operator()(const KVXCmd& c) const noexcept { return dizodi::hashOptionalText(c.id); }

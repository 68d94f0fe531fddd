/*
 * Converts command and state values between typed objects and the bytes of hub frames. The
 * factories for sending check the range where a plain number comes in, then set the fields and
 * build the block together, so the two agree. The factories for received bytes keep the whole
 * payload and fill only the fields its length allows. Colours take a longer path: RGB is turned
 * into hue, saturation and value, which are scaled and cut to three words.
 */
#include "dizodi/frames/command_values.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

using dizodi::detail::attrValueBlock;
using dizodi::detail::ByteSpan;
using dizodi::detail::fitsU16;
using dizodi::detail::readU16At;
using dizodi::detail::receivedValue;
using dizodi::detail::sendingValue;

// ---- on/off ----

std::shared_ptr<KVXValueOnOff> KVXValueOnOff::make(std::int64_t on) {
  // Checked before the cast, which would turn -1 into 65535 and 65536 into 0.
  if (!fitsU16(on)) return nullptr;
  return sendingValue<KVXValueOnOff>([&](auto& v) { v.on = on; }, {static_cast<std::uint16_t>(on)});
}

std::shared_ptr<KVXValueOnOff> KVXValueOnOff::fromValueBytes(ByteSpan bytes) {
  auto v = receivedValue<KVXValueOnOff>(bytes);
  // A payload longer than two bytes leaves the field at its default, though blockData still keeps
  // all of it.
  if (bytes.size() <= 2) v->on = bytesToUInt16(bytes);
  return v;
}

// ---- open/close ----

std::shared_ptr<KVXValueOpenClose> KVXValueOpenClose::make(KVXOpenCloseValue command) {
  const auto raw = static_cast<std::uint16_t>(dizodi::rawValue(command));
  // A zero word follows the state, so the block's data is six bytes: code, state, zero.
  return sendingValue<KVXValueOpenClose>([&](auto& v) { v.state = command; }, {raw, 0});
}

std::shared_ptr<KVXValueOpenClose> KVXValueOpenClose::fromValueBytes(ByteSpan bytes) {
  auto v = receivedValue<KVXValueOpenClose>(bytes);
  // Reads the first word and ignores what follows it; with fewer than two bytes the state keeps
  // its default.
  if (bytes.size() >= 2) {
    switch (readU16At(bytes, 0)) {
      case 0:
        v->state = KVXOpenCloseValue::close;
        break;
      case 1:
        v->state = KVXOpenCloseValue::open;
        break;
      // Every number except 0 and 1 reads as stop, so 2 and 500 give the same state.
      default:
        v->state = KVXOpenCloseValue::stop;
        break;
    }
  }
  return v;
}

// ---- lock/unlock ----

std::shared_ptr<KVXValueLockUnlock> KVXValueLockUnlock::make(KVXLockUnlockValue command) {
  const auto raw = dizodi::rawValue(command);
  return sendingValue<KVXValueLockUnlock>([&](auto& v) { v.isUnlock = raw; }, {static_cast<std::uint16_t>(raw), 0});
}

std::shared_ptr<KVXValueLockUnlock> KVXValueLockUnlock::fromValueBytes(ByteSpan bytes) {
  auto v = receivedValue<KVXValueLockUnlock>(bytes);
  // Three bytes or more leave isUnlock at its default, unlike open/close, which reads the first
  // word of a longer payload.
  if (bytes.size() < 3) v->isUnlock = bytesToUInt16(bytes);
  return v;
}

// ---- start/stop, generic number, learned IR key ----

std::shared_ptr<KVXValueStartStop> KVXValueStartStop::make(KVXStartStopValue command) {
  const auto raw = static_cast<std::uint16_t>(dizodi::rawValue(command));
  return sendingValue<KVXValueStartStop>([&](auto& v) { v.state = command; }, {raw});
}

std::shared_ptr<KVXValueActGenericNumber> KVXValueActGenericNumber::make(std::int64_t valueNumber) {
  if (!fitsU16(valueNumber)) return nullptr;
  return sendingValue<KVXValueActGenericNumber>([&](auto& v) { v.valueNumber = valueNumber; },
                                                {static_cast<std::uint16_t>(valueNumber)});
}

std::shared_ptr<KVXIRLearnedModeControlMessage> KVXIRLearnedModeControlMessage::withKey(std::int64_t key) {
  if (!fitsU16(key)) return nullptr;
  // The setter is empty, so the key is found only in blockData, as its last two bytes.
  return sendingValue<KVXIRLearnedModeControlMessage>([](auto&) {}, {static_cast<std::uint16_t>(key)});
}

// ---- air conditioner ----

std::shared_ptr<KVXAcModeSet> KVXAcModeSet::make(KVXIrAcModeType mode) {
  const auto raw = dizodi::rawValue(mode);
  if (!fitsU16(raw)) return nullptr;  // UNKNOW cannot be sent
  return sendingValue<KVXAcModeSet>([&](auto& v) { v.mode = mode; }, {static_cast<std::uint16_t>(raw)});
}

std::shared_ptr<KVXAcModeSet> KVXAcModeSet::fromValueBytes(ByteSpan bytes) {
  auto v = receivedValue<KVXAcModeSet>(bytes);
  if (bytes.size() < 3) {
    // A number that is no listed mode becomes UNKNOW instead of failing the read. The fan speed
    // below follows the same rule.
    v->mode = dizodi::fromRawValue<KVXIrAcModeType>(bytesToUInt16(bytes)).value_or(KVXIrAcModeType::UNKNOW);
  }
  return v;
}

std::shared_ptr<KVXAcFanSet> KVXAcFanSet::make(KVXIrAcFanType fanSpeed) {
  const auto raw = dizodi::rawValue(fanSpeed);
  if (!fitsU16(raw)) return nullptr;  // UNKNOW cannot be sent
  return sendingValue<KVXAcFanSet>([&](auto& v) { v.fanSpeed = fanSpeed; }, {static_cast<std::uint16_t>(raw)});
}

std::shared_ptr<KVXAcFanSet> KVXAcFanSet::fromValueBytes(ByteSpan bytes) {
  auto v = receivedValue<KVXAcFanSet>(bytes);
  if (bytes.size() < 3) {
    v->fanSpeed = dizodi::fromRawValue<KVXIrAcFanType>(bytesToUInt16(bytes)).value_or(KVXIrAcFanType::UNKNOW);
  }
  return v;
}

std::shared_ptr<KVXAcTempSet> KVXAcTempSet::make(std::int64_t temperature) {
  // The only limit is the 16-bit field, and nothing is scaled: 25 is sent as 0x0019.
  if (!fitsU16(temperature)) return nullptr;
  return sendingValue<KVXAcTempSet>([&](auto& v) { v.temperature = temperature; },
                                    {static_cast<std::uint16_t>(temperature)});
}

std::shared_ptr<KVXAcTempSet> KVXAcTempSet::fromValueBytes(ByteSpan bytes) {
  auto v = receivedValue<KVXAcTempSet>(bytes);
  if (bytes.size() <= 2) v->temperature = bytesToUInt16(bytes);
  return v;
}

// ---- brightness and colour temperature ----

std::shared_ptr<KVXValueBrightnessKelvin> KVXValueBrightnessKelvin::make(std::int64_t b, std::int64_t k) {
  if (!fitsU16(b) || !fitsU16(k)) return nullptr;
  // The order matters: b goes first and k second, matching the offsets 0 and 2 that
  // fromBrightnessKelvinBytes reads.
  return sendingValue<KVXValueBrightnessKelvin>(
      [&](auto& v) {
        v.b = b;
        v.k = k;
      },
      {static_cast<std::uint16_t>(b), static_cast<std::uint16_t>(k)});
}

std::shared_ptr<KVXValueBrightnessKelvin> KVXValueBrightnessKelvin::fromBrightnessKelvinBytes(ByteSpan bytes) {
  auto v = receivedValue<KVXValueBrightnessKelvin>(bytes);
  // Each field needs its own two bytes: a payload of two or three bytes sets b and leaves k at its
  // default.
  if (bytes.size() >= 2) v->b = readU16At(bytes, 0);
  if (bytes.size() >= 4) v->k = readU16At(bytes, 2);
  return v;
}

std::shared_ptr<KVXValueBrightnessKelvin> KVXValueBrightnessKelvin::fromBrightnessBytes(ByteSpan bytes) {
  auto v = receivedValue<KVXValueBrightnessKelvin>(bytes);
  if (bytes.size() >= 2) v->b = readU16At(bytes, 0);
  return v;
}

std::shared_ptr<KVXValueBrightnessKelvin> KVXValueBrightnessKelvin::fromKelvinBytes(ByteSpan bytes) {
  auto v = receivedValue<KVXValueBrightnessKelvin>(bytes);
  // The first word goes to k here, while fromBrightnessBytes puts the same bytes in b, so the
  // caller must choose the factory that fits the payload.
  if (bytes.size() >= 2) v->k = readU16At(bytes, 0);
  return v;
}

std::shared_ptr<KVXValueBrightness> KVXValueBrightness::make(std::int64_t b) {
  if (!fitsU16(b)) return nullptr;
  return sendingValue<KVXValueBrightness>([&](auto& v) { v.b = b; }, {static_cast<std::uint16_t>(b)});
}

std::shared_ptr<KVXValueBrightness> KVXValueBrightness::fromValueBytes(ByteSpan bytes) {
  auto v = receivedValue<KVXValueBrightness>(bytes);
  if (bytes.size() >= 2) v->b = readU16At(bytes, 0);
  return v;
}

std::shared_ptr<KVXValueKelvin> KVXValueKelvin::make(std::int64_t k) {
  if (!fitsU16(k)) return nullptr;
  return sendingValue<KVXValueKelvin>([&](auto& v) { v.k = k; }, {static_cast<std::uint16_t>(k)});
}

std::shared_ptr<KVXValueKelvin> KVXValueKelvin::fromValueBytes(ByteSpan bytes) {
  auto v = receivedValue<KVXValueKelvin>(bytes);
  if (bytes.size() >= 2) v->k = readU16At(bytes, 0);
  return v;
}

// ---- HSV colour ----

namespace dizodi::detail {

// Gives hue in degrees from 0 to below 360, saturation from 0 to 1, and the largest channel on the
// input's own scale, which is why make divides it by 255. For (255, 0, 128) delta is 255,
// saturation 1 and hue 60 * (-128 / 255), about -30.1, which wraps to 329.9.
std::array<double, 3> hsvOf(const RgbColor& c) {
  const double mx = std::max({c.r, c.g, c.b});
  const double mn = std::min({c.r, c.g, c.b});
  const double delta = mx - mn;
  double h = 0;
  double s = 0;
  // Greys have no hue and black would divide by zero; both keep hue and saturation at 0.
  if (delta > 0.00001) {
    s = delta / mx;
    // The largest channel sets the base angle: red 0, green 120, blue 240. On a tie the earlier
    // branch wins with the same result: yellow (255, 255, 0) gives 60 in either.
    if (mx == c.r) {
      h = 60 * ((c.g - c.b) / delta);
    } else if (mx == c.g) {
      h = 60 * ((c.b - c.r) / delta + 2);
    } else {
      h = 60 * ((c.r - c.g) / delta + 4);
    }
    // Only the red branch can go below zero, when blue exceeds green.
    if (h < 0) h += 360;
  }
  return {h, s, mx};
}

}  // namespace dizodi::detail

namespace {

// The three HSV numbers as 16-bit words, each truncated toward zero; nothing
// when one has no 16-bit form.
std::optional<std::array<std::uint16_t, 3>> hsvWords(const std::array<double, 3>& products) {
  std::array<std::uint16_t, 3> words{};
  for (std::size_t i = 0; i < 3; ++i) {
    const double x = products[i];
    // Converting a double that does not fit the integer type is undefined, so the range is tested
    // first. The bounds allow for truncation: -0.4 becomes 0 and 65535.9 becomes 65535.
    if (!std::isfinite(x) || !(x > -1.0) || !(x < 65536.0)) return std::nullopt;
    words[i] = static_cast<std::uint16_t>(std::trunc(x));
  }
  return words;
}

std::shared_ptr<KVXHSVColor> hsvValue(std::vector<double> hsv, std::vector<double> hsvInBytes) {
  // Hue is sent in tenths of a degree, the other two in thousandths: 120.5, 0.5 and 1 become 1205,
  // 500 and 1000. The vector must hold three numbers, as it does from both callers.
  const auto words = hsvWords({hsv[0] * 10, hsv[1] * 1000, hsv[2] * 1000});
  if (!words) return nullptr;
  auto v = std::make_shared<KVXHSVColor>();
  v->hsv = std::move(hsv);
  v->hsvInBytes = std::move(hsvInBytes);
  v->blockData = attrValueBlock(v->type, std::span<const std::uint16_t>(*words));
  return v;
}

}  // namespace

std::shared_ptr<KVXHSVColor> KVXHSVColor::make(const dizodi::ColorComponents& color) {
  // Alpha is checked with the others but takes no part in the conversion.
  const double comps[] = {color.red, color.green, color.blue, color.alpha};
  for (const double c : comps) {
    if (!std::isfinite(c)) return std::make_shared<KVXHSVColor>();  // no components: stays empty
  }
  // Channels are cut to whole steps before the conversion, which shows in the result: a grey of
  // 0.5 becomes 127, its value 127 / 255, and the word sent 498.
  const RgbColor rgb{std::trunc(color.red * 255), std::trunc(color.green * 255), std::trunc(color.blue * 255)};
  const auto [h, s, v] = dizodi::detail::hsvOf(rgb);
  const double value = v / 255;
  return hsvValue({h, s, value}, {h * 10, s * 1000, value * 1000});
}

// Here v is on the 0 to 255 scale while s is already a fraction: a v of 255 is stored as 1 and
// sent as 1000. hsvInBytes stays empty on this path.
std::shared_ptr<KVXHSVColor> KVXHSVColor::make(double h, double s, double v) { return hsvValue({h, s, v / 255}, {}); }

std::int64_t KVXHSVColor::getIntValue(std::int64_t index) const {
  // An object without a colour answers 0 for every index, even an unknown one; -1 is given for an
  // unknown index only once a colour is present.
  if (hsv.size() != 3) return 0;
  double x = 0;
  switch (index) {
    case 0:
      x = hsv[0] * 10;
      break;
    case 1:
      x = hsv[1] * 1000;
      break;
    case 2:
      x = hsv[2] * 1000;
      break;
    case 3:
      // Indexes 3 to 5 stretch the numbers over a 16-bit range instead of the block's scales: a
      // hue of 180 gives 32767. Index 5 is halved, so a full value of 1 also gives 32767.
      x = hsv[0] * 65535 / 360;
      break;
    case 4:
      x = hsv[1] * 65535;
      break;
    case 5:
      x = hsv[2] * 65535 * 0.5;
      break;
    default:
      return -1;
  }
  // Outside the 64-bit range (or not a number) there is no integer to give.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // The upper bound is strict because 2^63 itself no longer fits, and the cast would be undefined
  // there.
  if (!std::isfinite(x) || !(x > -kLimit) || !(x < kLimit)) return 0;
  return static_cast<std::int64_t>(std::trunc(x));
}

// ---- IR keys ----

std::shared_ptr<KVXIrTVRemoteCommand> KVXIrTVRemoteCommand::make(KVXIrRemoteCmdType command) {
  const auto raw = dizodi::rawValue(command);
  if (!fitsU16(raw)) return nullptr;  // UNKNOW cannot be sent
  return sendingValue<KVXIrTVRemoteCommand>([&](auto& v) { v.cmd = command; }, {static_cast<std::uint16_t>(raw)});
}

std::shared_ptr<KVXValueSimulateRemoteDevice> KVXValueSimulateRemoteDevice::make(KVXSimulatorRemoteCommandType remote) {
  const auto raw = static_cast<std::uint16_t>(dizodi::rawValue(remote));
  // A single word, so the block's data is four bytes, without the zero word that open/close adds.
  return sendingValue<KVXValueSimulateRemoteDevice>([&](auto& v) { v.remote = remote; }, {raw});
}

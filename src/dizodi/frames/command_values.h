#pragma once
// Command values: the members of the KVXCmdValue family that the app sends
// (on/off, open/close, lock, start/stop, generic number, learned IR key,
// air-conditioner mode, fan and temperature, brightness and colour temperature,
// HSV colour, IR TV key, remote-simulator key), each also readable from
// received value bytes where the hub reports it.
//
// Sending factories (`make`) return nullptr for a number that has no 16-bit
// form (negative, above 65535, not finite) or a case that cannot be sent
// (UNKNOW); they never truncate.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dizodi/core/enum_table.h"
#include "dizodi/frames/cmd_value.h"
#include "dizodi/frames/ir_key_codes.h"

struct KVXIrRemoteCmdZipData;

enum class KVXOpenCloseValue : std::int64_t { close = 0, open = 1, stop = 2 };

template <>
struct dizodi::EnumTraits<KVXOpenCloseValue> {
  using Raw = std::int64_t;
  using E = KVXOpenCloseValue;
  using C = EnumCase<E, Raw>;
  static constexpr std::array cases{C{E::close, 0, "close"}, C{E::open, 1, "open"}, C{E::stop, 2, "stop"}};
};

enum class KVXLockUnlockValue : std::int64_t { lock = 0, unlock = 1 };

template <>
struct dizodi::EnumTraits<KVXLockUnlockValue> {
  using Raw = std::int64_t;
  using E = KVXLockUnlockValue;
  using C = EnumCase<E, Raw>;
  static constexpr std::array cases{C{E::lock, 0, "lock"}, C{E::unlock, 1, "unlock"}};
};

enum class KVXStartStopValue : std::int64_t { stop = 0, start = 1, runAction = 2 };

template <>
struct dizodi::EnumTraits<KVXStartStopValue> {
  using Raw = std::int64_t;
  using E = KVXStartStopValue;
  using C = EnumCase<E, Raw>;
  static constexpr std::array cases{C{E::stop, 0, "stop"}, C{E::start, 1, "start"}, C{E::runAction, 2, "runAction"}};
};

// Key codes of the remote simulator (the Android platform's key events).
enum class KVXSimulatorRemoteCommandType : std::int64_t {
  POWER = 26,
  ALLAPP = 284,
  MUTE = 164,
  PAUSE = 85,
  VOL_UP = 24,
  VOL_DOWN = 25,
  BACK = 4,
  HOME = 3,
  CENTER = 23,
  LEFT = 21,
  UP = 19,
  RIGH = 22,
  DOWN = 20,
};

template <>
struct dizodi::EnumTraits<KVXSimulatorRemoteCommandType> {
  using Raw = std::int64_t;
  using E = KVXSimulatorRemoteCommandType;
  using C = EnumCase<E, Raw>;
  static constexpr std::array cases{
      C{E::POWER, 26, "POWER"},   C{E::ALLAPP, 284, "ALLAPP"},    C{E::MUTE, 164, "MUTE"}, C{E::PAUSE, 85, "PAUSE"},
      C{E::VOL_UP, 24, "VOL_UP"}, C{E::VOL_DOWN, 25, "VOL_DOWN"}, C{E::BACK, 4, "BACK"},   C{E::HOME, 3, "HOME"},
      C{E::CENTER, 23, "CENTER"}, C{E::LEFT, 21, "LEFT"},         C{E::UP, 19, "UP"},      C{E::RIGH, 22, "RIGH"},
      C{E::DOWN, 20, "DOWN"},
  };
};

class KVXValueOnOff : public KVXCmdValue {
 public:
  KVXValueOnOff() : KVXCmdValue(KVXCommandType::ONOFF, {}) {}
  static std::shared_ptr<KVXValueOnOff> make(std::int64_t on);
  static std::shared_ptr<KVXValueOnOff> fromValueBytes(std::span<const std::uint8_t> bytes);

  std::int64_t on = 0;
};

class KVXValueOpenClose : public KVXCmdValue {
 public:
  KVXValueOpenClose() : KVXCmdValue(KVXCommandType::OPEN_CLOSE, {}) {}
  static std::shared_ptr<KVXValueOpenClose> make(KVXOpenCloseValue command);
  static std::shared_ptr<KVXValueOpenClose> fromValueBytes(std::span<const std::uint8_t> bytes);

  KVXOpenCloseValue state = KVXOpenCloseValue::stop;
};

class KVXValueLockUnlock : public KVXCmdValue {
 public:
  KVXValueLockUnlock() : KVXCmdValue(KVXCommandType::LOCK_UNLOCK, {}) {}
  static std::shared_ptr<KVXValueLockUnlock> make(KVXLockUnlockValue command);
  static std::shared_ptr<KVXValueLockUnlock> fromValueBytes(std::span<const std::uint8_t> bytes);

  std::int64_t isUnlock = 1;
};

class KVXValueStartStop : public KVXCmdValue {
 public:
  KVXValueStartStop() : KVXCmdValue(KVXCommandType::START_STOP, {}) {}
  static std::shared_ptr<KVXValueStartStop> make(KVXStartStopValue command);

  KVXStartStopValue state = KVXStartStopValue::stop;
};

class KVXValueActGenericNumber : public KVXCmdValue {
 public:
  KVXValueActGenericNumber() : KVXCmdValue(KVXCommandType::ACT_GENERIC_ENUM, {}) {}
  static std::shared_ptr<KVXValueActGenericNumber> make(std::int64_t valueNumber);

  std::int64_t valueNumber = 0;
};

// A learned IR key, sent as an ONOFF attribute carrying the code's key.
class KVXIRLearnedModeControlMessage : public KVXCmdValue {
 public:
  KVXIRLearnedModeControlMessage() : KVXCmdValue(KVXCommandType::ONOFF, {}) {}
  // The code's key, 0 when it has none (defined with the code record).
  static std::shared_ptr<KVXIRLearnedModeControlMessage> make(const KVXIrRemoteCmdZipData& cmd);

 private:
  static std::shared_ptr<KVXIRLearnedModeControlMessage> withKey(std::int64_t key);
};

class KVXAcModeSet : public KVXCmdValue {
 public:
  KVXAcModeSet() : KVXCmdValue(KVXCommandType::MODE, {}) {}
  static std::shared_ptr<KVXAcModeSet> make(KVXIrAcModeType mode);
  static std::shared_ptr<KVXAcModeSet> fromValueBytes(std::span<const std::uint8_t> bytes);

  KVXIrAcModeType mode = KVXIrAcModeType::UNKNOW;
};

class KVXAcFanSet : public KVXCmdValue {
 public:
  KVXAcFanSet() : KVXCmdValue(KVXCommandType::FAN_SPEED, {}) {}
  static std::shared_ptr<KVXAcFanSet> make(KVXIrAcFanType fanSpeed);
  static std::shared_ptr<KVXAcFanSet> fromValueBytes(std::span<const std::uint8_t> bytes);

  KVXIrAcFanType fanSpeed = KVXIrAcFanType::UNKNOW;
};

class KVXAcTempSet : public KVXCmdValue {
 public:
  KVXAcTempSet() : KVXCmdValue(KVXCommandType::TEMP_SET, {}) {}
  static std::shared_ptr<KVXAcTempSet> make(std::int64_t temperature);
  static std::shared_ptr<KVXAcTempSet> fromValueBytes(std::span<const std::uint8_t> bytes);

  std::int64_t temperature = 0;
};

// Brightness and colour temperature. Received BRIGHTNESS, KELVIN and
// BRIGHTNESS_KELVIN attributes all arrive as this class.
class KVXValueBrightnessKelvin : public KVXCmdValue {
 public:
  static constexpr std::int64_t MAXB = 1000;
  static constexpr float MINK = 2700.0F;
  static constexpr float MAXK = 6500.0F;

  KVXValueBrightnessKelvin() : KVXCmdValue(KVXCommandType::BRIGHTNESS_KELVIN, {}) {}
  // Brightness then colour temperature.
  static std::shared_ptr<KVXValueBrightnessKelvin> make(std::int64_t b, std::int64_t k);
  // b from bytes 0-1, k from bytes 2-3, each when present.
  static std::shared_ptr<KVXValueBrightnessKelvin> fromBrightnessKelvinBytes(std::span<const std::uint8_t> bytes);
  // b from bytes 0-1 when present.
  static std::shared_ptr<KVXValueBrightnessKelvin> fromBrightnessBytes(std::span<const std::uint8_t> bytes);
  // k from bytes 0-1 when present.
  static std::shared_ptr<KVXValueBrightnessKelvin> fromKelvinBytes(std::span<const std::uint8_t> bytes);

  std::int64_t b = 0;
  std::int64_t bSig = -1;  // never set or written by the library
  std::int64_t k = 0;
};

class KVXValueBrightness : public KVXCmdValue {
 public:
  KVXValueBrightness() : KVXCmdValue(KVXCommandType::BRIGHTNESS, {}) {}
  static std::shared_ptr<KVXValueBrightness> make(std::int64_t b);
  static std::shared_ptr<KVXValueBrightness> fromValueBytes(std::span<const std::uint8_t> bytes);

  std::int64_t b = 0;
};

class KVXValueKelvin : public KVXCmdValue {
 public:
  KVXValueKelvin() : KVXCmdValue(KVXCommandType::KELVIN, {}) {}
  static std::shared_ptr<KVXValueKelvin> make(std::int64_t k);
  static std::shared_ptr<KVXValueKelvin> fromValueBytes(std::span<const std::uint8_t> bytes);

  std::int64_t k = 0;
};

// A colour as red, green, blue and alpha components, each 0 to 1.
namespace dizodi {
struct ColorComponents {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
};
}  // namespace dizodi

// Red, green and blue, each 0 to 255.
struct RgbColor {
  double r = 0;
  double g = 0;
  double b = 0;
};

class KVXHSVColor : public KVXCmdValue {
 public:
  KVXHSVColor() : KVXCmdValue(KVXCommandType::COLOR_HSV, {}) {}
  // From a colour: components scaled to 0-255 and truncated, then converted to
  // hue (degrees), saturation and value. A colour with a component that is not
  // a finite number gives an empty value.
  static std::shared_ptr<KVXHSVColor> make(const dizodi::ColorComponents& color);
  // Hue in degrees, saturation 0 to 1, value 0 to 255.
  static std::shared_ptr<KVXHSVColor> make(double h, double s, double v);

  // 0 unless `hsv` holds exactly three numbers; then index 0: h x 10, 1: s x 1000,
  // 2: v x 1000, 3: h x 65535 / 360, 4: s x 65535, 5: v x 65535 x 0.5 (each
  // truncated toward zero; 0 when not representable), any other index -1.
  std::int64_t getIntValue(std::int64_t index) const;

  std::vector<double> hsv;         // hue 0-360, saturation 0-1, value 0-1
  std::vector<double> hsvInBytes;  // h x 10, s x 1000, v x 1000 (colour factory only)
};

class KVXIrTVRemoteCommand : public KVXCmdValue {
 public:
  KVXIrTVRemoteCommand() : KVXCmdValue(KVXCommandType::IR_SE, {}) {}
  static std::shared_ptr<KVXIrTVRemoteCommand> make(KVXIrRemoteCmdType command);

  KVXIrRemoteCmdType cmd = KVXIrRemoteCmdType::HOME;
};

class KVXValueSimulateRemoteDevice : public KVXCmdValue {
 public:
  KVXValueSimulateRemoteDevice() : KVXCmdValue(KVXCommandType::SIMULATOR_REMOTE_SMART_TV, {}) {}
  static std::shared_ptr<KVXValueSimulateRemoteDevice> make(KVXSimulatorRemoteCommandType remote);

  KVXSimulatorRemoteCommandType remote = KVXSimulatorRemoteCommandType::HOME;
};

namespace dizodi::detail {
// Hue (degrees), saturation (0-1) and value (the largest component) of a colour.
std::array<double, 3> hsvOf(const RgbColor& rgb);
}  // namespace dizodi::detail

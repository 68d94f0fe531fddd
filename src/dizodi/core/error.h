/*
 * Defines the error codes with their lookup table, the error value that carries one, and the
 * callback types that deliver it. The static factories are the way to build an error from scratch,
 * as the constructor is private. Readers then ask for the kind, the code, or the text, which is
 * chosen by kind.
 */
#pragma once
// The library's one error type, its codes and the completion shapes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "dizodi/core/enum_table.h"

// Declaration order is not numeric order: tokenExpired (401) stands between -6 and -15. Compare
// codes by equality, not by size or position.
enum class KVXErrorCode : std::int64_t {
  unknow = 0,
  requestTimeOut = -1,
  serverNotResponse = -2,
  meshNodeDisconnected = -3,
  getDeviceFailed = -4,
  addDeviceFailed = -5,
  meshInvalidUnicastAddress = -6,
  tokenExpired = 401,
  bleDeviceUnSupportForAdd = -15,
  bluetoothUnAvailable = -16,
  accountDisabled = -17,
  bindGroupForDeviceFailed = -18,
  bindSmartTriggerFailed = -19,
  bindSmartCmdFailed = -20,
  username_is_already_existed = 1205,
  email_is_already_existed = 1206,
  email_not_verified = 1202,
  convert_smart_automation_init_smart_failed = -500,
  convert_smart_automation_init_trigger_failed = -501,
  convert_smart_automation_init_cmd_failed = -502,
  deviceNotFoundOrDeleted = -300,
  locationNotFoundOrDeleted = -301,
  groupNotFoundOrDeleted = -302,
  smartNotFound = -400,
};

// Connects the codes to the generic lookups: rawValue(tokenExpired) gives 401, fromRawValue gives
// tokenExpired back for 401, and -7 gives nothing because no case has it.
template <>
struct dizodi::EnumTraits<KVXErrorCode> {
  using Raw = std::int64_t;
  using C = EnumCase<KVXErrorCode, Raw>;
  using E = KVXErrorCode;
  // Each enumerator needs a row here with the same number. The compiler does not check this:
  // without a row, rawValue would return 0, the same as unknow, caseName would be empty, and
  // fromRawValue would not find the code.
  static constexpr std::array cases{
      C{E::unknow, 0, "unknow"},
      C{E::requestTimeOut, -1, "requestTimeOut"},
      C{E::serverNotResponse, -2, "serverNotResponse"},
      C{E::meshNodeDisconnected, -3, "meshNodeDisconnected"},
      C{E::getDeviceFailed, -4, "getDeviceFailed"},
      C{E::addDeviceFailed, -5, "addDeviceFailed"},
      C{E::meshInvalidUnicastAddress, -6, "meshInvalidUnicastAddress"},
      C{E::tokenExpired, 401, "tokenExpired"},
      C{E::bleDeviceUnSupportForAdd, -15, "bleDeviceUnSupportForAdd"},
      C{E::bluetoothUnAvailable, -16, "bluetoothUnAvailable"},
      C{E::accountDisabled, -17, "accountDisabled"},
      C{E::bindGroupForDeviceFailed, -18, "bindGroupForDeviceFailed"},
      C{E::bindSmartTriggerFailed, -19, "bindSmartTriggerFailed"},
      C{E::bindSmartCmdFailed, -20, "bindSmartCmdFailed"},
      C{E::username_is_already_existed, 1205, "username_is_already_existed"},
      C{E::email_is_already_existed, 1206, "email_is_already_existed"},
      C{E::email_not_verified, 1202, "email_not_verified"},
      C{E::convert_smart_automation_init_smart_failed, -500, "convert_smart_automation_init_smart_failed"},
      C{E::convert_smart_automation_init_trigger_failed, -501, "convert_smart_automation_init_trigger_failed"},
      C{E::convert_smart_automation_init_cmd_failed, -502, "convert_smart_automation_init_cmd_failed"},
      C{E::deviceNotFoundOrDeleted, -300, "deviceNotFoundOrDeleted"},
      C{E::locationNotFoundOrDeleted, -301, "locationNotFoundOrDeleted"},
      C{E::groupNotFoundOrDeleted, -302, "groupNotFoundOrDeleted"},
      C{E::smartNotFound, -400, "smartNotFound"},
  };
};

// The error of every completion. No equality, by design: compare errorCode()
// and description().
class KVXError {
 public:
  // A new kind also needs a branch in description(), which otherwise falls through to empty text.
  enum class Kind { custom, undefinedAuthMethod, unAuthenticated };

  // The one factory that takes a message and a code; both are kept as given, so an empty message
  // yields an empty description.
  static KVXError custom(std::string message, KVXErrorCode code) {
    return KVXError(Kind::custom, std::move(message), code);
  }
  // This kind and unAuthenticated both carry the code unknow, so only kind() or the text tells
  // them apart.
  static KVXError undefinedAuthMethod() { return KVXError(Kind::undefinedAuthMethod, {}, KVXErrorCode::unknow); }
  static KVXError unAuthenticated() { return KVXError(Kind::unAuthenticated, {}, KVXErrorCode::unknow); }

  Kind kind() const noexcept { return kind_; }
  // The message a `custom` error carries (empty for the other cases).
  const std::string& message() const noexcept { return message_; }

  std::string description() const;
  // A result of unknow does not identify the cause, since a custom error may carry it as well.
  KVXErrorCode errorCode() const noexcept { return code_; }
  // The localized description; always present and equal to description().
  std::string errorDescription() const { return description(); }

 private:
  // Takes the message by value and moves it into place, so a temporary string is not copied.
  KVXError(Kind k, std::string m, KVXErrorCode c) : kind_(k), message_(std::move(m)), code_(c) {}
  Kind kind_;
  std::string message_;
  KVXErrorCode code_;
};

// Completion shapes: called exactly once.
namespace dizodi {
// The type allows both arguments, or neither, to be set, so a receiver has to test each optional
// before reading it.
template <class T>
using Completion = std::function<void(std::optional<T>, std::optional<KVXError>)>;
using ErrorCompletion = std::function<void(std::optional<KVXError>)>;
}  // namespace dizodi

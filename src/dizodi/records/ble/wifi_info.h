#pragma once
// The Wi-Fi networks a Wi-Fi+BLE device reports from its scan.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "dizodi/core/enum_table.h"
#include "dizodi/core/json_fwd.h"

// The security mode of a Wi-Fi network; coded in JSON as its raw value.
enum class KVXWifiAuthenticationMethod : std::int64_t {
  WIFI_AUTH_OPEN = 0,
  WIFI_AUTH_WEP = 1,
  WIFI_AUTH_WPA_PSK = 2,
  WIFI_AUTH_WPA2_PSK = 3,
  WIFI_AUTH_WPA_WPA2_PSK = 4,
  WIFI_AUTH_WPA2_ENTERPRISE = 5,
  WIFI_AUTH_WPA3_PSK = 6,
  WIFI_AUTH_WPA2_WPA3_PSK = 7,
  WIFI_AUTH_WAPI_PSK = 8,
  WIFI_AUTH_MAX = 9,
};

template <>
struct dizodi::EnumTraits<KVXWifiAuthenticationMethod> {
  using Raw = std::int64_t;
  using E = KVXWifiAuthenticationMethod;
  using C = EnumCase<E, Raw>;
  static constexpr std::array cases{
      C{E::WIFI_AUTH_OPEN, 0, "WIFI_AUTH_OPEN"},
      C{E::WIFI_AUTH_WEP, 1, "WIFI_AUTH_WEP"},
      C{E::WIFI_AUTH_WPA_PSK, 2, "WIFI_AUTH_WPA_PSK"},
      C{E::WIFI_AUTH_WPA2_PSK, 3, "WIFI_AUTH_WPA2_PSK"},
      C{E::WIFI_AUTH_WPA_WPA2_PSK, 4, "WIFI_AUTH_WPA_WPA2_PSK"},
      C{E::WIFI_AUTH_WPA2_ENTERPRISE, 5, "WIFI_AUTH_WPA2_ENTERPRISE"},
      C{E::WIFI_AUTH_WPA3_PSK, 6, "WIFI_AUTH_WPA3_PSK"},
      C{E::WIFI_AUTH_WPA2_WPA3_PSK, 7, "WIFI_AUTH_WPA2_WPA3_PSK"},
      C{E::WIFI_AUTH_WAPI_PSK, 8, "WIFI_AUTH_WAPI_PSK"},
      C{E::WIFI_AUTH_MAX, 9, "WIFI_AUTH_MAX"},
  };
};

// One network found by a device's scan. The SSID is fixed at creation.
class KVXWifiInfo {
 public:
  KVXWifiInfo(std::optional<std::string> ssid, std::optional<KVXWifiAuthenticationMethod> authentication,
              std::optional<std::int64_t> signal)
      : authType(authentication), rssi(signal), ssid_(std::move(ssid)) {}

  const std::optional<std::string>& ssid() const { return ssid_; }
  std::optional<KVXWifiAuthenticationMethod> authType;
  std::optional<std::int64_t> rssi;

  // Keys "ssid", "authType" (its raw value; one outside 0-9 fails the
  // record), "rssi"; absent or null keys leave the field unset, and only set
  // fields are written.
  static KVXWifiInfo fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;

  friend bool operator==(const KVXWifiInfo&, const KVXWifiInfo&) = default;

 private:
  std::optional<std::string> ssid_;
};

// Why a device could not join the chosen network: the status code of its
// network-status answer.
enum class KVXWifiConnectionErrorType : std::uint8_t {
  PASSWORD_WRONG = 20,
  SSID_NOTFOUND = 21,
  SOMETHING_WENT_WRONG = 22,
};

template <>
struct dizodi::EnumTraits<KVXWifiConnectionErrorType> {
  using Raw = std::uint8_t;
  using E = KVXWifiConnectionErrorType;
  using C = EnumCase<E, Raw>;
  static constexpr std::array cases{
      C{E::PASSWORD_WRONG, 20, "PASSWORD_WRONG"},
      C{E::SSID_NOTFOUND, 21, "SSID_NOTFOUND"},
      C{E::SOMETHING_WENT_WRONG, 22, "SOMETHING_WENT_WRONG"},
  };
};

// States of a device's Wi-Fi connection (declared for the app).
enum class KVXWifiConnectionStateType : std::uint8_t {
  NONE = 0,
  CONNECTING = 1,
  DISCONNECTING = 2,
  DISCONNECTED = 3,
  RETRY_CONNECTING = 4,
};

template <>
struct dizodi::EnumTraits<KVXWifiConnectionStateType> {
  using Raw = std::uint8_t;
  using E = KVXWifiConnectionStateType;
  using C = EnumCase<E, Raw>;
  static constexpr std::array cases{
      C{E::NONE, 0, "NONE"},
      C{E::CONNECTING, 1, "CONNECTING"},
      C{E::DISCONNECTING, 2, "DISCONNECTING"},
      C{E::DISCONNECTED, 3, "DISCONNECTED"},
      C{E::RETRY_CONNECTING, 4, "RETRY_CONNECTING"},
  };
};

#pragma once
// Linkings of the user's account with outside services (voice assistants, a
// music service, the partner camera cloud), as the cloud keeps them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "dizodi/core/enum_table.h"
#include "dizodi/core/json_fwd.h"

// The cloud's service numbers of linkable outside services.
enum class KVXLinkingServiceType : std::int64_t {
  GoogleAssistant = 1,
  Alexa = 2,
  Olli = 3,
  QMXCamera = 64,  // the partner camera cloud
  Spotify = 48,
};

template <>
struct dizodi::EnumTraits<KVXLinkingServiceType> {
  using Raw = std::int64_t;
  using E = KVXLinkingServiceType;
  using C = EnumCase<E, Raw>;
  static constexpr std::array cases{
      C{E::GoogleAssistant, 1, "GoogleAssistant"},
      C{E::Alexa, 2, "Alexa"},
      C{E::Olli, 3, "Olli"},
      C{E::QMXCamera, 64, "QMXCamera"},
      C{E::Spotify, 48, "Spotify"},
  };
};

// Extra data of a linking or of its authentication data.
struct KVXLinkingExtraInfo {
  std::optional<std::string> credentials{};
  std::optional<std::string> href{};
  std::optional<std::string> type{};
  std::optional<std::string> uri{};
  std::optional<std::string> country{};

  static KVXLinkingExtraInfo fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};

// The outside account's authentication data of a linking; also the answer of
// the linking token refresh. Carries an access token: never log it.
struct KVXLinkingAuthenticateData {
  std::optional<std::string> accessToken{};
  std::optional<std::int64_t> expireIn{};
  std::optional<std::string> email{};
  std::optional<std::string> id{};
  std::optional<std::string> product{};
  std::optional<std::string> displayName{};
  std::optional<KVXLinkingExtraInfo> extraInfo{};
  std::optional<std::string> providerID{};  // "providerId"
  std::optional<std::int64_t> expireTime{};
  std::optional<std::string> areaDomain{};
  std::optional<std::string> accountID{};  // "accountId"
  std::optional<std::string> accountName{};
  std::optional<std::string> appKey{};
  std::optional<std::int64_t> accountStatus{};

  static KVXLinkingAuthenticateData fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};

// One linking of the user with an outside service.
struct KVXLinkingInfo {
  std::optional<std::string> uuid{};
  std::optional<std::int64_t> authType{};
  std::optional<std::int64_t> service{};  // a KVXLinkingServiceType raw value
  std::optional<std::string> userId{};
  std::optional<std::string> providerId{};
  std::optional<std::string> label{};
  std::optional<std::string> createdAt{};
  std::optional<std::string> updatedAt{};
  std::optional<KVXLinkingExtraInfo> extraInfo{};
  std::optional<KVXLinkingAuthenticateData> info{};

  // The service of `service`, when it names one.
  std::optional<KVXLinkingServiceType> linkingType() const;

  static KVXLinkingInfo fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};

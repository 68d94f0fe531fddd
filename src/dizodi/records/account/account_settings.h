#pragma once
// Fixed identifiers the account calls send, set by the app for its deployment.
#include <memory>
#include <optional>
#include <string>

namespace dizodi {

struct AccountSettings {
  // The partner account API's base path on the partnerAccountAPI host.
  std::string partnerAccountBasePath = "api/v1/qmx/";
  // The "kivoApiKey" of an authorisation code's configuration.
  std::string kivoApiKey = "default";
  // The user verification id the platform assigned to authorisation codes
  // (six upper-case letters). No default: without it no code is requested.
  std::optional<std::string> verifyId{};
  // The verification id of the partner's TV-box pairing codes (eight
  // upper-case letters) and the default one of device pairing codes (seven).
  // No defaults: without them no such code is requested.
  std::optional<std::string> tvBoxVerifyId{};
  std::optional<std::string> deviceVerifyId{};
};

// The settings of the process (thread-safe); the defaults until set.
std::shared_ptr<const AccountSettings> accountSettings();
void setAccountSettings(AccountSettings settings);

}  // namespace dizodi

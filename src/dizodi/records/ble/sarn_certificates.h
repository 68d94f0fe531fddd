#pragma once
// The certificate-authority certificates the maker's Wi-Fi+BLE devices are
// given: set by the app for its deployment, none built in. Devices take the
// base64 body of a PEM certificate, without its begin and end lines.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dizodi/core/error.h"
#include "dizodi/core/result.h"

namespace dizodi::ble {

struct SarnCertificateSettings {
  // The CA behind the device API's HTTPS certificate (PEM, or its base64
  // body). Sent at setup and by the certificate updates unless one is given.
  std::optional<std::string> deviceHttpsCA{};
  // The CA behind the device MQTT broker, sent when the cloud's MQTT host
  // carries no certificate of its own.
  std::optional<std::string> deviceMqttCA{};
};

// The settings of the process (thread-safe); none set until the app sets them.
std::shared_ptr<const SarnCertificateSettings> sarnCertificateSettings();
void setSarnCertificateSettings(SarnCertificateSettings settings);

// The base64 body of a PEM certificate: the begin and end lines (with a
// space or line feed next to them) removed, as the devices expect it.
std::string certificateBody(std::string pem);

// The body of a certificate to send, checked: "The device CA certificate is
// not configured" for none or an empty one, "The certificate is not a valid CA
// certificate" unless it decodes to an X.509 CA certificate.
dizodi::detail::Result<std::string> checkedCertificateBody(const std::optional<std::string>& certificate);

}  // namespace dizodi::ble

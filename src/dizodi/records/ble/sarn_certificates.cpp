/*
 * Holds the process-wide certificate settings and reduces certificates to their base64 body. A
 * certificate to be checked is stripped first, then wrapped in fresh begin and end lines and
 * tested, so full PEM text and a bare body take the same path.
 */
#include "dizodi/records/ble/sarn_certificates.h"

#include <array>

#include "dizodi/platform/internal/process_slot.h"
#include "dizodi/platform/tls/ca_certificates.h"

namespace dizodi::ble {

std::shared_ptr<const SarnCertificateSettings> sarnCertificateSettings() {
  return detail::processSlot<const SarnCertificateSettings>().get(
      [] { return std::make_shared<const SarnCertificateSettings>(); });
}

void setSarnCertificateSettings(SarnCertificateSettings settings) {
  detail::processSlot<const SarnCertificateSettings>().set(
      std::make_shared<const SarnCertificateSettings>(std::move(settings)));
}

std::string certificateBody(std::string pem) {
  const std::string b = "-----BEGIN CERTIFICATE-----";
  const std::string e = "-----END CERTIFICATE-----";
  // The longer forms come before each bare marker, since removing the marker first would leave its
  // space or line feed behind.
  const std::array<std::string, 10> removals{
      b + " \n",        b + "\n",          b,         "\n" + e + "\n", "\n" + e + " \n",
      "\n " + e + "\n", "\n " + e + " \n", e + " \n", e + "\n",        e};
  for (const auto& r : removals) {
    // The search resumes at the cut, where the following text has moved up.
    for (auto at = pem.find(r); at != std::string::npos; at = pem.find(r, at)) pem.erase(at, r.size());
  }
  return pem;
}

dizodi::detail::Result<std::string> checkedCertificateBody(const std::optional<std::string>& certificate) {
  auto fail = [](const char* text) { return KVXError::custom(text, KVXErrorCode::unknow); };
  if (!certificate || certificate->empty()) return fail("The device CA certificate is not configured");
  auto body = certificateBody(*certificate);
  std::string pem = "-----BEGIN CERTIFICATE-----\n" + body;
  // Stripping the end line can take the line feed before it too, and the new end line must start
  // on its own line.
  if (!pem.ends_with('\n')) pem += '\n';
  pem += "-----END CERTIFICATE-----\n";
  if (!platform::isCaCertificatePem(pem)) return fail("The certificate is not a valid CA certificate");
  return body;
}

}  // namespace dizodi::ble

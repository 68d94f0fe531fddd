#pragma once
// CA certificates trusted in addition to the system store (a cloud's or a
// broker's own CA), read once from PEM text and added to each TLS context a
// client makes.
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

struct ssl_ctx_st;
struct x509_st;

namespace dizodi::platform {

class CaCertificates {
 public:
  CaCertificates() = default;
  // Every certificate in `pem`; text that is not a certificate is skipped.
  static CaCertificates fromPem(std::string_view pem);

  bool empty() const { return certificates_.empty(); }
  std::size_t size() const { return certificates_.size(); }
  // Adds them to the context's trust store (the store keeps its own
  // references); returns how many the store took. Never throws.
  int addTo(ssl_ctx_st* context) const noexcept;

 private:
  struct Free {
    void operator()(x509_st* certificate) const noexcept;
  };
  std::vector<std::unique_ptr<x509_st, Free>> certificates_;
};

// True when `pem` holds, first, one X.509 certificate of a certificate
// authority (basic constraints CA). Never throws.
bool isCaCertificatePem(std::string_view pem) noexcept;

}  // namespace dizodi::platform

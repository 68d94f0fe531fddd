/*
 * Parses PEM text into owned X509 objects and adds them to the certificate store of a TLS context.
 * Parsing and adding both clear OpenSSL's per-thread error queue when done, so that expected
 * failures are not mistaken for errors of a later TLS call.
 */
#include "dizodi/platform/tls/ca_certificates.h"

#include <climits>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace dizodi::platform {

void CaCertificates::Free::operator()(X509* certificate) const noexcept { X509_free(certificate); }

CaCertificates CaCertificates::fromPem(std::string_view pem) {
  CaCertificates out;
  if (pem.empty() || pem.size() > INT_MAX) return out;
  // The BIO reads the caller's memory without copying it, and its length is an int, hence the
  // INT_MAX check above.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return out;
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    std::unique_ptr<X509, Free> owned(certificate);
    out.certificates_.push_back(std::move(owned));
  }
  ERR_clear_error();  // the end of the text reads as an error
  return out;
}

int CaCertificates::addTo(SSL_CTX* context) const noexcept {
  X509_STORE* store = context ? SSL_CTX_get_cert_store(context) : nullptr;
  // A null context ends here too, with nothing added.
  if (!store) return 0;
  int added = 0;
  for (const auto& certificate : certificates_) {
    if (X509_STORE_add_cert(store, certificate.get()) == 1) ++added;
  }
  ERR_clear_error();  // a certificate the store already holds is not a failure
  return added;
}

bool isCaCertificatePem(std::string_view pem) noexcept {
  if (pem.empty() || pem.size() > INT_MAX) return false;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return false;
  std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                          &X509_free);
  ERR_clear_error();
  // X509_check_ca gives 0 for a certificate that is no CA and different positive values for the
  // ways one can qualify, so each of those passes.
  return certificate && X509_check_ca(certificate.get()) >= 1;
}

}  // namespace dizodi::platform

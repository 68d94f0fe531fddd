#include "dizodi/platform/tls/openssl_init.h"

#include <openssl/ssl.h>

namespace dizodi::platform {

void initialiseOpenSsl() {
  // OpenSSL makes this thread-safe and runs it once.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

}  // namespace dizodi::platform

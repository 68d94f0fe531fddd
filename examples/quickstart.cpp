// Configures the library and prints what it knows about itself.
//
// Usage: quickstart [development|production]
#include <cstdio>
#include <cstring>

#include "dizodi/dizodi.h"

int main(int argc, char** argv) {
  auto& sdk = DIZodi::shared();

  KVXNetworkEnvironment env = KVXNetworkEnvironment::production;
  if (argc > 1 && std::strcmp(argv[1], "development") == 0) env = KVXNetworkEnvironment::development;
  sdk.setTargetEnviroment(env);

  // The platform's own account: the built-in handler keeps the tokens.
  sdk.setCustomAuthenticate(KVXAuthMethod::withKivoAuthenticate{}, nullptr);

  std::printf("dizodi %s\n", sdk.version().c_str());
  std::printf("environment: %s\n", KVXApiClient::shared().environment() == KVXNetworkEnvironment::production
                                       ? "production"
                                       : "development (staging)");
  std::printf("signed in: %s\n", sdk.auth()->isAuthenticated() ? "yes" : "no");
  return 0;
}

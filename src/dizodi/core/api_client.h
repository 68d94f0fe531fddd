#pragma once
// The process-wide REST client value: which hosts every request goes to.
#include <atomic>
#include <cstdint>

enum class KVXNetworkEnvironment { development, production };

class KVXApiClient {
 public:
  static KVXApiClient& shared();

  // The environment byte: 0 staging (development), non-zero production.
  std::uint8_t environmentByte() const { return environment_.load(); }
  KVXNetworkEnvironment environment() const {
    return environmentByte() ? KVXNetworkEnvironment::production : KVXNetworkEnvironment::development;
  }
  void setEnvironment(KVXNetworkEnvironment e) {
    environment_.store(e == KVXNetworkEnvironment::production ? 1 : 0);
  }

 private:
  KVXApiClient() = default;
  std::atomic<std::uint8_t> environment_{1};  // production at start
};

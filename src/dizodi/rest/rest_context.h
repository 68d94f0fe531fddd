#pragma once
// What building a request needs from outside the REST layer: the environment
// and the hosts, the app's credentials, the signed-in user's token, the cached
// partner endpoint and this installation's id. The facade implements it over
// its own fields, its REST client, its data cache and the key-value store;
// tests implement it with plain values.
#include <memory>
#include <optional>
#include <string>

namespace dizodi {
struct HostSettings;
}

namespace dizodi::rest {

class RestContext {
 public:
  virtual ~RestContext() = default;

  // True in production, false in staging (development).
  virtual bool production() const = 0;
  // The hosts requests go to (never null).
  virtual std::shared_ptr<const dizodi::HostSettings> hostSettings() const = 0;
  // The app's key and secret. The secret and the token are secrets: never log them.
  virtual std::optional<std::string> appKey() const = 0;
  virtual std::optional<std::string> appSecret() const = 0;
  // The signed-in user's platform access token: requests carry it, and a
  // sign-in, token exchange or refresh stores the new one here.
  virtual std::optional<std::string> accessToken() const = 0;
  virtual void setAccessToken(std::optional<std::string> token) = 0;
  // The three at once, as every request carries them.
  struct Credentials {
    std::optional<std::string> appKey;
    std::optional<std::string> appSecret;
    std::optional<std::string> accessToken;
  };
  virtual Credentials credentials() const { return {appKey(), appSecret(), accessToken()}; }
  // The url of the cached partner information's first API endpoint.
  virtual std::optional<std::string> partnerEndpoint() const = 0;
  // This installation's id ("fromid" on every request).
  virtual std::optional<std::string> installationId() const = 0;
};

}  // namespace dizodi::rest

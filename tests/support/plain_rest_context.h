/*
 * Answers each query of the REST context from a public field, so a test sets a field and the next
 * call sees it. Nothing is locked: a test that shares the object between threads must order the
 * writes itself.
 */
#pragma once
// A REST context of plain values, for objects under test that need one but
// send no request through it.
#include <memory>
#include <optional>
#include <string>

#include "dizodi/rest/api_client.h"
#include "dizodi/rest/rest_context.h"

namespace dizodi::test {

class PlainRestContext : public rest::RestContext {
 public:
  bool production() const override { return productionEnvironment; }
  std::shared_ptr<const dizodi::HostSettings> hostSettings() const override { return hosts; }
  std::optional<std::string> appKey() const override { return key; }
  std::optional<std::string> appSecret() const override { return secret; }
  std::optional<std::string> accessToken() const override { return token; }
  void setAccessToken(std::optional<std::string> t) override { token = std::move(t); }
  std::optional<std::string> partnerEndpoint() const override { return partner; }
  std::optional<std::string> installationId() const override { return installation; }

  bool productionEnvironment = true;
  // Default-constructed settings, so hostSettings() is not null unless a test makes it so.
  std::shared_ptr<const dizodi::HostSettings> hosts = std::make_shared<const dizodi::HostSettings>();
  std::optional<std::string> key, secret, token, partner, installation;
};

}  // namespace dizodi::test

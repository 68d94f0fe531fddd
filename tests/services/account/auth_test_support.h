#pragma once
// What the account tests share (beside support/sign_in.h): app handlers
// whose answers the test sets, and a store that refuses a key.
#include <atomic>
#include <optional>
#include <string>

#include "dizodi/platform/key_value_store.h"
#include "dizodi/records/account/auth.h"

namespace dizodi::test {

// An app handler: every answer comes at once, as set.
class ScriptedHandler : public KVXiAuth {
 public:
  bool isAuthenticated(const KVXAuthMethod&) override { return token.has_value(); }
  void getAccessToken(const KVXAuthMethod&, dizodi::Completion<std::string> c) override { c(token, tokenError); }
  void refreshAccessToken(const KVXAuthMethod&, dizodi::Completion<std::string> c) override {
    c(refreshed, tokenError);
  }
  void getUserInfo(const KVXAuthMethod&, dizodi::Completion<KVXUser> c) override {
    ++userInfoCalls;
    c(user, userError);
  }
  void signIn(const KVXAuthMethod& method, dizodi::AuthCompletion c) override {
    ++signIns;
    if (const auto* partner = method.as<KVXAuthMethod::withParnerToken>()) lastPartnerToken = partner->token;
    c(KVXAuthResponse::success, std::nullopt);
  }

  std::optional<std::string> token = std::string("app-token");
  std::optional<std::string> refreshed;
  std::optional<KVXError> tokenError;
  std::optional<KVXUser> user;
  std::optional<KVXError> userError;
  std::optional<std::string> lastPartnerToken;
  int signIns = 0;
  int userInfoCalls = 0;
};

// A handler that keeps every default of the protocol.
class DefaultsHandler : public KVXiAuth {
 public:
  bool isAuthenticated(const KVXAuthMethod&) override { return false; }
  void getAccessToken(const KVXAuthMethod&, dizodi::Completion<std::string> c) override {
    c(std::nullopt, std::nullopt);
  }
  void refreshAccessToken(const KVXAuthMethod&, dizodi::Completion<std::string> c) override {
    c(std::nullopt, std::nullopt);
  }
};

// A store whose writes of one key fail (a full disk, say), from the start or
// from refuse(true) on.
class RefusingKeyStore final : public platform::KeyValueStore {
 public:
  explicit RefusingKeyStore(std::string refused, bool refusing = true)
      : refused_(std::move(refused)), refusing_(refusing) {}
  std::optional<std::string> string(std::string_view key) override { return kept_.string(key); }
  bool setString(std::string_view key, std::optional<std::string> value) override {
    if (refusing_ && key == refused_ && value) return false;
    return kept_.setString(key, std::move(value));
  }
  void refuse(bool on) { refusing_ = on; }

 private:
  std::string refused_;
  std::atomic<bool> refusing_;
  platform::MemoryKeyValueStore kept_;
};

}  // namespace dizodi::test

#pragma once
// The partner's own account kit as an app links it, for the partner sign-in:
// it signs the user in with the partner and hands the library the partner's
// token, which the library exchanges for the platform's own. It keeps its
// user over a restart of the app, as such a kit keeps its session.
#include <optional>
#include <string>

#include "dizodi/dizodi.h"

#include "sim/cloud_model.h"
#include "sim/event_log.h"

namespace dizodi::sim {

class PartnerAccount final : public KVXiAuth {
 public:
  PartnerAccount(CloudModel& cloud, EventLog& log) : cloud_(cloud), log_(log) {}

  // Who the app signs in next, and whether with a wrong password.
  void willSignIn(const SimUser& user, bool wrongPassword) {
    next_ = user;
    wrong_ = wrongPassword;
  }

  // The user the kit holds a session of; empty when none.
  std::string user() const { return token_.empty() ? std::string() : cloud_.holderOf(token_); }

  bool isAuthenticated(const KVXAuthMethod&) override { return !token_.empty(); }
  void getAccessToken(const KVXAuthMethod&, dizodi::Completion<std::string> completion) override;
  // Under this method the library refreshes with the platform's refresh
  // token: the kit is never asked.
  void refreshAccessToken(const KVXAuthMethod&, dizodi::Completion<std::string> completion) override;
  void signIn(const KVXAuthMethod& method, dizodi::AuthCompletion completion) override;
  void signOut(const KVXAuthMethod& method, dizodi::AuthCompletion completion) override;

 private:
  CloudModel& cloud_;
  EventLog& log_;
  std::optional<SimUser> next_;
  bool wrong_ = false;
  std::string token_;  // the partner's token of the signed-in user (a secret)
};

}  // namespace dizodi::sim

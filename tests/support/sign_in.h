#pragma once
// What tests that sign in share: the report of an account operation (a
// sign-in, a sign-out) and the sign-in method of the built-in handler.
#include <optional>
#include <string>
#include <utility>

#include "dizodi/records/account/auth.h"

#include "support/liveness.h"

namespace dizodi::test {

struct AuthOutcome {
  std::optional<KVXAuthResponse> response;
  std::optional<KVXError> error;
  int calls = 0;
  Liveness alive;  // a completion that runs after the outcome is gone records nothing
  dizodi::AuthCompletion completion() {
    return [this, token = alive.token()](KVXAuthResponse r, std::optional<KVXError> e) {
      if (token.expired()) return;
      response = r;
      error = std::move(e);
      ++calls;
    };
  }
  std::string message() const { return error ? error->description() : std::string("(no error)"); }
};

// The account of the built-in handler with this email (or user name or
// phone), password "pass-1".
inline KVXAuthMethod kivoAccount(std::optional<std::string> email = std::string("a@b.cd"),
                                 std::optional<std::string> username = std::nullopt,
                                 std::optional<std::string> phone = std::nullopt) {
  return KVXAuthMethod::withKivoAuthenticate{std::move(email), std::move(username), std::move(phone), "pass-1"};
}

}  // namespace dizodi::test

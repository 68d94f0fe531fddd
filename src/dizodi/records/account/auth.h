#pragma once
// How users authenticate: the declared method, the result of an account
// operation, and the handler protocol an app implements for its own methods.
#include <any>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "dizodi/core/error.h"
#include "dizodi/core/json_fwd.h"
#include "dizodi/records/account/user.h"

namespace dizodi::detail {
// True when T is one of the variant's alternatives.
template <class T, class V>
inline constexpr bool isVariantAlternative = false;
template <class T, class... Ts>
inline constexpr bool isVariantAlternative<T, std::variant<Ts...>> = (std::is_same_v<T, Ts> || ...);
}  // namespace dizodi::detail

// The authentication method. Two methods are the same method when they are the
// same case; payloads are never compared. Payloads may hold secrets: never log them.
class KVXAuthMethod {
 public:
  struct withCredential {
    std::any credential;
  };
  struct withEmail {
    std::string email;
    std::string password;
  };
  struct withParnerToken {
    std::string token;
  };
  struct verifySmsMethod {
    std::string code;
  };
  struct withKivoAuthenticate {
    std::optional<std::string> email{};
    std::optional<std::string> username{};
    std::optional<std::string> phone{};
    std::string password{};
  };
  struct withPartnerAuthenticateMethod {};

  using Value = std::variant<withCredential, withEmail, withParnerToken, verifySmsMethod, withKivoAuthenticate,
                             withPartnerAuthenticateMethod>;

  // Each case converts. The constraint names the cases themselves: asking
  // whether Value is constructible from Case would ask again about this
  // constructor when Case is KVXAuthMethod (some compilers then fail).
  template <class Case>
  requires dizodi::detail::isVariantAlternative<Case, Value> KVXAuthMethod(Case c)
      : value_(std::move(c)) {}  // NOLINT(google-explicit-constructor): cases convert

  const Value& value() const { return value_; }
  template <class Case>
  bool is() const {
    return std::holds_alternative<Case>(value_);
  }
  template <class Case>
  const Case* as() const {
    return std::get_if<Case>(&value_);
  }
  bool sameMethod(const KVXAuthMethod& other) const { return value_.index() == other.value_.index(); }

 private:
  Value value_;
};

enum class KVXAuthResponse { success, failure };

namespace dizodi {
using AuthCompletion = std::function<void(KVXAuthResponse, std::optional<KVXError>)>;
}  // namespace dizodi

// An authentication handler. A handler may call a completion later, on any
// thread; the library moves the work back onto its queue.
class KVXiAuth {
 public:
  virtual ~KVXiAuth() = default;

  virtual bool isAuthenticated(const KVXAuthMethod& method) = 0;
  virtual void getAccessToken(const KVXAuthMethod& method, dizodi::Completion<std::string> completion) = 0;
  virtual void refreshAccessToken(const KVXAuthMethod& method, dizodi::Completion<std::string> completion) = 0;
  // Default: no user and no error, at once.
  virtual void getUserInfo(const KVXAuthMethod& method, dizodi::Completion<KVXUser> completion);
  // Defaults: signIn, signUp and resetPassword complete at once with failure
  // and undefinedAuthMethod (the handler provides no such operation);
  // signOut completes at once with success.
  virtual void signIn(const KVXAuthMethod& method, dizodi::AuthCompletion completion);
  virtual void signUp(const KVXAuthMethod& method, dizodi::AuthCompletion completion);
  virtual void signOut(const KVXAuthMethod& method, dizodi::AuthCompletion completion);
  virtual void resetPassword(const std::string& text, dizodi::AuthCompletion completion);
};

// The answer of the token exchange route.
struct KVXTokenResponse {
  std::optional<std::string> accessToken;
  std::optional<std::string> tokenType;
  std::optional<std::string> refreshToken;
  std::optional<std::string> idToken;

  static KVXTokenResponse fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};

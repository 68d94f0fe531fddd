// The cloud model's account routes: sign-up, the e-mailed verification code
// and the password reset it allows, the account's mode (disabled or active),
// the custom token and the activation codes made with it, and the partner's
// phone-number routes, which no method the world declares may reach.
#include <algorithm>
#include <cstdio>

#include "sim/cloud_model.h"

namespace dizodi::sim {
namespace {

using Json = nlohmann::json;

platform::HttpResponse json(long status, const Json& body) { return {status, body.dump()}; }

std::string textOf(const Json& j, const char* key) {
  // A body that is no object, a missing key and a value that is no string all read as empty, so
  // the routes need no type checks of their own.
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string CloudModel::newCode(const char* kind) {
  // The mask keeps 32 bits, at most 8 hex digits, which fit the buffer with the closing zero. The
  // running number keeps codes apart even if the random part repeats: number 7 and a draw ending
  // in beef give "vc-7-0000beef".
  char hex[12];
  std::snprintf(hex, sizeof hex, "%08llx", static_cast<unsigned long long>(random_.next() & 0xffffffffULL));
  std::string code = std::string(kind) + "-" + std::to_string(nextId_++) + "-" + hex;
  secrets_.insert(code);
  return code;
}

std::string CloudModel::mailedCode(const std::string& email) const {
  // Searched from the newest, so after two mails the later code is returned. The earlier one still
  // works in the verify route until it is used.
  for (auto it = mailedCodes_.rbegin(); it != mailedCodes_.rend(); ++it) {
    if (it->second == email) return it->first;
  }
  return {};
}

std::optional<platform::HttpResponse> CloudModel::openAccountRoute(const std::string& route, const Json& body) {
  // Matched anywhere in the route, whatever its prefix, and counted before the 404, so the count
  // shows that such a call was made.
  if (route.find("get-otp") != std::string::npos || route.find("verify-otp") != std::string::npos ||
      route.find("update-pwd") != std::string::npos) {
    ++phoneRequests_;
    return json(404, Json::object());
  }
  if (route == "api/v1/authen/signup") {
    const std::string email = textOf(body, "email");
    bool taken = signedUp_.count(email) > 0;
    for (const auto& u : users_) taken = taken || u.email == email;
    // Checked before `taken`, so a malformed request for a used address is told only that it is
    // not valid. Five characters of password are refused, six pass.
    if (email.find('@') == std::string::npos || textOf(body, "password").size() < 6) {
      return json(400, Json{{"message", "The sign-up is not valid"}});
    }
    if (taken) return json(400, Json{{"message", "The email address is already in use"}});
    // Only the address is noted and `users_` stays as it is, so a reset mail for it is still
    // answered with success false.
    signedUp_.insert(email);
    log_.add("cloud: " + email + " signed up");
    return json(200, Json{{"success", true}});
  }
  if (route == "api/v1/authen/sendemail_reset") {
    const std::string email = textOf(body, "email");
    for (const auto& u : users_) {
      if (u.email != email) continue;
      mailedCodes_.emplace_back(newCode("vc"), email);
      ++mailCount_[email];
      log_.add("cloud: a verification code is mailed to " + u.id);
      return json(200, Json{{"success", true}});
    }
    // An unknown address also gets status 200: the caller has to read `success`, not the status.
    return json(200, Json{{"success", false}});
  }
  if (route != "api/v1/authen/verify") return std::nullopt;
  const std::string code = textOf(body, "code");
  const auto mailed = std::find_if(mailedCodes_.begin(), mailedCodes_.end(),
                                   [&](const auto& c) { return !code.empty() && c.first == code; });
  if (mailed == mailedCodes_.end()) return json(200, Json{{"success", false}, {"message", "The code is not valid"}});
  // Without a new password this is only a check and the code stays valid, so a client can verify
  // first and reset with the same code afterwards. A password that is too short does not use it up
  // either.
  if (!body.contains("newpassword")) return json(200, Json{{"success", true}});
  const std::string password = textOf(body, "newpassword");
  if (password.size() < 6) return json(200, Json{{"success", false}, {"message", "The password is too short"}});
  for (auto& u : users_) {
    if (u.email != mailed->second) continue;
    u.password = password;
    secrets_.insert(password);
    userSecrets_[u.id].insert(password);
    resetCodes_[code] = u.id;
    log_.add("cloud: " + u.id + " reset the password with a code");
  }
  // Erased only after the loop, which reads the address through `mailed`. From here on the code is
  // refused as not valid.
  mailedCodes_.erase(mailed);
  return json(200, Json{{"success", true}});
}

std::optional<platform::HttpResponse> CloudModel::accountRoute(const SimUser& u, const std::string& route,
                                                               const Json& body) {
  if (route == "user/extrainfo") {
    return json(200, Json{{"userId", u.id}, {"userMode", disabled_.count(u.id) ? 1 : 0}});
  }
  if (route == "user/extrainfo/usermode") {
    const auto mode = body.is_object() ? body.value("userMode", -1) : -1;
    if (mode != 0 && mode != 1) return json(400, Json{{"message", "unknown mode"}});
    // `insert` and `erase` return different types, so both sides are cast to void for the
    // conditional to compile.
    mode == 1 ? (void)disabled_.insert(u.id) : (void)disabled_.erase(u.id);
    ++modeChanges_;
    log_.add("cloud: " + u.id + (mode == 1 ? " disabled the account" : " re-activated the account"));
    return json(200, Json{{"success", true}});
  }
  if (route == "authen/token/custom") {
    const std::string token = newCode("ct");
    // The token is tied to its user and making a code does not use it up, so one token can make
    // several activation codes.
    customTokens_[token] = u.id;
    userSecrets_[u.id].insert(token);
    return json(200, Json{{"token", token}});
  }
  if (route == "cloudconfig/generate") {
    const Json config = body.is_object() ? body.value("config", Json::object()) : Json::object();
    const auto token = customTokens_.find(textOf(config, "token"));
    // Another user's token is answered just like an unknown one.
    if (token == customTokens_.end() || token->second != u.id) {
      return json(401, Json{{"message", "The token is not valid"}});
    }
    const std::string home = textOf(config, "locationId");
    const auto homes = homesHeldBy(u);
    // A code may name no home or any home the user holds, but `registerWithCode` accepts only one
    // whose home equals `u.home`.
    if (!home.empty() && std::find(homes.begin(), homes.end(), home) == homes.end()) {
      return json(400, Json{{"message", "unknown location"}});
    }
    const std::string code = newCode("ac");
    activeCodes_[code] = ActiveCode{u.id, home};
    userSecrets_[u.id].insert(code);
    log_.add("cloud: " + u.id + " holds a new activation code" + (home.empty() ? "" : " for " + home));
    return json(200, Json{{"code", code}, {"expireIn", body.value("expireIn", 60)}});
  }
  if (route == "cloudconfig/remove") {
    const auto code = activeCodes_.find(textOf(body, "code"));
    // This route answers with a bare true or false and status 200, also when the code belongs to
    // someone else.
    if (code == activeCodes_.end() || code->second.owner != u.id) return platform::HttpResponse{200, "false"};
    activeCodes_.erase(code);
    log_.add("cloud: " + u.id + " removed an activation code");
    return platform::HttpResponse{200, "true"};
  }
  return std::nullopt;
}

void CloudModel::supportReactivates(const std::string& userId) {
  // Changes the mode without touching `modeChanges_`, which counts the requests accepted by the
  // usermode route.
  disabled_.erase(userId);
  log_.add("cloud: the support desk re-activated " + userId);
}

// Adds a device on behalf of the code's owner through the ordinary device route and returns its
// uuid. A code for the wrong home is refused but kept. Once the add has been tried the code is
// gone, whatever the answer was.
std::optional<std::string> CloudModel::registerWithCode(const std::string& code) {
  const auto it = activeCodes_.find(code);
  if (it == activeCodes_.end()) return std::nullopt;
  const SimUser& u = *user(it->second.owner);
  if (it->second.home != u.home) return std::nullopt;
  from_ = "phone-2";  // the device's own registration, not the app's
  char mac[18];
  std::snprintf(mac, sizeof mac, "A0:%02X:%02X:%02X:%02X:%02X", static_cast<unsigned>(random_.below(256)),
                static_cast<unsigned>(random_.below(256)), static_cast<unsigned>(random_.below(256)),
                static_cast<unsigned>(random_.below(256)), static_cast<unsigned>(random_.below(256)));
  const Json record{{"locationId", u.home}, {"mac", mac}, {"productId", kPlugProduct}, {"label", "Box"}};
  const auto answer = deviceRoute(u, "device/add", Json::array({record}));
  from_.clear();
  noteVersions(true);
  activeCodes_.erase(it);
  if (!answer || answer->statusCode != 200 || !answer->data) return std::nullopt;
  // Parsing without exceptions turns malformed text into a discarded value, which the array test
  // below rejects.
  const Json added = Json::parse(*answer->data, nullptr, false);
  if (!added.is_array() || added.empty()) return std::nullopt;
  return added[0].value("uuid", "");
}

}  // namespace dizodi::sim

// The app's account screens: the user's information and token, sign-up, the
// password reset by an e-mailed code, the partner's phone-number flow, the
// account's extra information, mode and authorisation code, and the
// activation codes a device or TV box registers with.
#include "dizodi/services/account/user_services.h"
#include "dizodi/services/device/device_services.h"
#include "dizodi/dizodi.h"

#include "sim/world.h"
#include "support/test_facade.h"

namespace dizodi::sim {

void World::actOnAccount() {
  const std::string owner = storedUser().empty() ? appUser_ : storedUser();
  const SimUser& u = random_.pick(cloud_.users());
  const auto authDone = [this](std::size_t id) {
    return [this, id](KVXAuthResponse response, std::optional<KVXError> e) {
      if (response == KVXAuthResponse::success && e) fail("a call completed with success and an error");
      completed(id, e, response != KVXAuthResponse::success);
    };
  };
  // A user with a code in the mail mostly goes on to use it.
  bool codeMailed = false;
  for (const auto& x : cloud_.users()) codeMailed = codeMailed || !cloud_.mailedCode(x.email).empty();
  switch (codeMailed && random_.chance(50) ? 6 : random_.below(12)) {
    case 0:
      return readAccount();
    case 1: {
      const auto id = track("getUserInfo");
      return app().auth()->getUserInfo([this, id](std::optional<KVXError> e) { completed(id, e); });
    }
    case 2: {
      const auto id = track("refreshAccessToken");
      return app().auth()->refreshAccessToken([this, id, process = process_](std::optional<KVXError> e) {
        completed(id, e);
        if (process != process_ || e) return;
        // A new access token is the app's user's, and the facade uses it.
        const auto token = facade_->accessToken();
        if (!token || cloud_.holderOf(*token) != appUser_) {
          fail("a refresh reported done but the facade's token is not one of '" + appUser_ + "'");
        }
      });
    }
    case 3: {
      // Mostly a new address; sometimes a user's, or a short password.
      const std::string email =
          random_.chance(70) ? "new" + std::to_string(random_.below(1000)) + "@example.com" : u.email;
      const std::string password = random_.chance(15) ? "pw1" : "pw-new-" + std::to_string(random_.below(1000000));
      cloud_.addSecret(password);
      const auto id = track("signUp " + email);
      return app().auth()->signUp(
          KVXAuthMethod::withKivoAuthenticate{email, std::string("name"), std::nullopt, password},
          [this, id, email, done = authDone(id)](KVXAuthResponse response, std::optional<KVXError> e) {
            done(response, e);
            if (!e && response == KVXAuthResponse::success && !cloud_.signedUp(email)) {
              fail("a sign-up of " + email + " reported done but the cloud holds no such account");
            }
          });
    }
    case 4: {
      const auto id = track("resetPassword");
      return app().auth()->resetPassword(u.email, authDone(id));
    }
    case 5: {
      const std::string email = random_.chance(80) ? u.email : "nobody@example.com";
      const auto id = track("requestKivoVerifyCode " + email);
      return app().auth()->requestKivoVerifyCode(
          email, [this, id, email, mailed = cloud_.codesMailedTo(email), done = authDone(id)](
                     KVXAuthResponse response, std::optional<KVXError> e) {
            done(response, e);
            if (response == KVXAuthResponse::success && cloud_.codesMailedTo(email) == mailed) {
              fail("a verification code was reported sent to " + email + " but the cloud mailed none");
            }
          });
    }
    case 6:
    case 7: {
      // The code a user read in the mail, or one mistyped.
      const SimUser* mailed = &u;
      for (const auto& x : cloud_.users()) {
        if (!cloud_.mailedCode(x.email).empty()) mailed = &x;
      }
      std::string code = cloud_.mailedCode(mailed->email);
      if (code.empty() || random_.chance(20)) code = "vc-0-mistyped";
      if (random_.chance(50)) {
        const auto id = track("verifyKivoAuthenCode");
        return app().auth()->verifyKivoAuthenCode(
            code, [this, id, code, done = authDone(id)](KVXAuthResponse response, std::optional<KVXError> e) {
              done(response, e);
              if (response == KVXAuthResponse::success && code.rfind("vc-0-", 0) == 0) {
                fail("a mistyped verification code was reported valid");
              }
            });
      }
      const std::string password = random_.chance(10) ? "short" : "pw-reset-" + std::to_string(random_.below(1000000));
      cloud_.addSecret(password);
      const auto id = track("resetKivoPasswordWith " + mailed->id);
      return app().auth()->resetKivoPasswordWith(
          code, password,
          [this, id, code, password, done = authDone(id)](KVXAuthResponse response, std::optional<KVXError> e) {
            done(response, e);
            if (response != KVXAuthResponse::success) return;
            // The reset must have taken: the user signs in with the new password from now on.
            const std::string reset = cloud_.passwordResetBy(code);
            if (reset.empty()) return fail("a password reset was reported done but the cloud refused the code");
          });
    }
    case 8: {
      // The partner's phone-number flow: neither method the world declares
      // allows it, so nothing may reach the partner's account API.
      const std::string phone = "0" + std::to_string(900000000 + random_.below(99999999));
      switch (random_.below(3)) {
        case 0:
          return app().auth()->requestPartnerSecureCode(phone, authDone(track("requestPartnerSecureCode")));
        case 1:
          return app().auth()->verifyPartnerSecureCode(phone, "123456", authDone(track("verifyPartnerSecureCode")));
        default: {
          const std::string password = "pw-partner-" + std::to_string(random_.below(1000000));
          cloud_.addSecret(password);
          return app().auth()->updatePartnerPassword(password, authDone(track("updatePartnerPassword")));
        }
      }
    }
    case 9: {
      const auto id = track("getUserExtraInfo");
      return app().user()->getUserExtraInfo(
          [this, id, process = process_](std::optional<KVXUserExtraInfo> info, std::optional<KVXError> e) {
            completed(id, e);
            if (process != process_) return;
            if (e && info) fail("getUserExtraInfo handed out information with its error");
            if (!e && info && info->userID && *info->userID != appUser_) {
              fail("getUserExtraInfo handed out the information of " + *info->userID + " while the user is '" +
                   appUser_ + "'");
            }
          });
    }
    case 10: {
      const auto id = track("getAuthenCode");
      return app().user()->getAuthenCode(codeDone(id, "getAuthenCode"));
    }
    default: {
      const bool disable = random_.chance(50);
      const auto id = track(disable ? "disableAccount" : "reActiveAccount");
      auto done = [this, id, disable, owner, changes = cloud_.modeChanges()](bool ok, std::optional<KVXError> e) {
        completed(id, e, !ok);
        if (ok && e) fail("the account's mode was reported set with an error");
        // Unless another call set it again since, the mode is the one asked for.
        const int since = cloud_.modeChanges() - changes;
        if (ok && (since == 0 || (since == 1 && cloud_.disabled(owner) != disable))) {
          fail("the account's mode was reported set but the cloud did not set it");
        }
      };
      return disable ? app().user()->disableAccount(done) : app().user()->reActiveAccount(done);
    }
  }
}

Completion<KVXActiveCode> World::codeDone(std::size_t id, const std::string& name) {
  return [this, id, name, process = process_](std::optional<KVXActiveCode> code, std::optional<KVXError> e) {
    completed(id, e, !code);
    if (process != process_ || !code || !code->code) return;
    if (e) fail(name + " handed out a code with its error");
    const std::string owner = storedUser().empty() ? appUser_ : storedUser();
    const std::string holder = cloud_.activeCodeOwner(*code->code);
    if (holder != owner) {
      fail(name + " handed out a code of '" + holder + "' while the user is '" + owner + "'");
    }
    codesHeld_.push_back(*code->code);
  };
}

void World::actOnActiveCodes() {
  const std::string owner = storedUser().empty() ? appUser_ : storedUser();
  switch (random_.below(4)) {
    case 0:
    case 1: {
      const std::string home = pickHome();
      const bool tvBox = random_.chance(50);
      const std::string name = tvBox ? "generateZumboxActiveCode" : "generateDeviceActiveCode";
      const auto id = track(name + " " + home);
      // The code's second completion: the wait for a device to register with it.
      const auto added = track(name + ".deviceWait of call " + std::to_string(id));
      auto deviceDone = [this, added, home](std::optional<KVXDevice> device, std::optional<KVXError> e) {
        completed(added, e, !device, uuidOf(device));
        if (device && device->locationID != home) fail("a code's device wait handed out a device of another home");
      };
      aimSignOutMidFlow("a code's device wait");
      if (tvBox) return app().device()->generateZumboxActiveCode(home, codeDone(id, name), deviceDone);
      const std::optional<std::string> verifyId =
          random_.chance(20) ? std::optional<std::string>("VERIFYX") : std::nullopt;
      return app().device()->generateDeviceActiveCode(home, verifyId, codeDone(id, name), deviceDone);
    }
    case 2: {
      // A code the app got, or another user's, or one nobody has.
      std::string code = codesHeld_.empty() || random_.chance(20) ? "ac-0-none" : random_.pick(codesHeld_);
      if (random_.chance(15) && !cloud_.activeCodes().empty()) code = cloud_.activeCodes().begin()->first;
      const auto id = track("removeZumboxActiveCode");
      return app().device()->removeZumboxActiveCode(
          code, [this, id, code, owner](std::optional<bool> removed, std::optional<KVXError> e) {
            completed(id, e, !removed.value_or(false));
            if (!removed.value_or(false)) return;
            if (cloud_.activeCodes().count(code) || cloud_.activeCodeOwner(code) != owner) {
              fail("a code was reported removed but the cloud did not remove it for '" + owner + "'");
            }
          });
    }
    default: {
      // A device typed one of the codes the cloud holds and registers itself.
      if (cloud_.activeCodes().empty()) return;
      const auto code = random_.pick(
          std::vector<std::string>{cloud_.activeCodes().begin()->first, cloud_.activeCodes().rbegin()->first});
      if (const auto device = cloud_.registerWithCode(code)) log_.add("world: " + *device + " registered with a code");
    }
  }
}

void World::readAccount() {
  for (const char* name : {"isAuthenticated", "userInfo", "locations", "selectedLocation"}) {
    log_.add(std::string("app: ") + name);
  }
  checkAccount();
  // The camera cloud's client id is what the app configured, and nothing else.
  const std::string clientId = "cam-client-" + std::to_string(random_.below(100));
  log_.add("app: clientID after config " + clientId);
  app().qmxCamera()->config(clientId);
  if (app().qmxCamera()->clientID() != clientId) fail("clientID is not the id the app configured");
}

void World::settleAccounts() {
  // A disabled account is the app's to re-activate while it holds its
  // session; the others the support desk re-activates.
  if (!appUser_.empty() && storedUser() == appUser_ && cloud_.disabled(appUser_)) {
    const auto id = track("reActiveAccount of the disabled user");
    app().user()->reActiveAccount([this, id](bool ok, std::optional<KVXError> e) {
      completed(id, e, !ok);
      // A session a sign-in under way ends (the account was disabled) may
      // leave the app nothing to ask with: the support desk steps in.
      if (!ok) log_.add("world: the app could not re-activate its account: " + (e ? e->description() : "false"));
    });
    for (int i = 0; i < 2 && !broken_; ++i) advance(30000);
  }
  for (const auto& u : cloud_.users()) {
    if (cloud_.disabled(u.id)) cloud_.supportReactivates(u.id);
  }
}

void World::checkAccount() {
  if (!facade_) return;
  // The handler counts the user as signed in exactly while it holds a session:
  // the stored access token, or the partner kit's own.
  const bool session =
      mix_.partnerSignIn() ? !partner_->user().empty() : store_->string(KVX_KIVO_AUTH_ACCESS_TOKEN_KEY).has_value();
  if (cloud_.phoneRequests() > 0) fail("a partner phone-number request was sent under a method that allows none");
  if (facade_->auth()->isAuthenticated() != session) {
    fail(std::string("isAuthenticated says ") + (session ? "no" : "yes") + " against the session held");
  }
  const std::string owner = storedUser().empty() ? appUser_ : storedUser();
  const auto users = facade_->user();
  if (const auto info = users->userInfo(); info && info->userId && *info->userId != owner) {
    fail("userInfo is " + *info->userId + "'s while the user is '" + owner + "'");
  }
  const auto homes = uuidsIn(users->locations());
  for (const auto& home : homes) {
    if (cloud_.ownerOf(home) != owner) fail("locations holds " + home + " while the user is '" + owner + "'");
  }
  const auto selected = users->selectedLocation();
  const std::string selectedId = selected ? selected->uuid.value_or("") : std::string();
  if (selectedId != selectedHome()) fail("selectedLocation is '" + selectedId + "' but the cache selects another");
}

}  // namespace dizodi::sim

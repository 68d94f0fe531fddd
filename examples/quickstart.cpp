// A small app: tells the library where the cloud is, configures it, signs a
// user in, lists the home's devices and signs out, printing every error with
// its code and the library's log lines.
//
// Usage: quickstart                          the library's version, nothing sent
//        quickstart CLOUD EMAIL PASSWORD     the whole road against CLOUD (an
//                                            origin such as the sandbox's
//                                            http://127.0.0.1:<port>)
#include <cstdio>
#include <future>
#include <optional>
#include <string>

#include "dizodi/dizodi.h"

namespace {

// The sandbox's app credentials; an app uses the ones the platform gave it.
constexpr const char* kAppKey = "sandbox-app-key";
constexpr const char* kAppSecret = "sandbox-app-secret";

// Waits for a completion: completions run on the library's own thread.
std::optional<KVXError> await(const std::function<void(dizodi::ErrorCompletion)>& call) {
  std::promise<std::optional<KVXError>> done;
  call([&done](std::optional<KVXError> error) { done.set_value(std::move(error)); });
  return done.get_future().get();
}

bool failed(const char* step, const std::optional<KVXError>& error) {
  if (!error) return false;
  std::printf("%s failed: \"%s\" (code %lld)\n", step, error->description().c_str(),
              static_cast<long long>(dizodi::rawValue(error->errorCode())));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  auto& sdk = DIZodi::shared();
  std::printf("dizodi %s\n", sdk.version().c_str());
  if (argc != 4) {
    std::printf("no cloud given: nothing sent (quickstart CLOUD EMAIL PASSWORD runs the whole road)\n");
    return argc == 1 ? 0 : 2;
  }
  const std::string cloud = argv[1];
  // The log says why a request failed: a setting that is missing, or what the
  // transport or the cloud answered.
  dizodi::setLogHandler([](std::string_view line) { std::printf("log: %.*s\n", int(line.size()), line.data()); });

  // Once per launch, before any request: the hosts, the environment, the
  // sign-in method, then the app credentials.
  KVXApiClient::shared().setHostSettings(dizodi::HostSettings{.openAPIProduction = cloud,
                                                              .openAPIStaging = cloud,
                                                              .restAPIProduction = cloud,
                                                              .restAPIStaging = cloud,
                                                              .deviceAPI = cloud,
                                                              .partnerAccountAPI = cloud});
  sdk.setTargetEnviroment(KVXNetworkEnvironment::production);
  sdk.setCustomAuthenticate(KVXAuthMethod::withKivoAuthenticate{}, nullptr);
  if (failed("config", await([&](dizodi::ErrorCompletion done) {
               sdk.config(kAppKey, kAppSecret, [done](bool, std::optional<KVXError> error) { done(std::move(error)); });
             }))) {
    return 1;
  }

  const KVXAuthMethod signIn = KVXAuthMethod::withKivoAuthenticate{.email = argv[2], .password = argv[3]};
  if (failed("sign-in", await([&](dizodi::ErrorCompletion done) {
               sdk.auth()->signIn(signIn,
                                  [done](KVXAuthResponse, std::optional<KVXError> error) { done(std::move(error)); });
             }))) {
    return 1;
  }
  std::printf("signed in as %s\n", argv[2]);

  // The sign-in has loaded the homes; the cache hands out snapshots.
  for (const auto& home : KVXDataManager::shared().locationList()) {
    std::printf("home \"%s\"\n", home->label.value_or("").c_str());
    for (const auto& device : home->allDevicesInLocation()) {
      std::printf("  device \"%s\"\n", device.label.value_or("").c_str());
    }
  }

  if (failed("sign-out", await([&](dizodi::ErrorCompletion done) {
               sdk.auth()->signOut([done](KVXAuthResponse, std::optional<KVXError> error) { done(std::move(error)); });
             }))) {
    return 1;
  }
  std::printf("signed out\n");
  return 0;
}

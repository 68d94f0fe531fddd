// A small app on the basic road: tells the library where the cloud is,
// configures it, signs a user in, lists the home's rooms and devices, switches
// a light and hears its state report, and signs out, printing every error
// with its code and the library's log lines. docs/reference.md quotes it.
//
// Usage: quickstart                                the library's version, nothing sent
//        quickstart CLOUD EMAIL PASSWORD [LIGHT]   the whole road against CLOUD (an
//                                                  origin such as the sandbox's
//                                                  http://127.0.0.1:<port>); LIGHT is
//                                                  the label of the light to switch
//                                                  (the sandbox's "Ceiling light")
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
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

// An error: its text and its code.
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
  if (argc != 4 && argc != 5) {
    std::printf("no cloud given: nothing sent (quickstart CLOUD EMAIL PASSWORD [LIGHT] runs the whole road)\n");
    return argc == 1 ? 0 : 2;
  }
  const std::string cloud = argv[1];
  const std::string lightLabel = argc == 5 ? argv[4] : "Ceiling light";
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

  // Signing in loads the user's homes, rooms and devices into the cache; a
  // refused password ends here with the cloud's own text.
  const KVXAuthMethod signIn = KVXAuthMethod::withKivoAuthenticate{.email = argv[2], .password = argv[3]};
  if (failed("sign-in", await([&](dizodi::ErrorCompletion done) {
               sdk.auth()->signIn(signIn,
                                  [done](KVXAuthResponse, std::optional<KVXError> error) { done(std::move(error)); });
             }))) {
    return 1;
  }
  std::printf("signed in as %s\n", argv[2]);

  // The cache hands out snapshots: homes, each home's rooms and devices.
  std::optional<KVXDevice> light;
  for (const auto& home : KVXDataManager::shared().locationList()) {
    std::printf("home \"%s\"\n", home->label.value_or("").c_str());
    for (const auto& room : home->groups()) std::printf("  room \"%s\"\n", room->label.value_or("").c_str());
    for (const auto& device : home->allDevicesInLocation()) {
      std::printf("  device \"%s\"\n", device.label.value_or("").c_str());
      if (device.label == lightLabel && device.uuid) light = device;
    }
  }

  if (light) {
    // Observe the light's state: its hub reports each change. The library
    // holds the observer weakly; the subscription ends with it or with
    // unSubscribeDeviceStateChangeOf.
    auto observer = std::make_shared<int>(0);
    auto reported = std::make_shared<std::promise<bool>>();
    auto heard = std::make_shared<std::atomic<bool>>(false);
    sdk.device()->subscribeStateChangeOfDeviceWith(
        *light->uuid, observer, [reported, heard](std::optional<KVXDeviceState> state, std::optional<KVXError>) {
          if (!state || state->stateValues.empty()) return;
          for (const auto& value : state->stateValues[0].commandValues) {
            auto onOff = std::dynamic_pointer_cast<KVXValueOnOff>(value);
            if (onOff && !heard->exchange(true)) reported->set_value(onOff->on);
          }
        });
    // Switch it on: element 1 of a one-element light. A command has no
    // completion; the state report is the answer.
    std::printf("switching \"%s\" on\n", lightLabel.c_str());
    sdk.device()->sendControlDeviceMessageWith(*light->uuid, KVXValueOnOff::make(1), {1});
    auto report = reported->get_future();
    if (report.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // The hub carried out no command (or none reached it): the road ends
      // here, signed out, with a failure.
      std::printf("no state report from \"%s\"\n", lightLabel.c_str());
      sdk.device()->unSubscribeDeviceStateChangeOf(observer);
      (void)await([&](dizodi::ErrorCompletion done) {
        sdk.auth()->signOut([done](KVXAuthResponse, std::optional<KVXError> error) { done(std::move(error)); });
      });
      return 1;
    } else {
      std::printf("\"%s\" is %s\n", lightLabel.c_str(), report.get() ? "on" : "off");
    }
    sdk.device()->unSubscribeDeviceStateChangeOf(observer);
  } else {
    std::printf("no light \"%s\" in the homes\n", lightLabel.c_str());
  }

  // Sign-out removes what the library kept of the user before it completes.
  if (failed("sign-out", await([&](dizodi::ErrorCompletion done) {
               sdk.auth()->signOut([done](KVXAuthResponse, std::optional<KVXError> error) { done(std::move(error)); });
             }))) {
    return 1;
  }
  std::printf("signed out\n");
  return 0;
}

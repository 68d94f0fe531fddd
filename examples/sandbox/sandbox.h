#pragma once
// A local stand-in for the cloud, its MQTT broker and one hub, for trying the
// library without a real account: the loopback cloud answers a scripted demo
// account and home, the real mosquitto broker runs on a free loopback port
// with a certificate authority made for the run, and a simulated hub answers
// a light's control frame with a state report on the user's report topic.
// As the cloud, it answers a request of the user's without the access token a
// sign-in handed out with HTTP 401, and exchanges only the refresh token it
// handed out: nobody signed in reads nothing. Everything stops when the
// sandbox is destroyed.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "dizodi/rest/api_client.h"

namespace dizodi::sandbox {

// A sign-in with another password is refused as the cloud refuses it: HTTP
// 400 with the error body {"statusCode": 400, "message": kWrongPassword}.
struct DemoAccount {
  std::string email = "demo@example.com";
  std::string password = "sandbox-password";
  std::string appKey = "sandbox-app-key";
  std::string appSecret = "sandbox-app-secret";
};

// Ways the sandbox can be told to fail, as an app must expect of the cloud.
struct Faults {
  // Nothing listens at the cloud's address: every request fails to connect.
  bool cloudDown = false;
  // Every answer of the cloud comes this late.
  std::chrono::milliseconds answerDelay{0};
  // The access tokens a sign-in hands out have expired: requests carrying one
  // are answered HTTP 401 until the app exchanges it for a fresh one.
  bool expiredToken = false;
  // Every change the app asks of the cloud (a POST to the partner API) is
  // refused with an error body, and the hub carries out no command.
  bool refuseCommands = false;
};

class Sandbox {
 public:
  // Says what a fault did, a line at a time (an expired token refused and
  // refreshed, a command refused), from the sandbox's threads.
  using Say = std::function<void(const std::string&)>;
  explicit Sandbox(Faults faults = {}, Say say = {});
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // True when the cloud, the broker and the hub all came up.
  bool ready() const;
  // When not ready: which part did not come up, and why.
  std::string failure() const;
  // The base URL of the loopback cloud ("http://127.0.0.1:<port>").
  std::string cloudURL() const;
  // Host settings with every host at the cloud and the hub listener on a free
  // loopback port.
  dizodi::HostSettings hostSettings() const;
  const DemoAccount& account() const { return account_; }

  static constexpr const char* kWrongPassword = "Incorrect email or password";
  static constexpr const char* kRefused = "The sandbox refuses this command";

 private:
  struct Parts;
  DemoAccount account_;
  std::unique_ptr<Parts> parts_;
};

}  // namespace dizodi::sandbox

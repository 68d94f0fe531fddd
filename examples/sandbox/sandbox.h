#pragma once
// A local stand-in for the cloud, its MQTT broker and one hub, for trying the
// library without a real account: the loopback cloud answers a scripted demo
// account and home, the real mosquitto broker runs on a free loopback port
// with a certificate authority made for the run, and a simulated hub answers
// a light's control frame with a state report on the user's report topic.
// Everything stops when the sandbox is destroyed.
#include <memory>
#include <string>

namespace dizodi::sandbox {

struct DemoAccount {
  std::string email = "demo@example.com";
  std::string password = "sandbox-password";
  std::string appKey = "sandbox-app-key";
  std::string appSecret = "sandbox-app-secret";
};

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // True when the cloud, the broker and the hub all came up.
  bool ready() const;
  // The base URL of the loopback cloud ("http://127.0.0.1:<port>").
  std::string cloudURL() const;
  const DemoAccount& account() const { return account_; }

 private:
  struct Parts;
  DemoAccount account_;
  std::unique_ptr<Parts> parts_;
};

}  // namespace dizodi::sandbox

#pragma once
// The real mosquitto broker for tests: a TLS listener on a free loopback port
// with a CA and server certificate made for the test run. The broker can be
// stopped (gracefully or killed) and started again on the same port.
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace dizodi::test {

// A throw-away certificate authority with one server certificate, made with
// the openssl tool in a private temporary folder.
class TestPki {
 public:
  // `serverNames`: the subjectAltName of the server certificate.
  explicit TestPki(const std::string& serverNames = "IP:127.0.0.1,DNS:localhost");
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path caFile() const { return dir_ / "ca.pem"; }
  std::filesystem::path serverCertFile() const { return dir_ / "server.pem"; }
  std::filesystem::path serverKeyFile() const { return dir_ / "server.key"; }
  // The CA certificate as PEM text.
  std::string caPem() const;
  // Why the certificates could not be made; empty when they were.
  const std::string& failure() const { return failure_; }

 private:
  std::filesystem::path dir_;
  std::string failure_;
};

class MosquittoBroker {
 public:
  // Starts the broker; fails the current test (and leaves running() false)
  // when it does not come up.
  explicit MosquittoBroker(const std::string& serverNames = "IP:127.0.0.1,DNS:localhost");
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  std::string host() const { return "127.0.0.1"; }
  std::uint16_t port() const { return port_; }
  const TestPki& pki() const { return pki_; }
  std::string caPem() const { return pki_.caPem(); }
  bool running() const { return pid_ > 0; }
  // Why the broker did not start; empty when it did.
  const std::string& failure() const { return failure_; }

  // Starts the broker again on the same port; true once it accepts connections.
  bool start();
  // Stops it: SIGTERM (or SIGKILL when `kill`), then waits for the process.
  void stop(bool kill = false);
  // Freezes the running broker (SIGSTOP): connections stay open but nothing
  // is read from them. resume() lets it go on (SIGCONT).
  void pause();
  void resume();
  // The protocol level of each session `clientId` opened, in order, from the
  // broker's log (5 for MQTT 5, 4 for 3.1.1).
  std::vector<int> protocolLevels(const std::string& clientId) const;

 private:
  TestPki pki_;
  std::filesystem::path config_;
  std::string failure_;
  void reserve();
  void unreserve();

  // A socket bound to the port (never listening) while the broker does not
  // hold it: no other program takes the port before the broker binds it or
  // while it restarts. The broker binds it too, as both allow address reuse.
  int reservation_ = -1;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace dizodi::test

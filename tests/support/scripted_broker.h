#pragma once
// A scripted MQTT broker for the client's connection choices: TLS on a free
// loopback port with a certificate of the test PKI, one connection at a time
// on a thread of its own. Each CONNECT is answered as the script says; every
// PUBLISH is counted and never acknowledged; PINGREQ is answered.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/mosquitto_broker.h"

namespace dizodi::test {

class ScriptedBroker {
 public:
  enum class Answer {
    accept,          // CONNACK success
    refuseProtocol,  // CONNACK "unsupported protocol version", then close
    close,           // close without an answer
  };
  // The answer to a CONNECT of this protocol level (5 for MQTT 5, 4 for 3.1.1).
  using Script = std::function<Answer(int protocolLevel)>;

  explicit ScriptedBroker(Script script);
  ~ScriptedBroker();
  ScriptedBroker(const ScriptedBroker&) = delete;
  ScriptedBroker& operator=(const ScriptedBroker&) = delete;

  std::string host() const { return "127.0.0.1"; }
  std::uint16_t port() const;
  std::string caPem() const { return pki_.caPem(); }

  // The protocol level of every CONNECT, in order.
  std::vector<int> connects() const;
  // PUBLISH packets received, over all connections.
  std::size_t publishes() const;
  // Closes the current connection (the client reconnects).
  void dropConnection();

 private:
  struct State;
  TestPki pki_;
  std::shared_ptr<State> state_;
};

}  // namespace dizodi::test

#pragma once
// A simulated hub for tests.
//
// Over MQTT it is a client of the test broker that subscribes to the device
// and location command topics, decodes every command with the library's frame
// reader and answers with the frames its script returns (reply frames echo the
// command's transaction id; the user's topics are at hand). What arrives on
// "<endpoint>/<partner>/dev/settle/cmd" is no command: the hub sends it back
// as it came on the user's notify topic (see HubFixture::settle). Over the local
// network it is a loopback TCP server, announced to an in-process DNS-SD
// browser as "_<location>._tcp", that records each frame and answers with
// scripted bytes.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dizodi/frames/header_codes.h"
#include "dizodi/frames/iot_message.h"

#include "support/in_process_dnssd.h"
#include "support/mosquitto_broker.h"
#include "support/test_mqtt_client.h"

namespace dizodi::test {

struct HubReply {
  std::string topic;
  std::vector<std::uint8_t> payload;
};

class SimulatedHub {
 public:
  struct Identity {
    std::string endpoint;
    std::string partnerId;
    std::string userId;
    std::string hubUuid = "hub0000000001";
  };
  // Runs on the hub's network thread for every command received over MQTT.
  using Script = std::function<std::vector<HubReply>(const MqttMessage& command, const KVXIotMessage& frame)>;

  SimulatedHub(const MosquittoBroker& broker, Identity identity);
  // A hub on the local network only.
  explicit SimulatedHub(Identity identity);
  ~SimulatedHub();
  SimulatedHub(const SimulatedHub&) = delete;
  SimulatedHub& operator=(const SimulatedHub&) = delete;

  // Connected and subscribed.
  bool ready() const { return ready_; }
  const Identity& identity() const { return identity_; }
  void setScript(Script script);

  // The user's topics the hub answers on.
  std::string userReportTopic() const;
  std::string userEventTopic() const;
  std::string userNotifyTopic() const;
  // Publishes a message as the hub (or the cloud) would.
  bool publish(const std::string& topic, const std::vector<std::uint8_t>& payload, int qos = 0);

  std::vector<MqttMessage> commands() const;
  std::optional<MqttMessage> waitForCommand(const std::function<bool(const MqttMessage&)>& match,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // A reply to `command` (a whole frame): the given kind, the command's
  // section and section command, its transaction id, the hub as sender, then
  // `blocks` (already encoded).
  std::vector<std::uint8_t> replyFrame(const std::vector<std::uint8_t>& command, KVXIotMessageCmdType kind,
                                       const std::vector<std::uint8_t>& blocks = {}) const;

  // ---- local network ----
  // Starts the loopback server (once) and announces it for `locationUuid`
  // under a service name that contains the hub's uuid.
  void serveLocalNetwork(InProcessDnssdBrowser& dnssd, const std::string& locationUuid);
  // What the hub answers to each frame: the bytes, or nothing at all (the
  // connection then stays open without an answer) when absent.
  void setLocalAnswer(std::optional<std::vector<std::uint8_t>> answer);
  // The answer chosen by the frame itself (the frame as it came).
  using LocalAnswer = std::function<std::optional<std::vector<std::uint8_t>>(const std::vector<std::uint8_t>& frame)>;
  void setLocalAnswers(LocalAnswer answer);
  std::vector<std::vector<std::uint8_t>> localFrames() const;
  bool waitForLocalFrames(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Local;
  void ensureLocal();

  Identity identity_;
  std::unique_ptr<TestMqttClient> client_;
  bool ready_ = false;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Script script_;
  std::vector<MqttMessage> commands_;
  std::unique_ptr<Local> local_;
};

}  // namespace dizodi::test

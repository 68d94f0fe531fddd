#pragma once
// The MQTT client seam: one session with one broker over TLS.
//
// A client is made from its options and a set of event handlers, and is used
// from the library queue only. Its events (acknowledgement, disconnection,
// failed attempts, messages) are delivered on the library queue, never after
// the client object is gone. Once told to connect, the client keeps its
// session up by itself: it reconnects with a growing delay until it is told to
// disconnect or is destroyed. TLS is always on and always verified: the broker
// chain is checked against the system store plus any CA given in the options,
// and the broker's certificate must name the host.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dizodi::platform {

inline constexpr std::size_t kDefaultMaxIncomingMessageBytes = 262144;  // 256 KiB
inline constexpr std::size_t kDefaultMaxQueuedPublishes = 1000;
inline constexpr std::size_t kDefaultMaxQueuedPublishBytes = 4194304;  // 4 MiB

struct MqttMessage {
  std::string topic;
  std::vector<std::uint8_t> payload;
  int qos = 0;  // the quality of service it was delivered with
  bool retain = false;
};

struct MqttClientOptions {
  std::string clientId;
  std::string host;
  std::uint16_t port = 0;
  std::chrono::seconds keepAlive{60};
  // PEM text of CA certificates trusted in addition to the system store.
  std::optional<std::string> extraCaPem;
  // Delay before the first reconnection attempt; it doubles with every failed
  // attempt up to reconnectDelayMax and starts again after a successful one.
  std::chrono::milliseconds reconnectDelayMin{1000};
  std::chrono::milliseconds reconnectDelayMax{60000};
  // The largest message payload taken in; a larger one is dropped (and
  // logged) before it reaches any handler. The broker is told the matching
  // maximum packet size where it speaks MQTT 5.
  std::size_t maxIncomingMessageBytes = kDefaultMaxIncomingMessageBytes;
  // Publishes handed to the connection and not yet written out (or, with a
  // quality of service above 0, not yet acknowledged). Past either bound a
  // publish is refused, so a stalled broker cannot make the queue grow.
  std::size_t maxQueuedPublishes = kDefaultMaxQueuedPublishes;
  std::size_t maxQueuedPublishBytes = kDefaultMaxQueuedPublishBytes;
};

enum class MqttConnectionState { disconnected, connecting, connected };

// Every handler is optional and runs on the library queue.
struct MqttClientEvents {
  // The broker accepted the session (after the first connection and after
  // every automatic reconnection).
  std::function<void()> onConnectAck;
  // An established session was lost (not sent when the client was told to
  // disconnect); the client reconnects by itself.
  std::function<void(std::string reason)> onDisconnect;
  // An attempt to connect failed (refused, unreachable, TLS verification);
  // the client tries again later by itself.
  std::function<void(std::string reason)> onConnectFailed;
  std::function<void(MqttMessage)> onMessage;
};

class MqttClient {
 public:
  // Ends the session: no reconnection and no event after this returns.
  virtual ~MqttClient() = default;

  // Starts connecting; while connecting, retries at once instead of waiting
  // for the next attempt. Does nothing while connected.
  virtual void connect() = 0;
  // Ends the session (the client may connect again later).
  virtual void disconnect() = 0;
  virtual MqttConnectionState state() const = 0;

  // One SUBSCRIBE request for all the topics, each with `qos`. False when the
  // request could not be queued (not connected, invalid topic).
  virtual bool subscribe(const std::vector<std::string>& topics, int qos) = 0;
  virtual bool unsubscribe(const std::vector<std::string>& topics) = 0;
  // False when the message could not be handed to the connection (not
  // connected, or the publish queue is full).
  virtual bool publish(const std::string& topic, std::span<const std::uint8_t> payload, int qos, bool retain) = 0;
};

using MqttClientFactory =
    std::function<std::unique_ptr<MqttClient>(MqttClientOptions options, MqttClientEvents events)>;

// The default client, on libmosquitto with a network thread of its own.
std::unique_ptr<MqttClient> makeMosquittoClient(MqttClientOptions options, MqttClientEvents events);

// Makes a client with the installed factory (the libmosquitto default unless
// one was installed). Installing an empty factory restores the default.
std::unique_ptr<MqttClient> makeMqttClient(MqttClientOptions options, MqttClientEvents events);
void setMqttClientFactory(MqttClientFactory factory);

}  // namespace dizodi::platform

#pragma once
// The router of finished command frames towards the hubs.
//
// It builds the MQTT command topic for the kind of target, refuses to send
// while nobody is signed in, and picks the transport: the local network first
// where the operation allows it (falling back to exactly one MQTT publish of
// the same frame when that fails), otherwise MQTT at once. Every operation is
// fire-and-forget; a command that cannot be sent is dropped (and logged: those
// dropped because no one is signed in are counted, the first at once and the
// rest in one line at most every kSignedOutDropLogInterval). Runs on the
// library queue.
//
// Topics: "<endpoint>/<partner>/dev/<target>/cmd",
// "<endpoint>/<partner>/dev/<location>/<eid>/cmd" and
// "<endpoint>/<partner>/loc/<location>/<group address or 49152>/cmd"; the
// endpoint and the partner id are read on every send.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/platform/scheduler.h"
#include "dizodi/frames/msg_bytes.h"
#include "dizodi/rest/request_call.h"
#include "dizodi/hub/hub_target.h"
#include "dizodi/hub/local_network_helper.h"
#include "dizodi/hub/mqtt_helper.h"

class KVXDataManager;

class KVXDeviceControlHelper : public std::enable_shared_from_this<KVXDeviceControlHelper> {
 public:
  // True while a user is signed in (commands are dropped otherwise).
  using SignedIn = std::function<bool()>;
  // The session a command is sent in (KVXRouter::sessionMark): the session
  // on, or the session of the call that began the chain the command is sent
  // from. None: commands belong to no session.
  using SessionNow = std::function<std::optional<dizodi::detail::SessionMark>()>;

  // The least time between two log lines of commands dropped because no one
  // is signed in: a flood of them costs one line per interval, each with the
  // count since the line before.
  static constexpr std::chrono::seconds kSignedOutDropLogInterval{60};

  // The router of the process, made by the process's facade (DIZodi).
  static std::shared_ptr<KVXDeviceControlHelper> shared();

  // A router over the given transports, reading the configuration, the
  // selection and the devices from `cache` (which must outlive it). A
  // command's MQTT fallback goes out only while the session it was sent in
  // (`session`) is on: a command of a user who signed out while the home
  // network was tried is dropped there, and never goes over the connection
  // of whoever is signed in then.
  KVXDeviceControlHelper(std::shared_ptr<KVXMqttHelper> mqtt, std::shared_ptr<KVXLocalNetworkHelper> localNetwork,
                         KVXDataManager& cache, SignedIn signedIn, SessionNow session = {});

  const std::shared_ptr<KVXMqttHelper> mqtt;
  const std::shared_ptr<KVXLocalNetworkHelper> localNetwork;
  // The installation id (empty when there is none), read at each call: the
  // router reads nothing of the store while it is made.
  static std::string deviceUUID();

  // True while a user is signed in: the router sends nothing otherwise.
  bool signedIn() const { return signedIn_ && signedIn_(); }

  // For good, when the facade that made the router goes: from then on it
  // reads nothing of the cache or the sign-in and sends nothing.
  void shutDown();

  // To one device or hub by its uuid; over the local network first when a
  // location is selected, browsing under the target's home (the selected one
  // when the target is not cached).
  void sendDeviceCommand(const std::string& targetId, const KVXMsgBytes& message);
  // Remote-simulator key frames: MQTT only.
  void sendSimulatorCommand(const std::string& targetId, const std::vector<std::uint8_t>& bytes);
  // To a group (its address) or the whole home; sends `message`'s frame when
  // given, else `bytes`. Over the local network first when `allowLocal`, a
  // location is selected and the target location is cached (the targets are
  // its hubs, browsed for under that location).
  void sendLocationCommand(const std::string& locationId, std::optional<std::int64_t> groupAddress,
                           const KVXMsgBytes* message, const std::vector<std::uint8_t>& bytes, bool allowLocal);
  // Per-device control and setting commands on the target's device topic;
  // over the local network (to the target's hubs, the location id as the
  // service name) first.
  void sendControlCommand(const dizodi::hub::HubTarget& target, const KVXMsgBytes& message);
  void sendSettingCommand(const dizodi::hub::HubTarget& target, const KVXMsgBytes& message);
  // The same addressed by element id text and location id alone (the target
  // as `hubTargetOfElement` finds it in the cache).
  void sendControlCommand(const std::string& eid, const std::string& locationId, const KVXMsgBytes& message);
  void sendSettingCommand(const std::string& eid, const std::string& locationId, const KVXMsgBytes& message);

  // The command topic from its levels after the endpoint and partner id;
  // nothing when there is no endpoint or a level is refused (logged).
  std::optional<std::string> commandTopic(std::initializer_list<std::string_view> levels) const;
  // A command topic of a home (`dizodi::hub::homeTopicLevels`): nothing when
  // the home is not one of the user's (logged, as a dropped command of
  // `operation`) or the topic cannot be built.
  std::optional<std::string> homeTopic(std::string_view operation, dizodi::hub::HomeTopic kind,
                                       const std::optional<std::string>& home, std::string address) const;
  // The same for levels made already (`dizodi::hub::commandTopic`): nothing
  // when they were refused (logged as above) or the topic cannot be built.
  std::optional<std::string> checkedTopic(std::string_view operation, const dizodi::hub::TopicLevels& levels) const;
  // One QoS 0 publish without retain through the MQTT publish gate (no
  // sign-in check, no local network): for announcements to a hub.
  void publish(const std::string& topic, const std::vector<std::uint8_t>& payload);

 private:
  // The MQTT endpoint; nothing once shut down or when there is none (logged).
  std::optional<std::string> endpoint() const;
  std::string partnerId() const;
  void sendDeviceTopicCommand(const dizodi::hub::HubTarget& target, const KVXMsgBytes& message);
  void sendLocalThenMqtt(const std::vector<std::uint8_t>& payload, const std::vector<std::string>& targets,
                         const std::string& serviceName, const std::string& topic);
  // True (the command dropped, counted and logged) while no one is signed in.
  bool droppedSignedOut();
  // Logs the signed-out drops not said yet, in one line.
  void sayDrops();

  KVXDataManager& cache_;
  SignedIn signedIn_;
  SessionNow session_;
  bool shutDown_ = false;
  // Commands dropped while signed out that no line has counted yet, when the
  // last line about them was written, and the timer that writes the next.
  std::size_t unsaidDrops_ = 0;
  std::optional<dizodi::platform::Scheduler::Clock::time_point> dropLineAt_;
  dizodi::platform::TimerHandle dropLine_;
};

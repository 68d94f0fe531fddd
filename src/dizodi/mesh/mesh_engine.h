#pragma once
// One add or locate of a Bluetooth Mesh device: the hub's network rebuilt
// from its keys, the device provisioned over PB-GATT (or only made to
// identify itself), reached again through a GATT proxy 3.0 s later, and
// configured for its product step by step (composition, default TTL,
// application keys, network transmit, device information, bindings and
// subscriptions, hub address, secure key). Results go to the delegate.
//
// Library queue only. Delayed steps hold the engine weakly: an engine that
// was dropped does nothing more. Logs name opcodes, addresses and handles,
// never a key.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/platform/add_device_timer.h"
#include "dizodi/platform/mesh/mesh_stack.h"
#include "dizodi/platform/scheduler.h"
#include "dizodi/records/ble/mesh_scanned_device.h"
#include "dizodi/records/device/device.h"
#include "dizodi/mesh/access_messages.h"
#include "dizodi/mesh/network_connection.h"

enum class KVXMeshEngineAction { LocateDevice, Provision, OTA };

class KVXMeshEngineDelegate {
 public:
  virtual ~KVXMeshEngineDelegate() = default;
  // The end of the operation: a configured node, or an error.
  virtual void didFinishConfigNode(const std::optional<dizodi::platform::mesh::Node>& node,
                                   const std::optional<KVXError>& error) = 0;
  virtual void didUpdateProgessing(std::int64_t percent) = 0;
  // Asked once, after the network transmit step; the receiver calls the
  // handler once with the group element address, or with nothing.
  virtual void didProvisioningSuccess(std::function<void(std::optional<std::int64_t>)> groupAddressHandler) = 0;
};

// One configuration item of a node: a key binding or a subscription of a model.
class BaseConfig {
 public:
  BaseConfig(std::optional<dizodi::platform::mesh::Node> node, std::optional<dizodi::platform::mesh::Element> onElement,
             std::optional<dizodi::platform::mesh::Model> ofModel)
      : dest(std::move(node)), element(std::move(onElement)), model(std::move(ofModel)) {}
  virtual ~BaseConfig() = default;

  std::optional<dizodi::platform::mesh::Node> dest;
  std::optional<dizodi::platform::mesh::Element> element;
  std::optional<dizodi::platform::mesh::Model> model;
};

class ProductAppKeyToModelConfig : public BaseConfig {
 public:
  using BaseConfig::BaseConfig;
  std::optional<dizodi::platform::mesh::KeyRecord> appKey;
};

class ProductSubribeConfig : public BaseConfig {
 public:
  using BaseConfig::BaseConfig;
  std::uint16_t addressSubcribe = 0;
};

struct KVXMeshKivo {
  static constexpr std::uint16_t GROUP_ALL = 0xC000;
};

class KVXMeshEngine : public dizodi::platform::mesh::BearerDelegate,
                      public dizodi::platform::mesh::ProvisioningDelegate,
                      public dizodi::platform::mesh::NetworkDelegate,
                      public dizodi::platform::mesh::StackLogger,
                      public std::enable_shared_from_this<KVXMeshEngine> {
 public:
  using Node = dizodi::platform::mesh::Node;

  // Makes the engine, its bearers, the network from the hub's keys and the
  // provisioning manager; networkAvailable tells whether it can start.
  static std::shared_ptr<KVXMeshEngine> make(std::optional<KVXMeshScannedDevice> target, std::optional<KVXDevice> hub,
                                             KVXMeshEngineAction action, std::vector<std::int64_t> appKeyIndexes,
                                             std::function<void(std::int64_t)> didUpdateProgessing);
  ~KVXMeshEngine() override;

  std::weak_ptr<KVXMeshEngineDelegate> delegate;
  bool networkAvailable = true;
  const KVXMeshEngineAction action;
  std::function<void(std::int64_t)> didUpdateProgessing;
  const std::optional<KVXMeshScannedDevice> target;
  const std::optional<KVXDevice> hub;
  std::shared_ptr<dizodi::platform::mesh::GattBearer> bearer;
  std::shared_ptr<dizodi::platform::mesh::GattBearer> proxy;
  std::shared_ptr<dizodi::platform::mesh::NetworkManager> meshNetworkManager;
  std::shared_ptr<KVXNetworkConnection> connection;
  std::shared_ptr<dizodi::platform::mesh::ProvisioningManager> provisioningManager;
  std::optional<Node> node;
  std::vector<std::int64_t> appKeyIndexes;
  std::int64_t index = 0;
  std::map<std::int64_t, std::shared_ptr<BaseConfig>> productConfig;
  std::shared_ptr<BaseConfig> currentConfig;
  KVAddDeviceStatus backupStatus = KVAddDeviceStatus::NONE;
  KVAddDeviceStatus status = KVAddDeviceStatus::NONE;
  std::int64_t countConfig = -1;
  std::int64_t src = 1;
  std::optional<dizodi::platform::mesh::Model> vendorModel;
  std::int64_t attemptSendMessageCount = 1;
  std::function<void()> didSendResetNodeMessage;
  std::function<void()> didStartedLocatingDeviceHandler;
  std::function<void()> didClosedBearerHandler;

  std::int64_t progressValue() const { return progressValue_; }
  // Every assignment reports, also one that adds nothing.
  void setProgressValue(std::int64_t value);

  // ---- operations ----
  void createMeshNetwork(const std::optional<KVXDevice>& hub);
  void setupNetworkConnection();
  void createProvisioningManager();
  void openBearer();
  void identify();
  void startProvisioning();
  // The configuration chain.
  void runConfiguration();
  void getCompositionData();
  void getDefaultTtl();
  void bindAppKeys();
  void setNetworkTransmit();
  void buildProductConfig(std::uint16_t groupAddress);
  void runProductConfig();
  void sendVendorId();
  void sendSecureKeyMessageToVendorModel(std::function<void()> completion);
  void resetNode();
  // Closes both bearers and the connection (the owner then drops the engine).
  void closeAll();

  // ---- stack callbacks ----
  void bearerDidConnect(dizodi::platform::mesh::Bearer& bearer) override;
  void bearerDidDiscoverServices(dizodi::platform::mesh::Bearer& bearer) override;
  void bearerDidOpen(dizodi::platform::mesh::Bearer& bearer) override;
  void bearerDidClose(dizodi::platform::mesh::Bearer& bearer, const std::optional<std::string>& error) override;
  void provisioningStateChanged(dizodi::platform::mesh::ProvisioningState state,
                                const std::optional<std::string>& error) override;
  void messageReceived(const dizodi::platform::ble::Bytes& accessPayload, dizodi::platform::mesh::Address source,
                       dizodi::platform::mesh::Address destination) override;
  void didSendMessage(dizodi::platform::mesh::MessageHandle handle,
                      const dizodi::platform::mesh::OutgoingMessage& message) override;
  void failedToSendMessage(dizodi::platform::mesh::MessageHandle handle,
                           const dizodi::platform::mesh::OutgoingMessage& message, const std::string& error) override;
  void log(std::string_view category, int level, std::string_view message) override;

  // The reopens of a bearer closed during provisioning before the add gives up.
  static constexpr int kMaxReopens = 3;
  // How long a configuration message waits for the node's answer: longer
  // than the 10 s in which the stack reports a segmented message lost.
  static constexpr double kReplySeconds = 15.0;

 private:
  KVXMeshEngine(std::optional<KVXMeshScannedDevice> target, std::optional<KVXDevice> hub, KVXMeshEngineAction action,
                std::vector<std::int64_t> appKeyIndexes, std::function<void(std::int64_t)> didUpdateProgessing);
  void raiseProgress(std::int64_t by, std::int64_t below);
  void finish(const std::optional<Node>& node, const std::optional<KVXError>& error);
  void fail(std::string message, KVXErrorCode code = KVXErrorCode::unknow);
  // Sends a configuration message to the node; the error of a refusal.
  dizodi::detail::Result<void> sendConfig(const std::optional<dizodi::mesh::AccessMessage>& message,
                                          std::optional<std::uint8_t> ttl = std::nullopt);
  dizodi::detail::Result<void> sendVendor(const RuntimeVendorMessage& message);
  void afterProvisioned();
  // The proxy link closed during the configuration.
  void proxyDidClose();
  // A configuration step that went nowhere: tried again through the proxy
  // while tries remain, else the add ends with `error`.
  void retryOrFail(const std::string& error);
  // The node's answer to the message just sent is awaited kReplySeconds;
  // without one (and without a failure of the send) the step has failed.
  void awaitReply();
  // The reset asked for is over, sent or not: closes the engine and tells its
  // owner (didSendResetNodeMessage), later on the queue.
  void endReset();
  void onDeviceInformation(std::optional<std::int64_t> groupAddress);
  void onSecureKeyReply(const dizodi::mesh::AccessMessage& message);
  // Runs `step` on the library queue after `seconds`, while the engine exists.
  void later(double seconds, std::function<void(KVXMeshEngine&)> step);
  std::optional<std::uint16_t> boundKeyOf(const dizodi::platform::mesh::Model& model) const;

  // Status changes of replies that arrive while paused go to backupStatus.
  void advance(KVAddDeviceStatus next);
  KVAddDeviceStatus effectiveStatus() const;
  void applyItem(const BaseConfig& item);

  std::int64_t progressValue_ = 0;
  std::optional<std::uint16_t> vendorElementAddress_;
  int reopens_ = 0;
  bool provisionedHandled_ = false;
  bool reconnectPending_ = false;
  bool finished_ = false;
  bool deviceInfoAsked_ = false;
  // Counts the node's answers and the waits for one: a wait ends only if
  // nothing came or was sent after it began.
  std::uint64_t replyWait_ = 0;
  std::vector<dizodi::platform::TimerHandle> timers_;
};

// The application-key indexes of a product type (none without a type).
std::vector<std::int64_t> meshAppKeyIndexes(std::optional<KVXProductType> type);

#pragma once
// One firmware update (or locate) of one mesh node over GATT: the node is
// joined as a proxy through the mesh stack's proxy bearer and, over the
// node's link (one connection, shared with that bearer), its OTA
// characteristic receives a start message, 20-byte
// packets (index, 16 image bytes, CRC-16/MODBUS) and an end message, all
// written without response and little-endian.
//
// Library queue only. Delayed steps hold the object weakly; a run ends with
// the object. The completion is called once: true 3.0 s after the end
// message, false on the first failure (then dropped).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dizodi/platform/ble/bluetooth_adapter.h"
#include "dizodi/platform/ble/peripheral_link.h"
#include "dizodi/platform/mesh/mesh_stack.h"
#include "dizodi/platform/scheduler.h"
#include "dizodi/records/ble/ble_instance.h"
#include "dizodi/records/device/device.h"
#include "dizodi/mesh/mesh_engine.h"
#include "dizodi/mesh/network_connection.h"

enum class KVXSigGattOTAProgress : std::int64_t {
  idle = 0,
  meshProxyConnected = 1,
  peripheralConnected = 2,
  discoveringPeripheralServicesAndCharacteristics = 3,
  startOTATransfer = 4,
  sendStartOTAMessage = 5,
  sendGATTOTAPackages = 6,
  sendEndOTAMessage = 7,
};

// CRC-16/MODBUS of the first `count` bytes (at most the buffer's size).
std::uint16_t crc16(std::span<const std::uint8_t> bytes, std::size_t count);

class KVXMeshOTA : public dizodi::platform::ble::CentralDelegate,
                   public dizodi::platform::ble::LinkUser,
                   public dizodi::platform::mesh::BearerDelegate,
                   public dizodi::platform::mesh::StackLogger,
                   public std::enable_shared_from_this<KVXMeshOTA> {
 public:
  using Peripheral = dizodi::platform::ble::Peripheral;

  static constexpr const char* kOtaCharacteristic = "00010203-0405-0607-0809-0A0B0C0D2B12";
  static constexpr const char* kProxyDataIn = "2ADD";
  // The largest image: the end index is a signed 16-bit value.
  static constexpr std::size_t kMaxImageSize = 524288;

  static std::shared_ptr<KVXMeshOTA> make(std::shared_ptr<KVXBleInstance> ble, const KVXDevice& hub,
                                          std::shared_ptr<Peripheral> peripheral, KVXMeshEngineAction action,
                                          std::optional<std::vector<std::uint8_t>> otaData,
                                          std::function<void(std::shared_ptr<Peripheral>)> didIdentify,
                                          std::function<void(std::int64_t)> didUpdateProgessing,
                                          std::function<void(bool)> didOtaCompletion);
  ~KVXMeshOTA() override;

  // Starts the run by opening the proxy bearer. A transfer without a network,
  // with an empty image or one over kMaxImageSize reports false at once.
  void start();
  // Ends the run without calling anything: handlers dropped, proxy closed,
  // connection to the node cancelled.
  void close();

  // Locate mode: no start message 30 s after start().
  std::function<void()> didTimeOut;

  KVXSigGattOTAProgress progress() const { return progress_; }
  bool hasNetwork() const { return meshNetworkManager_ != nullptr; }
  const std::shared_ptr<dizodi::platform::mesh::GattBearer>& proxy() const { return proxy_; }

  // ---- callbacks ----
  void didConnect(const std::shared_ptr<Peripheral>& peripheral) override;
  void didDisconnect(const std::shared_ptr<Peripheral>& peripheral, const std::optional<std::string>& error) override;
  // The node's link (shared with the proxy bearer) connected or was lost.
  void linkDidConnect(Peripheral& peripheral) override;
  void linkDidClose(Peripheral& peripheral, const std::optional<std::string>& error) override;
  void didDiscoverServices(Peripheral& peripheral, const std::optional<std::string>& error) override;
  void didDiscoverCharacteristics(Peripheral& peripheral, const std::string& service,
                                  const std::optional<std::string>& error) override;
  void bearerDidConnect(dizodi::platform::mesh::Bearer& bearer) override;
  void bearerDidDiscoverServices(dizodi::platform::mesh::Bearer& bearer) override;
  void bearerDidOpen(dizodi::platform::mesh::Bearer& bearer) override;
  void bearerDidClose(dizodi::platform::mesh::Bearer& bearer, const std::optional<std::string>& error) override;
  void log(std::string_view category, int level, std::string_view message) override;

 private:
  KVXMeshOTA() = default;
  void setupNetworkConnection();
  void startOTATransfer();
  void sendOTAPackages();
  void sendStartOTA();
  void sendEndOTA();
  void sendOTAPacket(std::span<const std::uint8_t> chunk, std::int64_t index);
  // A refused write: counts it, fails the run at ten in a row.
  bool refused();
  void report(bool ok);
  void disconnectNode();
  bool canWrite() const;
  void later(double seconds, std::function<void(KVXMeshOTA&)> step);
  void nodeConnected();
  void nodeDisconnected();

  KVXMeshEngineAction action_ = KVXMeshEngineAction::OTA;
  std::shared_ptr<dizodi::platform::ble::Central> centralManager_;
  std::shared_ptr<KVXNetworkConnection> connection_;
  std::shared_ptr<Peripheral> detectedPeripheral_;
  // The node's one connection, shared with the proxy bearer.
  std::shared_ptr<dizodi::platform::ble::PeripheralLink> link_;
  std::optional<KVXDevice> hub_;
  std::shared_ptr<dizodi::platform::mesh::GattBearer> proxy_;
  std::optional<std::string> otaCharacteristic_;
  std::optional<std::string> proxyInCharacteristic_;
  std::shared_ptr<dizodi::platform::mesh::NetworkManager> meshNetworkManager_;
  std::function<void(std::int64_t)> didUpdateProgessing_;
  std::function<void(bool)> didOtaCompletionHandler_;
  std::function<void(std::shared_ptr<Peripheral>)> didIdentifyHandler_;
  std::vector<std::uint8_t> otaData_;
  std::size_t offset_ = 0;
  std::int64_t otaIndex_ = -1;
  bool isStopOTA_ = false;
  KVXSigGattOTAProgress progress_ = KVXSigGattOTAProgress::idle;
  int sendGATTMessageAttemptCount_ = 0;
  bool nodeConnected_ = false;
  std::vector<dizodi::platform::TimerHandle> timers_;
};

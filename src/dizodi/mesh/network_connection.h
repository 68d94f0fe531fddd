#pragma once
// The bearer through which a mesh network manager reaches an already
// provisioned network: GATT proxy bearers to nodes, one of which carries each
// outgoing PDU, and every PDU they deliver handed back to the manager.
//
// Proxies join in one of two ways, read from the Bool stored under
// "connectionMode" at each decision: automatic (true, the default while
// nothing is stored) scans with a central of its own for proxies of the
// network and connects the first; manual (false) carries only the bearers its
// owner opened and handed over with use(proxy:). The library's owners store
// false right after creating a connection.
//
// Library queue only; create it with make().
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/platform/ble/bluetooth_adapter.h"
#include "dizodi/platform/mesh/mesh_stack.h"

class KVXNetworkConnection : public dizodi::platform::mesh::Bearer,
                             public dizodi::platform::mesh::BearerDelegate,
                             public dizodi::platform::mesh::BearerDataDelegate,
                             public dizodi::platform::ble::CentralDelegate,
                             public std::enable_shared_from_this<KVXNetworkConnection> {
 public:
  using ProxyBearer = dizodi::platform::mesh::GattBearer;

  static constexpr const char* connectionModeKey = "connectionMode";

  // The connection for `meshNetwork` (held weakly); registers true as the
  // default of "connectionMode".
  static std::shared_ptr<KVXNetworkConnection> make(
      std::shared_ptr<dizodi::platform::mesh::NetworkManager> meshNetwork);

  // Stores `automatic` under "connectionMode".
  static void storeConnectionMode(bool automatic);
  // The stored mode; true while nothing is stored.
  static bool automaticMode();

  bool isStarted() const { return isStarted_; }
  const std::vector<std::shared_ptr<ProxyBearer>>& proxies() const { return proxies_; }
  void setLogger(const std::shared_ptr<dizodi::platform::mesh::StackLogger>& logger) { logger_ = logger; }

  // Takes an owner-opened proxy bearer into the list (manual mode only).
  void use(const std::shared_ptr<ProxyBearer>& proxy);

  // ---- Bearer ----
  void setDelegate(const std::shared_ptr<dizodi::platform::mesh::BearerDelegate>& delegate) override {
    delegate_ = delegate;
  }
  void setDataDelegate(const std::shared_ptr<dizodi::platform::mesh::BearerDataDelegate>& delegate) override {
    dataDelegate_ = delegate;
  }
  void open() override;
  // Stops scanning and closes every proxy; isOpen() follows from their close
  // callbacks.
  void close() override;
  bool isOpen() const override { return isOpen_; }
  bool supports(dizodi::platform::mesh::PduType type) const override;
  // Through the first open proxy; the stack's bearer errors otherwise.
  dizodi::detail::Result<void> send(const dizodi::platform::ble::Bytes& data,
                                    dizodi::platform::mesh::PduType type) override;

  // The errors of a refused send.
  static constexpr const char* kBearerClosed = "The bearer is closed";
  static constexpr const char* kUnsupportedPduType = "Unsupported PDU type";

  // ---- from the proxies ----
  void bearerDidConnect(dizodi::platform::mesh::Bearer& bearer) override;
  void bearerDidDiscoverServices(dizodi::platform::mesh::Bearer& bearer) override;
  void bearerDidOpen(dizodi::platform::mesh::Bearer& bearer) override;
  void bearerDidClose(dizodi::platform::mesh::Bearer& bearer, const std::optional<std::string>& error) override;
  void bearerDidDeliver(dizodi::platform::mesh::Bearer& bearer, const dizodi::platform::ble::Bytes& data,
                        dizodi::platform::mesh::PduType type) override;

  // ---- from the own central ----
  void centralDidUpdateState(dizodi::platform::BluetoothState state) override;
  void didDiscover(const std::shared_ptr<dizodi::platform::ble::Peripheral>& peripheral,
                   const dizodi::platform::ble::Advertisement& advertisement, std::int64_t rssi) override;

 private:
  explicit KVXNetworkConnection(std::shared_ptr<dizodi::platform::mesh::NetworkManager> meshNetwork);
  void startScanIfWanted();
  void adopt(const std::shared_ptr<ProxyBearer>& proxy);
  bool identityOfNetwork(const dizodi::platform::ble::Advertisement& advertisement) const;

  std::shared_ptr<dizodi::platform::ble::Central> centralManager_;
  std::weak_ptr<dizodi::platform::mesh::NetworkManager> meshNetwork_;
  std::vector<std::shared_ptr<ProxyBearer>> proxies_;
  bool isOpen_ = false;
  std::weak_ptr<dizodi::platform::mesh::BearerDelegate> delegate_;
  std::weak_ptr<dizodi::platform::mesh::BearerDataDelegate> dataDelegate_;
  std::weak_ptr<dizodi::platform::mesh::StackLogger> logger_;
  bool isStarted_ = false;
};

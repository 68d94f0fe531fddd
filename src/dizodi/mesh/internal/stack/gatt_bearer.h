#pragma once
// The GATT bearers of the mesh stack over one peripheral's shared link:
// PB-GATT (service 1827, Data In 2ADB, Data Out 2ADC; provisioning PDUs only)
// and the Mesh Proxy Service (1828, Data In 2ADD, Data Out 2ADE; every type but
// provisioning). Opening connects the link, discovers the service and its two
// characteristics and turns notifications on; PDUs travel as proxy PDUs with
// SAR, split at the peripheral's write length without response and written
// only while the peripheral can take them. An open that has not finished
// within kOpenLimit (a device that connects but never resolves its services,
// say) closes the bearer with kOpenTimedOut.
//
// Library queue only.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "dizodi/platform/ble/peripheral_link.h"
#include "dizodi/platform/mesh/mesh_stack.h"
#include "dizodi/platform/scheduler.h"
#include "dizodi/mesh/internal/net/proxy_pdu.h"

namespace dizodi::mesh::stack {

namespace pble = platform::ble;
namespace pmesh = platform::mesh;

inline constexpr const char* kBearerClosed = "The bearer is closed";
inline constexpr const char* kUnsupportedPdu = "Unsupported PDU type";
inline constexpr const char* kServiceNotFound = "Mesh service not found";
inline constexpr const char* kCharacteristicsNotFound = "Mesh characteristics not found";
inline constexpr const char* kWriteLengthTooSmall = "The link's write length is too small";
inline constexpr const char* kOpenTimedOut = "The bearer did not open in time";

class MeshGattBearer : public pmesh::GattBearer,
                       public pble::LinkUser,
                       public std::enable_shared_from_this<MeshGattBearer> {
 public:
  enum class Kind { provisioning, proxy };
  // From open() to the characteristics found with notifications on.
  static constexpr std::chrono::seconds kOpenLimit{15};

  static std::shared_ptr<MeshGattBearer> make(std::shared_ptr<platform::Scheduler> queue,
                                              const std::shared_ptr<pble::Peripheral>& peripheral, Kind kind);
  ~MeshGattBearer() override;

  // ---- Bearer ----
  void setDelegate(const std::shared_ptr<pmesh::BearerDelegate>& delegate) override { delegate_ = delegate; }
  void setDataDelegate(const std::shared_ptr<pmesh::BearerDataDelegate>& delegate) override {
    dataDelegate_ = delegate;
  }
  void open() override;
  void close() override;
  bool isOpen() const override { return open_; }
  bool supports(pmesh::PduType type) const override;
  dizodi::detail::Result<void> send(const pmesh::Bytes& data, pmesh::PduType type) override;
  std::shared_ptr<pble::Peripheral> peripheral() const override { return link_->peripheral(); }
  std::string identifier() const override { return link_->peripheral()->identifier(); }

  // ---- LinkUser ----
  void linkDidConnect(pble::Peripheral& peripheral) override;
  void linkDidClose(pble::Peripheral& peripheral, const std::optional<std::string>& error) override;
  void didDiscoverServices(pble::Peripheral& peripheral, const std::optional<std::string>& error) override;
  void didDiscoverCharacteristics(pble::Peripheral& peripheral, const std::string& service,
                                  const std::optional<std::string>& error) override;
  void didUpdateValue(pble::Peripheral& peripheral, const std::string& characteristic,
                      const pble::Bytes& value) override;
  void isReadyToSendWriteWithoutResponse(pble::Peripheral& peripheral) override;

  // Messages dropped by the reassembly (bad SAR state, too long, timed out).
  std::size_t droppedMessages() const;

 private:
  enum class Stage { closed, connecting, discoveringServices, discoveringCharacteristics, open };

  MeshGattBearer(std::shared_ptr<platform::Scheduler> queue, std::shared_ptr<pble::PeripheralLink> link, Kind kind);
  void deliver(net::ProxyMessage message);
  void flush();
  void fail(const std::string& error);
  void reportClosed(std::optional<std::string> error);

  std::shared_ptr<platform::Scheduler> queue_;
  std::shared_ptr<pble::PeripheralLink> link_;
  Kind kind_;
  std::string service_;
  std::string dataIn_;
  std::string dataOut_;
  std::weak_ptr<pmesh::BearerDelegate> delegate_;
  std::weak_ptr<pmesh::BearerDataDelegate> dataDelegate_;
  std::unique_ptr<net::ProxyReassembler> reassembler_;
  std::deque<pble::Bytes> writes_;
  platform::TimerHandle openTimer_;
  Stage stage_ = Stage::closed;
  bool open_ = false;
  // The opens so far: a close is reported for the open it ended.
  std::uint64_t opens_ = 0;
  std::size_t droppedBefore_ = 0;
};

}  // namespace dizodi::mesh::stack

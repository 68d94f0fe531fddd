#pragma once
// The provisioning manager of the mesh stack: one device over one PB-GATT
// bearer, driven by the provisioning initiator. identify() sends the Invite;
// the Capabilities give the verdicts (FIPS P-256; a unicast range free in the
// network within 0x0001-0x7FFF, the next free one when none was set);
// provisionWithoutOob() runs the rest; on completion the node joins the
// network. A run ends once: `complete`, or `failed` with a fixed error text
// that never holds key material, and then the bearer closes. identify()
// again starts a new run.
//
// Library queue only.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dizodi/platform/mesh/mesh_stack.h"
#include "dizodi/platform/scheduler.h"
#include "dizodi/mesh/internal/prov/prov_initiator.h"
#include "dizodi/mesh/internal/stack/gatt_bearer.h"

namespace dizodi::mesh::stack {

namespace pmesh = platform::mesh;

// What a provisioning run needs of its network.
class ProvisioningNetwork {
 public:
  virtual ~ProvisioningNetwork() = default;
  // Whether address .. address + elements - 1 lies in 0x0001-0x7FFF and is
  // used by no node nor the provisioner.
  virtual bool isUnicastRangeFree(pmesh::Address address, std::uint8_t elements) const = 0;
  // The lowest free range; nothing when none is left.
  virtual std::optional<pmesh::Address> nextFreeUnicastAddress(std::uint8_t elements) const = 0;
  // The network key, its index, the flags and the IV index handed to a node;
  // nothing without a network key.
  virtual std::optional<prov::ProvisioningData> provisioningData(pmesh::Address address) const = 0;
  virtual void addProvisionedNode(const std::array<std::uint8_t, 16>& uuid, pmesh::Address address,
                                  std::uint8_t elements, const crypto::Key& deviceKey) = 0;
  virtual void logLine(int level, const std::string& message) const = 0;
};

inline constexpr const char* kProvisioningInvalidState = "Invalid state";
inline constexpr const char* kProvisioningUnsupportedDevice = "Unsupported device";
inline constexpr const char* kProvisioningInvalidAddress = "Invalid unicast address";
inline constexpr const char* kProvisioningNoNetworkKey = "No network key";
inline constexpr const char* kProvisioningNetworkGone = "The network is gone";

class MeshProvisioningManager : public pmesh::ProvisioningManager,
                                public pmesh::BearerDataDelegate,
                                public std::enable_shared_from_this<MeshProvisioningManager> {
 public:
  static std::shared_ptr<MeshProvisioningManager> make(std::shared_ptr<platform::Scheduler> queue,
                                                       std::weak_ptr<ProvisioningNetwork> network,
                                                       const std::array<std::uint8_t, 16>& uuid,
                                                       std::shared_ptr<pmesh::GattBearer> bearer,
                                                       prov::ProvisioningInitiator::Sources sources = {});
  ~MeshProvisioningManager() override;

  void setDelegate(const std::shared_ptr<pmesh::ProvisioningDelegate>& delegate) override { delegate_ = delegate; }
  pmesh::ProvisioningState state() const override { return state_; }
  std::optional<pmesh::ProvisioningCapabilities> capabilities() const override { return capabilities_; }
  std::optional<bool> isDeviceSupported() const override;
  std::optional<bool> isUnicastAddressValid() const override;
  std::optional<pmesh::Address> unicastAddress() const override;
  void setUnicastAddress(std::optional<pmesh::Address> address) override { address_ = address; }
  dizodi::detail::Result<void> identify(std::uint8_t attentionSeconds) override;
  dizodi::detail::Result<void> provisionWithoutOob() override;

  void bearerDidDeliver(pmesh::Bearer& bearer, const pmesh::Bytes& data, pmesh::PduType type) override;

 private:
  MeshProvisioningManager(std::shared_ptr<platform::Scheduler> queue, std::weak_ptr<ProvisioningNetwork> network,
                          const std::array<std::uint8_t, 16>& uuid, std::shared_ptr<pmesh::GattBearer> bearer,
                          prov::ProvisioningInitiator::Sources sources);
  void changeState(pmesh::ProvisioningState state, const std::optional<std::string>& error = std::nullopt);
  void onCapabilities(const prov::Capabilities& capabilities);
  void onComplete(const crypto::Key& deviceKey);
  void onFailed(prov::ProvisioningError error, std::optional<prov::FailureCode> code);
  void dropRun();

  std::shared_ptr<platform::Scheduler> queue_;
  std::weak_ptr<ProvisioningNetwork> network_;
  std::array<std::uint8_t, 16> uuid_;
  std::shared_ptr<pmesh::GattBearer> bearer_;
  prov::ProvisioningInitiator::Sources sources_;
  std::weak_ptr<pmesh::ProvisioningDelegate> delegate_;
  std::unique_ptr<prov::ProvisioningInitiator> initiator_;
  pmesh::ProvisioningState state_ = pmesh::ProvisioningState::ready;
  std::optional<pmesh::ProvisioningCapabilities> capabilities_;
  std::optional<pmesh::Address> address_;
  std::optional<pmesh::Address> provisionedAddress_;
};

// The error text of a failed run (fixed texts; the device's code by name).
std::string provisioningErrorText(prov::ProvisioningError error, std::optional<prov::FailureCode> code);

}  // namespace dizodi::mesh::stack

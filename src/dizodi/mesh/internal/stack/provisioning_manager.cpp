/*
 * Takes one device through mesh provisioning by placing a ProvisioningInitiator between a GATT
 * bearer and the network. Incoming PDUs reach the initiator through bearerDidDeliver(), outgoing
 * ones leave through the send callback, and its other callbacks store results and move state_,
 * which the delegate is told of. identify() has to run first; provisionWithoutOob() is accepted
 * once the capabilities have arrived. The network and the delegate are held weakly, so either may
 * vanish during a run.
 */
#include "dizodi/mesh/internal/stack/provisioning_manager.h"

#include <utility>

namespace dizodi::mesh::stack {

namespace {
// The switch has no default, so a value matching no enumerator falls through to "unknown code"
// below.
const char* failureCodeName(prov::FailureCode code) {
  switch (code) {
    case prov::FailureCode::prohibited:
      return "prohibited";
    case prov::FailureCode::invalidPdu:
      return "invalid PDU";
    case prov::FailureCode::invalidFormat:
      return "invalid format";
    case prov::FailureCode::unexpectedPdu:
      return "unexpected PDU";
    case prov::FailureCode::confirmationFailed:
      return "confirmation failed";
    case prov::FailureCode::outOfResources:
      return "out of resources";
    case prov::FailureCode::decryptionFailed:
      return "decryption failed";
    case prov::FailureCode::unexpectedError:
      return "unexpected error";
    case prov::FailureCode::cannotAssignAddresses:
      return "cannot assign addresses";
  }
  return "unknown code";
}
}  // namespace

std::string provisioningErrorText(prov::ProvisioningError error, std::optional<prov::FailureCode> code) {
  std::string text = prov::describe(error);
  // A code is appended for deviceReportedFailure alone, giving for instance the described error
  // followed by " (invalid PDU)". With another error it is ignored even when present.
  if (error == prov::ProvisioningError::deviceReportedFailure && code) {
    text.append(" (").append(failureCodeName(*code)).append(")");
  }
  return text;
}

std::shared_ptr<MeshProvisioningManager> MeshProvisioningManager::make(std::shared_ptr<platform::Scheduler> queue,
                                                                       std::weak_ptr<ProvisioningNetwork> network,
                                                                       const std::array<std::uint8_t, 16>& uuid,
                                                                       std::shared_ptr<pmesh::GattBearer> bearer,
                                                                       prov::ProvisioningInitiator::Sources sources) {
  // The other methods use bearer_ without a null test, so a manager without a bearer must not come
  // into being.
  if (!bearer) return nullptr;
  auto manager = std::shared_ptr<MeshProvisioningManager>(
      new MeshProvisioningManager(std::move(queue), std::move(network), uuid, std::move(bearer), std::move(sources)));
  // Done here and not in the constructor because a shared_ptr to the manager first exists after
  // construction.
  manager->bearer_->setDataDelegate(manager);
  return manager;
}

MeshProvisioningManager::MeshProvisioningManager(std::shared_ptr<platform::Scheduler> queue,
                                                 std::weak_ptr<ProvisioningNetwork> network,
                                                 const std::array<std::uint8_t, 16>& uuid,
                                                 std::shared_ptr<pmesh::GattBearer> bearer,
                                                 prov::ProvisioningInitiator::Sources sources)
    : queue_(std::move(queue)),
      network_(std::move(network)),
      uuid_(uuid),
      bearer_(std::move(bearer)),
      sources_(std::move(sources)) {}

MeshProvisioningManager::~MeshProvisioningManager() = default;

std::optional<bool> MeshProvisioningManager::isDeviceSupported() const {
  if (!capabilities_) return std::nullopt;
  // Bit 0 stands for the one algorithm needed: 0x0003 is supported, 0x0002 is not.
  return (capabilities_->algorithms & 0x0001) != 0;
}

std::optional<pmesh::Address> MeshProvisioningManager::unicastAddress() const {
  // An address set by the caller wins, then the one a run was started with, and last the network's
  // next free range, which needs the element count from the capabilities.
  if (address_) return address_;
  if (provisionedAddress_) return provisionedAddress_;
  auto network = network_.lock();
  if (!capabilities_ || !network) return std::nullopt;
  return network->nextFreeUnicastAddress(capabilities_->numberOfElements);
}

std::optional<bool> MeshProvisioningManager::isUnicastAddressValid() const {
  if (!capabilities_) return std::nullopt;
  auto network = network_.lock();
  const auto address = unicastAddress();
  // With capabilities known, a vanished network or no free range is a plain false; an empty answer
  // means the device has not replied yet.
  if (!network || !address) return false;
  return network->isUnicastRangeFree(*address, capabilities_->numberOfElements);
}

dizodi::detail::Result<void> MeshProvisioningManager::identify(std::uint8_t attentionSeconds) {
  // A new Invite starts a new run (after a reopened bearer, say): the one
  // before ends without a report.
  if (state_ == pmesh::ProvisioningState::complete) return pmesh::stackError(kProvisioningInvalidState);
  if (!bearer_->isOpen()) return pmesh::stackError(kBearerClosed);
  dropRun();
  // Otherwise isDeviceSupported() and the address checks would answer from the previous run while
  // the new Invite is pending.
  capabilities_.reset();
  prov::ProvisioningInitiator::Callbacks callbacks;
  // The manager owns the initiator, which owns these callbacks. A strong pointer in them would
  // close a cycle and keep the manager alive.
  std::weak_ptr<MeshProvisioningManager> weak = weak_from_this();
  callbacks.send = [weak](const dizodi::Bytes& pdu) {
    auto self = weak.lock();
    if (!self) return;
    // A failed send is logged and leaves state_ as it is.
    if (auto sent = self->bearer_->send(pdu, pmesh::PduType::provisioningPdu); !sent.ok()) {
      if (auto network = self->network_.lock()) {
        network->logLine(4, "Provisioning PDU not sent: " + sent.error().description());
      }
    }
  };
  callbacks.capabilities = [weak](const prov::Capabilities& c) {
    if (auto self = weak.lock()) self->onCapabilities(c);
  };
  callbacks.complete = [weak](const crypto::Key& deviceKey) {
    if (auto self = weak.lock()) self->onComplete(deviceKey);
  };
  callbacks.failed = [weak](prov::ProvisioningError error, std::optional<prov::FailureCode> code) {
    if (auto self = weak.lock()) self->onFailed(error, code);
  };
  // sources_ is copied, not moved, since a later identify() needs it again.
  initiator_ = std::make_unique<prov::ProvisioningInitiator>(queue_, prov::ProvisioningInitiator::Mode::provision,
                                                             attentionSeconds, std::move(callbacks), sources_);
  // Set before start(), so that a callback fired from inside start() is not overwritten by this
  // earlier state.
  changeState(pmesh::ProvisioningState::requestingCapabilities);
  initiator_->start();
  return {};
}

dizodi::detail::Result<void> MeshProvisioningManager::provisionWithoutOob() {
  if (state_ != pmesh::ProvisioningState::capabilitiesReceived || !initiator_) {
    return pmesh::stackError(kProvisioningInvalidState);
  }
  // Comparing with true also turns away an empty optional, here and in the next check.
  if (isDeviceSupported() != true) return pmesh::stackError(kProvisioningUnsupportedDevice);
  if (isUnicastAddressValid() != true) return pmesh::stackError(kProvisioningInvalidAddress);
  if (!bearer_->isOpen()) return pmesh::stackError(kBearerClosed);
  auto network = network_.lock();
  if (!network) return pmesh::stackError(kProvisioningNetworkGone);
  // Holds a value, because isUnicastAddressValid() is true just when an address was found. It is
  // kept in a local so that the device and provisionedAddress_ get the same one.
  const auto address = *unicastAddress();
  auto data = network->provisioningData(address);
  if (!data) return pmesh::stackError(kProvisioningNoNetworkKey);
  // Up to here nothing of the manager has changed, so after any of these errors the state is still
  // capabilitiesReceived.
  if (!initiator_->provision(*data)) return pmesh::stackError(kProvisioningInvalidAddress);
  // onComplete() registers the node under this address, and unicastAddress() reports it from now
  // on if the caller set none.
  provisionedAddress_ = address;
  changeState(pmesh::ProvisioningState::provisioning);
  return {};
}

void MeshProvisioningManager::bearerDidDeliver(pmesh::Bearer&, const pmesh::Bytes& data, pmesh::PduType type) {
  // Late PDUs of a finished or dropped run end here, as do other PDU types the bearer carries.
  if (type != pmesh::PduType::provisioningPdu || !initiator_ || initiator_->finished()) return;
  initiator_->receive(data);
}

void MeshProvisioningManager::onCapabilities(const prov::Capabilities& c) {
  // Filled by position, so the order must follow the members of ProvisioningCapabilities. Stored
  // before the state change, so the delegate can query the verdicts from its callback.
  capabilities_ =
      pmesh::ProvisioningCapabilities{c.elements,      c.algorithms,      c.publicKeyType, c.staticOobType,
                                      c.outputOobSize, c.outputOobAction, c.inputOobSize,  c.inputOobAction};
  changeState(pmesh::ProvisioningState::capabilitiesReceived);
}

void MeshProvisioningManager::onComplete(const crypto::Key& deviceKey) {
  auto network = network_.lock();
  // The network is held weakly and may have gone while the PDUs were exchanged; the node then has
  // nowhere to be recorded.
  if (!network || !capabilities_ || !provisionedAddress_) {
    changeState(pmesh::ProvisioningState::failed, std::string(kProvisioningNetworkGone));
    return;
  }
  // Added before the state changes, so a delegate told of completion finds the node already handed
  // to the network.
  network->addProvisionedNode(uuid_, *provisionedAddress_, capabilities_->numberOfElements, deviceKey);
  changeState(pmesh::ProvisioningState::complete);
}

void MeshProvisioningManager::onFailed(prov::ProvisioningError error, std::optional<prov::FailureCode> code) {
  const auto text = provisioningErrorText(error, code);
  if (auto network = network_.lock()) network->logLine(4, text);
  changeState(pmesh::ProvisioningState::failed, text);
  // A failed run ends the link's provisioning session: the bearer closes, so
  // its owner hears of it and may reopen and start again.
  bearer_->close();
}

void MeshProvisioningManager::dropRun() {
  if (!initiator_) return;
  // Moving initiator_ into the posted task leaves it null, so bearerDidDeliver() ignores PDUs
  // until a new run is made. The task body is empty: destroying its capture frees the initiator.
  // The shared_ptr keeps the lambda copyable, which a captured unique_ptr would not.
  initiator_->cancel();
  // The initiator may be the caller; release it once its call returned.
  queue_->post([run = std::shared_ptr<prov::ProvisioningInitiator>(std::move(initiator_))] {});
}

void MeshProvisioningManager::changeState(pmesh::ProvisioningState state, const std::optional<std::string>& error) {
  // Set before the delegate is called, so state() agrees with what the delegate is told.
  state_ = state;
  if (auto d = delegate_.lock()) d->provisioningStateChanged(state, error);
}

}  // namespace dizodi::mesh::stack

/*
 * Runs the provisioner's half of the exchange as a state machine: each handler checks one PDU,
 * extends the state kept for the run, moves to the next state and then sends the reply.
 * provision() is the one step the caller drives, between the capabilities and the public keys.
 * confirmationInputs_ grows in exchange order until onPublicKey derives the confirmation key from
 * it, and onRandom turns both randoms into the session keys. Success, failure, cancelling and
 * destruction all pass through finish(), which wipes the secrets.
 */
#include "dizodi/mesh/internal/prov/prov_initiator.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace dizodi::mesh::prov {

namespace {

// Throws when the generator fails, so a zero-filled block is never returned as if it were random.
crypto::Block freshRandom() {
  crypto::Block out{};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) throw std::runtime_error("mesh: no random bytes");
  return out;
}

// The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both. Its running
// time does not depend on where the contents differ.
bool sameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

const char* describe(ProvisioningError error) {
  switch (error) {
    case ProvisioningError::deviceReportedFailure:
      return "Provisioning failed: the device reported an error";
    case ProvisioningError::invalidPdu:
      return "Provisioning failed: invalid PDU";
    case ProvisioningError::unexpectedPdu:
      return "Provisioning failed: unexpected PDU";
    case ProvisioningError::unsupportedDevice:
      return "Provisioning failed: device does not support FIPS P-256";
    case ProvisioningError::invalidPublicKey:
      return "Provisioning failed: invalid device public key";
    case ProvisioningError::reflectedPublicKey:
      return "Provisioning failed: device public key equals ours";
    case ProvisioningError::reflectedConfirmation:
      return "Provisioning failed: device confirmation equals ours";
    case ProvisioningError::confirmationFailed:
      return "Provisioning failed: confirmation mismatch";
    case ProvisioningError::timeout:
      return "Provisioning failed: time-out";
  }
  return "Provisioning failed";
}

ProvisioningInitiator::ProvisioningInitiator(std::shared_ptr<platform::Scheduler> queue, Mode mode,
                                             std::uint8_t attentionSeconds, Callbacks callbacks, Sources sources)
    : queue_(std::move(queue)),
      mode_(mode),
      attention_(attentionSeconds),
      callbacks_(std::move(callbacks)),
      sources_(std::move(sources)) {
  // Each source falls back on its own, so a test can fix the random and keep a generated key pair.
  // Later calls need no check for an empty function.
  if (!sources_.keyPair) sources_.keyPair = [] { return crypto::P256KeyPair::generate(); };
  if (!sources_.random) sources_.random = freshRandom;
}

ProvisioningInitiator::~ProvisioningInitiator() { finish(); }

void ProvisioningInitiator::start() {
  if (state_ != State::idle) return;
  state_ = State::awaitCapabilities;
  // The timer is armed before the Invite goes out, because the send callback may already end the
  // run, and finish() can only cancel a timer that exists.
  timer_ = queue_->postAfter(kTimeLimit, [this] { fail(ProvisioningError::timeout); });
  const dizodi::Bytes invite = encodeInvite(attention_);
  // Only the parameters enter the transcript, so the leading type byte is skipped, here and for
  // Start.
  confirmationInputs_.assign(invite.begin() + 1, invite.end());
  send(invite);
}

bool ProvisioningInitiator::provision(const ProvisioningData& data) {
  if (mode_ != Mode::provision || state_ != State::capabilitiesReceived) return false;
  // Computed in 32 bits so the sum cannot wrap. With 3 elements, 0x7ffd ends at 0x7fff and is
  // accepted, while 0x7ffe ends at 0x8000 and is refused.
  const std::uint32_t lastAddress = std::uint32_t{data.unicastAddress} + elements_ - 1;
  if (data.unicastAddress == 0 || lastAddress > 0x7fff || data.keyIndex > 0x0fff || (data.flags & ~0x03) != 0) {
    return false;
  }
  data_ = data;
  keyPair_.emplace(sources_.keyPair());
  const dizodi::Bytes start = encodeStart(Start{});
  confirmationInputs_.insert(confirmationInputs_.end(), start.begin() + 1, start.end());
  const auto& ours = keyPair_->publicKey();
  // Our key goes in before the device's, which onPublicKey appends. The order matters because the
  // salt is computed over these exact bytes.
  confirmationInputs_.insert(confirmationInputs_.end(), ours.begin(), ours.end());
  state_ = State::awaitPublicKey;
  send(start);
  // The callback for Start may have cancelled or failed the run. finish() then destroyed the key
  // pair that `ours` refers to, so the state is tested before it is used again.
  if (state_ == State::awaitPublicKey) send(encodePublicKey(ours));
  return true;
}

void ProvisioningInitiator::receive(std::span<const std::uint8_t> bytes) {
  // PDUs that arrive before start() or after the end are dropped without a report.
  if (state_ == State::idle || state_ == State::finished) return;
  const auto pdu = decodePdu(bytes);
  if (!pdu) return fail(ProvisioningError::invalidPdu);
  // Handled ahead of the state switch, since the device may report a failure at any step.
  if (pdu->type == PduType::failed) {
    return fail(ProvisioningError::deviceReportedFailure, static_cast<FailureCode>(pdu->parameters[0]));
  }
  switch (state_) {
    case State::awaitCapabilities:
      if (pdu->type == PduType::capabilities) return onCapabilities(*pdu);
      break;
    case State::awaitPublicKey:
      if (pdu->type == PduType::publicKey) return onPublicKey(*pdu);
      break;
    case State::awaitConfirmation:
      if (pdu->type == PduType::confirmation) return onConfirmation(*pdu);
      break;
    case State::awaitRandom:
      if (pdu->type == PduType::random) return onRandom(*pdu);
      break;
    case State::awaitComplete:
      if (pdu->type == PduType::complete) return onComplete();
      break;
    // Covers capabilitiesReceived: while provision() is still awaited, anything but a failure PDU
    // ends the run as unexpected.
    default:
      break;
  }
  fail(ProvisioningError::unexpectedPdu);
}

void ProvisioningInitiator::onCapabilities(const Pdu& pdu) {
  const auto caps = decodeCapabilities(pdu.parameters);
  if (!caps) return fail(ProvisioningError::invalidPdu);
  if ((caps->algorithms & 0x0001) == 0) return fail(ProvisioningError::unsupportedDevice);
  confirmationInputs_.insert(confirmationInputs_.end(), pdu.parameters.begin(), pdu.parameters.end());
  if (mode_ == Mode::locate) {
    // Locating ends with the capabilities: the device is already identifying.
    auto report = callbacks_.capabilities;
    // The run is closed before the report, so the caller already sees finished() as true inside
    // the callback.
    finish();
    if (report) report(*caps);
    return;
  }
  // State and element count are set before the report because the callback may call provision()
  // directly, and that needs both.
  state_ = State::capabilitiesReceived;
  elements_ = caps->elements;
  const auto report = callbacks_.capabilities;
  if (report) report(*caps);
}

void ProvisioningInitiator::onPublicKey(const Pdu& pdu) {
  crypto::PublicKey device{};
  std::copy(pdu.parameters.begin(), pdu.parameters.end(), device.begin());
  // The point is validated before it reaches the ECDH computation, and an echo of our own key is
  // turned away as well.
  if (!crypto::isValidPublicKey(device)) return fail(ProvisioningError::invalidPublicKey);
  if (sameBytes(device, keyPair_->publicKey())) return fail(ProvisioningError::reflectedPublicKey);
  ecdh_ = keyPair_->ecdh(device);
  if (!ecdh_) return fail(ProvisioningError::invalidPublicKey);
  confirmationInputs_.insert(confirmationInputs_.end(), device.begin(), device.end());
  keys_ = std::make_unique<SessionKeys>();
  // The transcript is complete at this point: Invite, capabilities and Start parameters, then both
  // public keys.
  deriveConfirmationKey(*keys_, *ecdh_, confirmationInputs_);
  randomProvisioner_ = sources_.random();
  confirmationProvisioner_ = confirmationValue(*keys_, randomProvisioner_, crypto::Block{});
  // The state changes before the send, so an answer delivered from within the callback meets the
  // right handler.
  state_ = State::awaitConfirmation;
  send(encodeConfirmation(confirmationProvisioner_));
}

// The device's value is only stored here; it can be verified once its random arrives. Our random
// is revealed only now, after the device has committed itself.
void ProvisioningInitiator::onConfirmation(const Pdu& pdu) {
  std::copy(pdu.parameters.begin(), pdu.parameters.end(), confirmationDevice_.begin());
  if (sameBytes(confirmationDevice_, confirmationProvisioner_)) return fail(ProvisioningError::reflectedConfirmation);
  state_ = State::awaitRandom;
  send(encodeRandom(randomProvisioner_));
}

void ProvisioningInitiator::onRandom(const Pdu& pdu) {
  crypto::Block randomDevice{};
  std::copy(pdu.parameters.begin(), pdu.parameters.end(), randomDevice.begin());
  // Repeats the device's computation with the random it just revealed and the same authentication
  // value as for our own confirmation.
  crypto::Block expected = confirmationValue(*keys_, randomDevice, crypto::Block{});
  const bool matches = sameBytes(expected, confirmationDevice_);
  crypto::wipe(expected);
  if (!matches) return fail(ProvisioningError::confirmationFailed);
  // Session keys are derived, and the network key sealed, only after the confirmation matched.
  deriveSessionKeys(*keys_, *ecdh_, randomProvisioner_, randomDevice);
  crypto::wipe(randomDevice);
  dizodi::Bytes sealed = sealProvisioningData(*keys_, *data_);
  state_ = State::awaitComplete;
  send(encodeData(sealed));
  crypto::wipe(sealed);
}

void ProvisioningInitiator::onComplete() {
  // Key and callback are copied first, because finish() destroys keys_.
  const crypto::Key deviceKey = keys_->deviceKey;
  auto report = callbacks_.complete;
  finish();
  if (report) report(deviceKey);
}

void ProvisioningInitiator::send(const dizodi::Bytes& pdu) {
  if (callbacks_.send) callbacks_.send(pdu);
}

void ProvisioningInitiator::fail(ProvisioningError error, std::optional<FailureCode> code) {
  // Keeps a finished run from reporting a second result.
  if (state_ == State::finished) return;
  auto report = callbacks_.failed;
  finish();
  if (report) report(error, code);
}

void ProvisioningInitiator::cancel() { finish(); }

// Safe to repeat: the optionals are tested before wiping, and the destructor calls it again after
// a normal end.
void ProvisioningInitiator::finish() {
  state_ = State::finished;
  timer_.cancel();
  keyPair_.reset();
  if (data_) crypto::wipe(data_->netKey);
  data_.reset();
  if (ecdh_) crypto::wipe(*ecdh_);
  ecdh_.reset();
  // The SessionKeys destructor does the wiping here.
  keys_.reset();
  crypto::wipe(randomProvisioner_);
  crypto::wipe(confirmationProvisioner_);
  crypto::wipe(confirmationDevice_);
  // Wiped before clear(), which only resets the size and leaves the bytes in the buffer.
  crypto::wipe(confirmationInputs_);
  confirmationInputs_.clear();
}

}  // namespace dizodi::mesh::prov

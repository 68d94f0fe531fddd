#pragma once
// The provisioner's side of one provisioning run, independent of the bearer:
// the caller hands in every PDU that arrives and sends every PDU handed out.
// No OOB public key, no OOB authentication, FIPS P-256. A run ends exactly
// once: complete (with the device key) or failed (with a distinct error),
// at the latest when the 60-second limit on the library's clock expires.
// Keys, the ECDH secret and the randoms are never logged.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "dizodi/platform/scheduler.h"
#include "dizodi/mesh/internal/crypto/p256.h"
#include "dizodi/mesh/internal/prov/prov_keys.h"
#include "dizodi/mesh/internal/prov/prov_pdu.h"

namespace dizodi::mesh::prov {

enum class ProvisioningError {
  deviceReportedFailure,  // the device sent Provisioning Failed (code given)
  invalidPdu,             // unknown type, wrong size or prohibited value
  unexpectedPdu,          // a valid PDU at the wrong time
  unsupportedDevice,      // no FIPS P-256 algorithm in the capabilities
  invalidPublicKey,       // the device's key is not a point of the curve
  reflectedPublicKey,     // the device's key equals ours
  reflectedConfirmation,  // the device's Confirmation equals ours
  confirmationFailed,     // the device's Confirmation does not match its Random
  timeout,                // no completion within the limit
};

// A short fixed text for logs and errors (no key material).
const char* describe(ProvisioningError error);

class ProvisioningInitiator {
 public:
  enum class Mode { provision, locate };
  static constexpr std::chrono::seconds kTimeLimit{60};

  // The callbacks must not destroy the initiator while it calls them (post
  // that to the queue); they may call provision() and cancel().
  struct Callbacks {
    // A PDU to send to the device.
    std::function<void(const dizodi::Bytes& pdu)> send;
    // The device's capabilities. In provision mode the caller answers with
    // provision(); in locate mode the run ends here (no Start is sent).
    std::function<void(const Capabilities&)> capabilities;
    // Provisioning complete: the new node's device key.
    std::function<void(const crypto::Key& deviceKey)> complete;
    // The run failed; `code` is set for deviceReportedFailure.
    std::function<void(ProvisioningError, std::optional<FailureCode> code)> failed;
  };

  // Hooks for known-answer tests; the defaults are a fresh key pair and
  // OpenSSL's random generator.
  struct Sources {
    std::function<crypto::P256KeyPair()> keyPair;
    std::function<crypto::Block()> random;
  };

  ProvisioningInitiator(std::shared_ptr<platform::Scheduler> queue, Mode mode, std::uint8_t attentionSeconds,
                        Callbacks callbacks, Sources sources = {});
  ~ProvisioningInitiator();
  ProvisioningInitiator(const ProvisioningInitiator&) = delete;
  ProvisioningInitiator& operator=(const ProvisioningInitiator&) = delete;

  // Sends the Invite and starts the time limit.
  void start();
  // After the capabilities (provision mode): Start and our public key follow.
  // Refused (false) in any other state, and for data that does not fit its
  // fields: a unicast range (address to address + elements - 1) outside
  // 0x0001-0x7FFF, a key index over 12 bits, flags other than key refresh and
  // IV update. A refused call leaves the run waiting for a valid one.
  bool provision(const ProvisioningData& data);
  // One PDU from the device.
  void receive(std::span<const std::uint8_t> pdu);
  // Ends the run without a report (the caller gave up); wipes the keys.
  void cancel();

  bool finished() const { return state_ == State::finished; }

 private:
  enum class State {
    idle,
    awaitCapabilities,
    capabilitiesReceived,
    awaitPublicKey,
    awaitConfirmation,
    awaitRandom,
    awaitComplete,
    finished
  };

  void fail(ProvisioningError error, std::optional<FailureCode> code = std::nullopt);
  void finish();
  void onCapabilities(const Pdu& pdu);
  void onPublicKey(const Pdu& pdu);
  void onConfirmation(const Pdu& pdu);
  void onRandom(const Pdu& pdu);
  void onComplete();
  void send(const dizodi::Bytes& pdu);

  std::shared_ptr<platform::Scheduler> queue_;
  Mode mode_;
  std::uint8_t attention_;
  Callbacks callbacks_;
  Sources sources_;
  State state_ = State::idle;
  platform::TimerHandle timer_;

  // Per-run secrets and transcript; wiped when the run ends.
  std::optional<crypto::P256KeyPair> keyPair_;
  std::optional<ProvisioningData> data_;
  std::uint8_t elements_ = 0;
  dizodi::Bytes confirmationInputs_;
  std::optional<crypto::SharedSecret> ecdh_;
  std::unique_ptr<SessionKeys> keys_;
  crypto::Block randomProvisioner_{};
  crypto::Block confirmationProvisioner_{};
  crypto::Block confirmationDevice_{};
};

}  // namespace dizodi::mesh::prov

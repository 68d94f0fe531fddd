#pragma once
// The 26 steps of a Wi-Fi+BLE device's setup, as one table run by one small
// engine. Each row says what entering the step does (send a request, pass
// on, ask the app, register, finish), which answer the step waits for and
// what it does with it, and how long the device may take to answer.
//
// Entering steps that pass on goes straight to the next; the engine comes to
// rest at the first step that waits, and then reports that step's progress
// (Int(step x 100 / 26)) once for every step entered on the way. A step whose
// input is missing, a request that cannot be built and a time-out end the
// setup with their error.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dizodi/core/result.h"
#include "dizodi/messages/sarn_base_message.h"

class KVXSarnBleHelper;
class KVXLocation;

namespace dizodi::ble {

class SarnSetupMachine {
 public:
  explicit SarnSetupMachine(KVXSarnBleHelper& owner) : h_(owner) {}

  std::optional<KVXSarnConfigurationStep> step;

  // Moves to the next step (step 1 when none is current) and on to the
  // first step that waits.
  void goToNextStep();
  // An answer of the device while `step` (or step 1 when none) is current.
  void handleReceived(const KVXSarnBaseMessage& message);
  // The app chose a network: back to step 11 at step 12, then on; at step 9 on.
  void networkChosen();
  // The registration stored the record and sent the first join part.
  void joinStarted();

  // The progress of a step: Int(Float(raw) x 100 / 26), single precision.
  static std::int64_t percent(KVXSarnConfigurationStep step);

  // What entering a step did.
  enum class Entry { rest, passOn, ended };
  // Rows' actions (used by the table in the .cpp).
  Entry sendInfo();
  Entry sendFirmwareVersion();
  Entry sendIdentity();
  Entry sendOtaInfo();
  Entry sendWifiScan();
  Entry sendCredentials();
  Entry sendCloudInfo();
  Entry sendHttpsCertificate();
  Entry sendMqttUrl();
  Entry sendMqttCertificate();
  Entry sendMeshKeyInfo();
  Entry askForDeviceInfo();
  Entry finishSetup();

  void onMac(const KVXSarnBaseMessage& m);
  void onVersion(const KVXSarnBaseMessage& m);
  void onAnyFrame(const KVXSarnBaseMessage& m);
  void onWifiScan(const KVXSarnBaseMessage& m);
  void onNetworkStatus(const KVXSarnBaseMessage& m);
  void onCertificateAck(const KVXSarnBaseMessage& m);
  void onMeshKeys(const KVXSarnBaseMessage& m);
  void onJoinAck(const KVXSarnBaseMessage& m);

 private:
  // Sends the first part of `certificate` (the body to send, or the error)
  // with section command `command`.
  Entry startCertificate(dizodi::detail::Result<std::string> body, std::uint8_t command);
  // Writes a built frame or ends the setup with the refusal; true when written.
  bool send(dizodi::detail::Result<KVXSarnBaseMessage> frame, std::string_view line);
  Entry fail(KVXError error);
  // The selected home of the setup's session (null once it has ended), and
  // the key lists of its mesh information.
  std::shared_ptr<KVXLocation> selectedHome() const;
  std::vector<std::string> networkKeys() const;
  std::vector<std::string> appKeys() const;
  bool sendMeshKey(bool network, std::int64_t index);

  KVXSarnBleHelper& h_;
  // The certificate being sent: its body, part count, section command and
  // the part sent last.
  std::string certificate_;
  std::int64_t certificateParts_ = 0;
  std::int64_t certificateSent_ = 0;
  std::uint8_t certificateCommand_ = 0;
};

}  // namespace dizodi::ble

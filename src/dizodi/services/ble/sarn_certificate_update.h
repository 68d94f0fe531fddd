#pragma once
// Replacing the CA certificate of an installed Wi-Fi+BLE device, by one of
// two roads:
// - over MQTT: one exchange per part with the device's hub (the part on
//   ".../dev/<location>/<eid>/cmd", its acknowledgement on the event stream:
//   NOTIFY_SUCESSS of the same tId, Setting section and certificate command;
//   3.0 s each). Pushes are independent of each other.
// - over Bluetooth: KVXSarnBleUpdateCertificateHelper finds the device by its
//   advertised name (a product id) and its MAC, and writes the parts over the
//   Wi-Fi+BLE protocol. One run at a time, 30 s in all; the time-out
//   disconnects and reports once, a device of another MAC is disconnected
//   and passed over.
// Both complete once: true after the acknowledgement of the last part, or
// the error.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/platform/ble/bluetooth_adapter.h"
#include "dizodi/platform/scheduler.h"
#include "dizodi/records/ble/ble_instance.h"
#include "dizodi/records/device/device.h"
#include "dizodi/messages/sarn_base_message.h"

class KVXDataManager;
class KVXMqttHelper;

namespace dizodi {
struct ServiceContext;
}  // namespace dizodi
namespace dizodi::detail {
class SessionScope;
}  // namespace dizodi::detail

namespace dizodi::ble {

// Sends `certificate` (the base64 body) to `device` part by part from part
// `index`, each part one hub exchange of the service context on the
// device's topic in its home (refused unless that is one of the user's homes
// in the context's cache and the device has an eid), all in `session`, the
// update's (a sign-out ends it with "You are not logged in" and sends no
// further part); `completion` receives true after the last part's
// acknowledgement, or false and the error.
void sendCertificateViaMqtt(const dizodi::ServiceContext& context, const dizodi::detail::SessionScope& session,
                            const KVXDevice& device, std::string certificate, std::int64_t index,
                            dizodi::Completion<bool> completion);

}  // namespace dizodi::ble

class KVXSarnBleUpdateCertificateHelper : public dizodi::platform::ble::CentralDelegate,
                                          public dizodi::platform::ble::PeripheralDelegate,
                                          public std::enable_shared_from_this<KVXSarnBleUpdateCertificateHelper> {
 public:
  KVXSarnBleUpdateCertificateHelper(std::shared_ptr<KVXBleInstance> ble, KVXDataManager& cache,
                                    std::shared_ptr<dizodi::platform::Scheduler> queue);
  ~KVXSarnBleUpdateCertificateHelper() override;

  // Scans `timeout` seconds for the device of `productId` (none: any) and
  // `macAddress` and writes `certificate` (the body) to it. A run still going
  // ends first with "The certificate update was replaced by a newer one".
  void startUpdateCertificate(std::int64_t timeout, bool clearIgnoredPeripherals, std::string certificate,
                              std::optional<std::string> productId, std::optional<std::string> macAddress,
                              dizodi::Completion<bool> completion);

  // Ends a run still going once with `error`, disconnected.
  void cancelUpdate(KVXError error) { end(std::nullopt, std::move(error)); }

  std::optional<KVXSarnConfigurationStep> sarnConfigStep() const { return step_; }

  // The certificate an update was given, kept for later updates that give
  // none (a public CA certificate); none until one is given.
  const std::optional<std::string>& givenCertificate() const { return givenCertificate_; }
  void keepGivenCertificate(std::string certificate) { givenCertificate_ = std::move(certificate); }

  // CentralDelegate
  void didDiscover(const std::shared_ptr<dizodi::platform::ble::Peripheral>& peripheral,
                   const dizodi::platform::ble::Advertisement& advertisement, std::int64_t rssi) override;
  void didConnect(const std::shared_ptr<dizodi::platform::ble::Peripheral>& peripheral) override;
  // PeripheralDelegate
  void didDiscoverServices(dizodi::platform::ble::Peripheral& peripheral,
                           const std::optional<std::string>& error) override;
  void didDiscoverCharacteristics(dizodi::platform::ble::Peripheral& peripheral, const std::string& service,
                                  const std::optional<std::string>& error) override;
  void didUpdateValue(dizodi::platform::ble::Peripheral& peripheral, const std::string& characteristic,
                      const dizodi::platform::ble::Bytes& value) override;

 private:
  // Goes on once the adapter's state is known.
  // `deadline` is the update's time-out.
  void startWhen(dizodi::platform::BluetoothState state, dizodi::platform::Scheduler::Clock::time_point deadline);
  void scan();
  void handleReceived(const KVXSarnBaseMessage& message);
  bool sendPart(std::int64_t number);
  // Disconnects and forgets the device.
  void reset();
  // Ends the run once.
  void end(std::optional<bool> done, std::optional<KVXError> error);

  std::shared_ptr<KVXBleInstance> ble_;
  KVXDataManager& cache_;
  std::shared_ptr<dizodi::platform::Scheduler> queue_;
  std::optional<KVXSarnConfigurationStep> step_;
  std::optional<std::string> targetProductId_;
  std::optional<std::string> targetMacAddress_;
  std::shared_ptr<dizodi::platform::ble::Peripheral> targetPeripheral_;
  std::optional<std::string> writeCharacteristic_;
  std::optional<std::string> notifyCharacteristic_;
  std::vector<std::shared_ptr<dizodi::platform::ble::Peripheral>> listIgnorePeripheral_;
  std::string certificate_;
  std::optional<std::string> givenCertificate_;
  std::int64_t parts_ = 0;
  std::int64_t sent_ = 0;
  dizodi::Completion<bool> didCompletedHandler_;
  dizodi::platform::TimerHandle timer_;
  std::uint64_t run_ = 0;  // the latest update's number
};

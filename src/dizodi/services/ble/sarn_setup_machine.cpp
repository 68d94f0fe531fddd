/*
 * Carries out a device's setup as a table of steps, each row pairing what entering a step does
 * with the handler for the device's answer. goToNextStep enters rows until one has to wait, and
 * handleReceived gives each message to the current row's handler, which may store data, send more
 * or move on. Data flows forward through the helper: the version read at step 3 goes into the OTA
 * address of step 7, and the networks gathered at step 9 are offered for the choice that step 12
 * sends. Certificates, mesh keys and the join record take several exchanges within one step, each
 * with a fresh limit.
 */
#include "dizodi/services/ble/sarn_setup_machine.h"

#include <array>
#include <chrono>

#include "dizodi/core/bytes.h"
#include "dizodi/core/clock.h"
#include "dizodi/core/utf8.h"
#include "dizodi/rest/router.h"
#include "dizodi/records/ble/sarn_certificates.h"
#include "dizodi/records/home/location.h"
#include "dizodi/messages/sarn_requests.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/services/ble/sarn_ble_helper.h"
#include "dizodi/services/ble/scan_rules.h"

namespace dizodi::ble {

namespace {

using Step = KVXSarnConfigurationStep;
using Setting = KVXIotMessageSettingSectionCmdExtra;
using Mesh = KVXIotMessageMeshSectionCmdExtra;
using Entry = SarnSetupMachine::Entry;
using namespace std::chrono_literals;

// How long the device may take to answer what a step sent.
constexpr std::chrono::seconds kAnswer = 10s;
constexpr std::chrono::seconds kWifiScan = 30s;
// Covers the whole of step 12, from writing the credentials to the device's report on its
// connection, hence longer than a plain answer.
constexpr std::chrono::seconds kNetworkStatus = 60s;

struct Row {
  Step step;
  Entry (SarnSetupMachine::*enter)();                           // null: the step passes on
  void (SarnSetupMachine::*answer)(const KVXSarnBaseMessage&);  // null: answers are ignored
  std::optional<std::chrono::seconds> limit;                    // the wait after entering
};

// Rows must stand in step order with none left out, because rowOf finds them by position. A row
// with a null `enter` is gone through at once: the answer to step 14 passes 15 and sends the first
// certificate part of step 16 in the same call.
constexpr std::array<Row, 26> kSteps{{
    {Step::step_1_request_sarn_info, &SarnSetupMachine::sendInfo, &SarnSetupMachine::onMac, kAnswer},
    {Step::step_2_receive_sarn_info, nullptr, nullptr, std::nullopt},
    {Step::step_3_request_firmware_version_info, &SarnSetupMachine::sendFirmwareVersion, &SarnSetupMachine::onVersion,
     kAnswer},
    {Step::step_4_confirm_request_firmware_version_info, nullptr, nullptr, std::nullopt},
    {Step::step_5_request_device_identify, &SarnSetupMachine::sendIdentity, &SarnSetupMachine::onAnyFrame, kAnswer},
    {Step::step_6_confirm_request_device_identify, nullptr, nullptr, std::nullopt},
    {Step::step_7_request_send_ota_info, &SarnSetupMachine::sendOtaInfo, &SarnSetupMachine::onAnyFrame, kAnswer},
    {Step::step_8_confirm_request_send_ota_info, nullptr, nullptr, std::nullopt},
    {Step::step_9_request_wifi_scan, &SarnSetupMachine::sendWifiScan, &SarnSetupMachine::onWifiScan, kWifiScan},
    {Step::step_10_confirm_request_wifi_scan, nullptr, nullptr, std::nullopt},
    {Step::step_11_receive_wifi_scan_completed, nullptr, nullptr, std::nullopt},
    {Step::step_12_request_set_wifi_ssid_pwd, &SarnSetupMachine::sendCredentials, &SarnSetupMachine::onNetworkStatus,
     kNetworkStatus},
    {Step::step_13_confirm_request_set_wifi_ssid_pwd, nullptr, nullptr, std::nullopt},
    {Step::step_14_request_set_cloud_info, &SarnSetupMachine::sendCloudInfo, &SarnSetupMachine::onAnyFrame, kAnswer},
    {Step::step_15_confirm_request_set_cloud_info, nullptr, nullptr, std::nullopt},
    {Step::step_16_request_set_https_certificate, &SarnSetupMachine::sendHttpsCertificate,
     &SarnSetupMachine::onCertificateAck, kAnswer},
    {Step::step_17_confirm_request_set_https_certificate, nullptr, nullptr, std::nullopt},
    {Step::step_18_request_set_mqtt_url, &SarnSetupMachine::sendMqttUrl, &SarnSetupMachine::onAnyFrame, kAnswer},
    {Step::step_19_confirm_request_set_mqtt_url, nullptr, nullptr, std::nullopt},
    {Step::step_20_request_set_mqtt_certificate, &SarnSetupMachine::sendMqttCertificate,
     &SarnSetupMachine::onCertificateAck, kAnswer},
    {Step::step_21_confirm_request_set_mqtt_certificate, nullptr, nullptr, std::nullopt},
    {Step::step_22_request_set_ble_mesh_key, &SarnSetupMachine::sendMeshKeyInfo, &SarnSetupMachine::onMeshKeys,
     kAnswer},
    {Step::step_23_confirm_request_set_ble_mesh_key, nullptr, nullptr, std::nullopt},
    // No limit while the app names the device and the cloud registers it.
    {Step::step_24_request_sync_dev_joined, &SarnSetupMachine::askForDeviceInfo, &SarnSetupMachine::onJoinAck,
     std::nullopt},
    {Step::step_25_receive_wifi_and_mqtt_connection_result, nullptr, nullptr, std::nullopt},
    {Step::step_26_receive_finish_message, &SarnSetupMachine::finishSetup, nullptr, std::nullopt},
}};

// Raw values start at 1 and the array at 0, so step 12 is at index 11. The value must lie between
// 1 and 26.
const Row& rowOf(Step step) { return kSteps[static_cast<std::size_t>(rawValue(step) - 1)]; }

std::string lowerHex(const std::vector<std::uint8_t>& bytes) { return bytesToHexString(bytes); }

// "1.2.3" -> 1 x 65536 + 2 x 256 + 3; a piece that is not 0-255 counts as 0.
std::int64_t firmwareCode(const std::optional<std::string>& version) {
  // A missing version is treated as four zero pieces and so gives code 0.
  const std::string text = version.value_or("0.0.0.0");
  std::vector<std::uint8_t> pieces;
  std::size_t from = 0;
  for (;;) {
    const auto dot = text.find('.', from);
    const auto piece = text.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
    int value = 0;
    // The length is limited before std::stoi runs, so a long run of digits cannot make it throw.
    // "1.300.2" becomes the pieces 1, 0 and 2, giving 65536 + 0 + 2 = 65538.
    bool ok = !piece.empty() && piece.size() <= 3;
    for (char c : piece) {
      if (c < '0' || c > '9') ok = false;
    }
    if (ok) value = std::stoi(piece);
    pieces.push_back(ok && value <= 255 ? static_cast<std::uint8_t>(value) : 0);
    if (dot == std::string::npos) break;
    // After a trailing dot `from` equals the text's length, where substr still gives an empty
    // piece. "1.2." therefore has a third piece of 0 and yields 65536 + 512 = 66048.
    from = dot + 1;
  }
  // Folded big-endian; more than eight pieces keep the last eight.
  std::int64_t code = 0;
  const std::size_t first = pieces.size() > 8 ? pieces.size() - 8 : 0;
  for (std::size_t i = first; i < pieces.size(); ++i) code = (code << 8) | pieces[i];
  return code;
}

// Fills a throwaway record with nothing but the id, so that the lookup in the product list goes
// through the record's own product().
std::optional<KVXProductModel> productModelOf(const KVXDataManager& cache, const std::optional<std::string>& id) {
  KVXMeshScannedDevice probe;
  probe.id = id;
  return probe.product(cache.productList());
}

}  // namespace

std::int64_t SarnSetupMachine::percent(Step step) {
  // The cast cuts and does not round: step 12 gives 1200 / 26 = 46.15, reported as 46, and step 24
  // gives 92.
  return static_cast<std::int64_t>(static_cast<float>(rawValue(step)) * 100.0f / 26.0f);
}

// One call may enter several steps. From step 9 it enters 10, 11 and 12, so `entered` is 3 and the
// app is told 46 three times. If the setup ends on the way nothing is reported, so reaching step
// 26 sends no progress from here.
void SarnSetupMachine::goToNextStep() {
  // Entering a step or calling the app may end this setup or begin another, so the value is kept
  // and compared again after each such call.
  const auto setup = h_.setup_;
  int entered = 0;
  for (;;) {
    // Step 26 has no successor; going on would index beyond the table.
    if (step == Step::step_26_receive_finish_message) return;
    step = step ? static_cast<Step>(rawValue(*step) + 1) : Step::step_1_request_sarn_info;
    ++entered;
    const Row& row = rowOf(*step);
    const Entry entry = row.enter ? (this->*row.enter)() : Entry::passOn;
    // Once the setup has ended or another is current, its timer and progress must be left alone.
    if (entry == Entry::ended || h_.setup_ != setup) return;
    if (entry == Entry::rest) {
      // The limit is armed before the app hears of the progress, so it already applies while the
      // callbacks run. A row without a limit passes nullopt.
      h_.armTimeout(row.limit);
      break;
    }
  }
  // Computed once, so the reports of this call all carry the same figure even if a callback moves
  // `step`.
  const auto value = percent(*step);
  for (int i = 0; i < entered && h_.setup_ == setup; ++i) {
    if (h_.didUpdateProgessing_) h_.didUpdateProgessing_(value);
  }
}

void SarnSetupMachine::handleReceived(const KVXSarnBaseMessage& message) {
  // The row belongs to the constant table, so the reference stays valid while the handler changes
  // `step`.
  const Row& row = rowOf(step.value_or(Step::step_1_request_sarn_info));
  bleLog("+++" + std::string(caseName(row.step)) + " - answer");
  if (row.answer) (this->*row.answer)(message);
}

void SarnSetupMachine::networkChosen() {
  // Stepping back to 11 makes goToNextStep enter step 12 again, which sends the new credentials
  // and arms another 60 s. From step 9 the same call passes 10 and 11 first. At other steps the
  // choice moves nothing.
  if (step == Step::step_12_request_set_wifi_ssid_pwd) {
    step = Step::step_11_receive_wifi_scan_completed;
    goToNextStep();
  } else if (step == Step::step_9_request_wifi_scan) {
    goToNextStep();
  }
}

// Step 24 is entered without a limit, so the device's 10 s begin only here, after the app and the
// cloud have done their part.
void SarnSetupMachine::joinStarted() { h_.armTimeout(kAnswer); }

// When this returns false, fail has already ended the setup, so callers only return and must not
// arm a limit or report the error again.
bool SarnSetupMachine::send(dizodi::detail::Result<KVXSarnBaseMessage> frame, std::string_view line) {
  if (!frame.ok()) {
    fail(std::move(frame).error());
    return false;
  }
  h_.writeMessage(frame.value(), line);
  return true;
}

// Returning Entry::ended lets an entering method end the setup and leave in one statement;
// goToNextStep then stops without arming or reporting.
Entry SarnSetupMachine::fail(KVXError error) {
  h_.finish(std::move(error));
  return Entry::ended;
}

// ---- entering the steps ----

Entry SarnSetupMachine::sendInfo() {
  return send(sarn::infoRequest(), "----sendRequestSarnInfoMessage)") ? Entry::rest : Entry::ended;
}

Entry SarnSetupMachine::sendFirmwareVersion() {
  return send(sarn::firmwareVersionRequest(), "----sendFirmwareVersionRequestMessage)") ? Entry::rest : Entry::ended;
}

Entry SarnSetupMachine::sendIdentity() {
  return send(sarn::deviceIdentityRequest(), "----sendDeviceIdentityRequestMessage)") ? Entry::rest : Entry::ended;
}

// Relies on onVersion having run at step 3: the firmVersion stored there becomes part of the
// address. A version that could not be read is passed as nullopt and does not stop the step.
Entry SarnSetupMachine::sendOtaInfo() {
  const auto* router = h_.sessionRouter();
  const auto* data = h_.sessionData();
  if (!router || !data) return fail(detail::SessionScope::endedError());
  const auto host = deviceApiHostText(*router);
  if (!host) return fail(KVXError::custom("The device API host is not configured", KVXErrorCode::unknow));
  const auto& target = h_.targetDevice_;
  const auto model = target ? productModelOf(*data, target->id) : std::nullopt;
  // Without its product the device would be given an address with no path.
  if (!model || !model->productID) {
    return fail(KVXError::custom("The device's product is not in the product list", KVXErrorCode::unknow));
  }
  auto address =
      sarn::otaAddress(*host, model ? model->productID : std::nullopt, target ? target->firmVersion : std::nullopt);
  if (!address.ok()) return fail(std::move(address).error());
  return send(sarn::otaInfoRequest(address.value()), "----sendOtaInfoRequestMessage)") ? Entry::rest : Entry::ended;
}

Entry SarnSetupMachine::sendWifiScan() {
  return send(sarn::wifiScanRequest(), "----sendWifiScanRequestMessage)") ? Entry::rest : Entry::ended;
}

Entry SarnSetupMachine::sendCredentials() {
  const auto& chosen = h_.selectedWifiInfo_;
  // With no network chosen nothing is written, yet the step still rests, so goToNextStep arms the
  // 60 s limit as usual.
  if (!chosen) return Entry::rest;
  return send(sarn::wifiCredentialsRequest(chosen->first, chosen->second), "----sendSetWifiSsidPwdRequestMessage)")
             ? Entry::rest
             : Entry::ended;
}

Entry SarnSetupMachine::sendCloudInfo() {
  const auto* router = h_.sessionRouter();
  const auto* data = h_.sessionData();
  if (!router || !data) return fail(detail::SessionScope::endedError());
  const auto host = deviceApiHostText(*router);
  if (!host) return fail(KVXError::custom("The device API host is not configured", KVXErrorCode::unknow));
  const auto app = data->appBaseInfo();
  const auto location = data->selectedLocation();
  const auto partner = data->partnerInfo();
  // The user ID is the one account value that must be present. A missing home or partner goes out
  // as an empty string.
  if (!app || app->userID.empty()) {
    return fail(KVXError::custom("The user information is not loaded", KVXErrorCode::unknow));
  }
  auto frame = sarn::cloudInfoRequest(*host, app->userID, location ? location->uuid.value_or("") : std::string(),
                                      partner ? partner->partnerID.value_or("") : std::string());
  return send(std::move(frame), "----sendSetCloudInfoMessage)") ? Entry::rest : Entry::ended;
}

// Sends only part 1; onCertificateAck sends the rest, one part for each matching acknowledgement.
// The body and its counters stay in the members because those acknowledgements arrive in later
// calls. The limit for part 1 is the table row's, armed by goToNextStep.
Entry SarnSetupMachine::startCertificate(dizodi::detail::Result<std::string> body, std::uint8_t command) {
  if (!body.ok()) return fail(std::move(body).error());
  certificate_ = std::move(body).value();
  certificateParts_ = sarn::certificatePartCount(certificate_.size());
  certificateCommand_ = command;
  // Must match the part being sent, since onCertificateAck ignores an acknowledgement with another
  // number.
  certificateSent_ = 1;
  const auto part = sarn::certificatePart(1, certificateParts_, sarn::kCertificatePartSize, certificate_);
  return send(sarn::certificatePartRequest(certificateParts_, 1, part.value_or(std::vector<std::uint8_t>{}), command),
              "----sendSetingCertificateMessage)")
             ? Entry::rest
             : Entry::ended;
}

Entry SarnSetupMachine::sendHttpsCertificate() {
  return startCertificate(checkedCertificateBody(sarnCertificateSettings()->deviceHttpsCA),
                          rawValue(Setting::SETTING_HTTPS_CERT));
}

Entry SarnSetupMachine::sendMqttUrl() {
  const auto* data = h_.sessionData();
  if (!data) return fail(detail::SessionScope::endedError());
  const auto app = data->appBaseInfo();
  if (!app || app->kvxMqttHosts.empty()) {
    return fail(KVXError::custom("The MQTT broker is not configured", KVXErrorCode::unknow));
  }
  // Step 20 looks for its certificate in this same first entry, so the address and the certificate
  // describe one broker.
  const auto& host = app->kvxMqttHosts.front();
  return send(sarn::mqttUrlRequest(host.url, host.endpoint, host.port), "----sendSetMqttUrlMessage)") ? Entry::rest
                                                                                                      : Entry::ended;
}

Entry SarnSetupMachine::sendMqttCertificate() {
  // The broker's own certificate, else the configured one.
  const auto* data = h_.sessionData();
  if (!data) return fail(detail::SessionScope::endedError());
  const auto app = data->appBaseInfo();
  std::optional<std::string> certificate;
  if (app && !app->kvxMqttHosts.empty()) certificate = certificateBody(app->kvxMqttHosts.front().mqttCERT);
  // An empty body counts as none, so the fallback also applies when the broker's entry yields no
  // text.
  if (!certificate || certificate->empty()) certificate = sarnCertificateSettings()->deviceMqttCA;
  return startCertificate(checkedCertificateBody(certificate), rawValue(Setting::SETTING_MQTT_CERT));
}

std::shared_ptr<KVXLocation> SarnSetupMachine::selectedHome() const {
  const auto* data = h_.sessionData();
  return data ? data->selectedLocation() : nullptr;
}

// A missing home, extra information or key list all give an empty list, so callers need only check
// the size.
std::vector<std::string> SarnSetupMachine::networkKeys() const {
  const auto location = selectedHome();
  if (!location || !location->extraInfo || !location->extraInfo->bleMesh) return {};
  return location->extraInfo->bleMesh->networkKeys.value_or(std::vector<std::string>{});
}

std::vector<std::string> SarnSetupMachine::appKeys() const {
  const auto location = selectedHome();
  if (!location || !location->extraInfo || !location->extraInfo->bleMesh) return {};
  return location->extraInfo->bleMesh->appKeys.value_or(std::vector<std::string>{});
}

Entry SarnSetupMachine::sendMeshKeyInfo() {
  if (!h_.sessionData()) return fail(detail::SessionScope::endedError());
  const auto location = selectedHome();
  // Only network keys are required. A home without app keys is accepted, because onMeshKeys moves
  // on after the last network key when there are none.
  if (!location || !location->extraInfo || !location->extraInfo->bleMesh || networkKeys().empty()) {
    return fail(KVXError::custom("The selected home has no mesh keys", KVXErrorCode::unknow));
  }
  return send(sarn::meshKeyInfoRequest(*location->extraInfo->bleMesh), "----sendSetBleMeshKeyMessage)") ? Entry::rest
                                                                                                        : Entry::ended;
}

bool SarnSetupMachine::sendMeshKey(bool network, std::int64_t index) {
  // The list is read again for each key, so the index is checked against the keys as they are now
  // and not as they were when the step began.
  const auto keys = network ? networkKeys() : appKeys();
  if (index < 0 || static_cast<std::size_t>(index) >= keys.size()) {
    // An ended session also yields an empty list, so the session is checked here to report the
    // right error.
    fail(h_.sessionData() ? KVXError::custom("The selected home has no mesh keys", KVXErrorCode::unknow)
                          : detail::SessionScope::endedError());
    return false;
  }
  auto frame = sarn::meshKeyRequest(network, index, keys.at(static_cast<std::size_t>(index)));
  if (!send(std::move(frame), network ? "----sendSetBleMeshNetKeyMessage)" : "----sendSetBleMeshAppKeyMessage)")) {
    return false;
  }
  // The row's limit covered only the key information; each key sent afterwards gets its own 10 s.
  h_.armTimeout(kAnswer);
  return true;
}

// With a delegate, the app supplies label and group and the setup continues in setDeviceInfo.
// Without one, the target device is registered as it stands. Both callbacks hold the helper
// weakly, so a pending answer does not keep it alive, and both compare `setup`, so an answer meant
// for an earlier setup has no effect.
Entry SarnSetupMachine::askForDeviceInfo() {
  const auto setup = h_.setup_;
  if (auto d = h_.delegate.lock()) {
    d->didConnectDeviceSuccess([weak = h_.weak_from_this(), setup, queue = h_.links_.queue](
                                   std::optional<std::string> label, std::optional<std::string> group) {
      // The app may answer from any thread, and late: on the queue, for this setup only.
      queue->post([weak, setup, label = std::move(label), group = std::move(group)]() mutable {
        auto self = weak.lock();
        if (self && self->setup_ == setup) self->setDeviceInfo(std::move(label), std::move(group));
      });
    });
    return Entry::rest;
  }
  if (!h_.targetDevice_) return fail(KVXError::custom("Cannot get mesh address", KVXErrorCode::unknow));
  h_.addDeviceToLocation(*h_.targetDevice_, [weak = h_.weak_from_this(), setup](std::optional<KVXDevice> record,
                                                                                std::optional<KVXError> error) {
    auto self = weak.lock();
    if (self && self->setup_ == setup) self->registerDevice(std::move(record), std::move(error));
  });
  return Entry::rest;
}

Entry SarnSetupMachine::finishSetup() {
  // No error means success; fail passes its error through the same call.
  h_.finish(std::nullopt);
  return Entry::ended;
}

// ---- answers ----

void SarnSetupMachine::onMac(const KVXSarnBaseMessage& m) {
  const auto* mac = m.firstBlockData(KVXBlockDataType::BLOCK_MAC_HEX);
  // A message without the block leaves the step and its running limit as they are, so a later one
  // can still answer.
  if (!mac) return;
  if (h_.targetDevice_) h_.targetDevice_->mac = lowerHex(*mac);
  goToNextStep();
}

void SarnSetupMachine::onVersion(const KVXSarnBaseMessage& m) {
  const auto* data = m.firstBlockData(KVXBlockDataType::BLOCK_VERSION);
  if (!data) return;
  std::optional<std::string> version(std::string(data->begin(), data->end()));
  // Unreadable text does not stop the setup: the version is cleared, firmwareCode turns that into
  // 0, and the step is still completed.
  if (!detail::isValidUtf8(*version)) version.reset();
  if (h_.targetDevice_) {
    h_.targetDevice_->firmVersion = version;
    h_.targetDevice_->firmCode = firmwareCode(version);
  }
  goToNextStep();
}

// The content is not examined; for the steps using this handler, the arrival of a message is the
// answer.
void SarnSetupMachine::onAnyFrame(const KVXSarnBaseMessage&) { goToNextStep(); }

// Each result message adds one network to the target device's list, and a separate scan message
// marks the end. Results do not renew the limit, so the 30 s cover the whole scan. The step stays
// at 9 after the end, until networkChosen moves it on.
void SarnSetupMachine::onWifiScan(const KVXSarnBaseMessage& m) {
  if (m.section != KVXIotMessageSectionCmd::Setting) return;
  if (m.isCommand(Setting::SETTING_WIFI_SCAN)) {
    if (m.cmdData[1] != 2) return;
    // The scan is over: no limit while the app chooses.
    h_.armTimeout(std::nullopt);
    // A copy, so the handler's argument does not depend on what the app does to the setup during
    // the call.
    const auto list = h_.targetDevice_ ? h_.targetDevice_->lstWifiScanned : std::vector<KVXWifiInfo>{};
    if (h_.wifiScanCompletedHandler_) h_.wifiScanCompletedHandler_(list);
    return;
  }
  if (!m.isCommand(Setting::SETTING_WIFI_SCAN_RESULT) || !m.blockDatas || m.blockDatas->empty() ||
      !m.blockDatas->front().dataBytes) {
    return;
  }
  const auto& data = *m.blockDatas->front().dataBytes;
  std::string ssid(data.begin(), data.end());
  // A name that is not valid UTF-8 is left out of the list, and the scan goes on.
  if (!detail::isValidUtf8(ssid) || !h_.targetDevice_) return;
  h_.targetDevice_->lstWifiScanned.emplace_back(std::move(ssid),
                                                fromRawValue<KVXWifiAuthenticationMethod>(std::int64_t{m.cmdData[0]}),
                                                std::int64_t{m.cmdData[1]});
}

void SarnSetupMachine::onNetworkStatus(const KVXSarnBaseMessage& m) {
  // Both data bytes are read below, so a shorter block is dropped here. Messages that fail these
  // checks leave the limit running.
  if (m.section != KVXIotMessageSectionCmd::Setting || !m.isCommand(Setting::SETTING_NETWORK_STATUS) ||
      m.cmdData[1] != 2 || !m.blockDatas || m.blockDatas->empty() || !m.blockDatas->front().dataBytes ||
      m.blockDatas->front().dataBytes->size() < 2) {
    return;
  }
  const auto& data = *m.blockDatas->front().dataBytes;
  // Only the pair 0x00, 0x02 completes the step. With any other pair the second byte alone selects
  // the error.
  if (data[0] == 0x00 && data[1] == 0x02) {
    goToNextStep();
    return;
  }
  const auto type = fromRawValue<KVXWifiConnectionErrorType>(data[1]);
  // An unknown type is only logged: the step keeps waiting under the same limit and the app is not
  // called.
  if (!type) {
    bleLog("network status " + std::to_string(data[1]));
    return;
  }
  // The app chooses again: no limit meanwhile.
  h_.armTimeout(std::nullopt);
  // The step stays at 12 after an error, so the app's next choice goes through networkChosen and
  // sends credentials again.
  const auto& chosen = h_.selectedWifiInfo_;
  if (h_.wifiConnectErrorHandler_) {
    h_.wifiConnectErrorHandler_(chosen ? std::optional(chosen->first) : std::nullopt,
                                chosen ? std::optional(chosen->second) : std::nullopt, *type);
  }
}

// With three parts, the acknowledgement (total 3, current 1) sends part 2, (3, 2) sends part 3 and
// (3, 3) moves on. A repeated (3, 1) after part 2 has gone out is ignored, because
// certificateSent_ is then 2.
void SarnSetupMachine::onCertificateAck(const KVXSarnBaseMessage& m) {
  // Steps 16 and 20 share this handler, so the current step decides which command counts as an
  // answer.
  const auto command =
      step == Step::step_16_request_set_https_certificate ? Setting::SETTING_HTTPS_CERT : Setting::SETTING_MQTT_CERT;
  if (m.section != KVXIotMessageSectionCmd::Setting || !m.isCommand(command)) return;
  const std::int64_t total = m.cmdData[0];
  const std::int64_t current = m.cmdData[1];
  // Only an acknowledgement of the part just sent, with our count, counts.
  if (total != certificateParts_ || current != certificateSent_) return;
  if (current == total) {
    goToNextStep();
    return;
  }
  const auto next = current + 1;
  const auto part = sarn::certificatePart(next, total, sarn::kCertificatePartSize, certificate_);
  if (send(sarn::certificatePartRequest(total, next, part.value_or(std::vector<std::uint8_t>{}), certificateCommand_),
           "----sendSetingCertificateMessage)")) {
    // Advanced only when the part was written; after a refusal the setup has already ended.
    certificateSent_ = next;
    h_.armTimeout(kAnswer);
  }
}

// The number in an answer, `k`, is used as the count of keys done and so also as the index of the
// next one. With two network keys and one app key, the key information sends network key 0, k = 1
// sends network key 1, k = 2 sends app key 0, and k = 1 for the app keys moves on. A `k` above the
// count is ignored.
void SarnSetupMachine::onMeshKeys(const KVXSarnBaseMessage& m) {
  if (m.section != KVXIotMessageSectionCmd::Mesh) return;
  const auto nets = static_cast<std::int64_t>(networkKeys().size());
  const auto apps = static_cast<std::int64_t>(appKeys().size());
  const std::int64_t k = m.cmdData[0];
  if (m.isCommand(Mesh::MESH_KEY_INFO)) {
    if (nets > 0) sendMeshKey(true, 0);
  } else if (m.isCommand(Mesh::MESH_KEY_NWK)) {
    if (nets == 0 || k == nets) {
      // Network keys all come before app keys; a home without app keys goes straight to the next
      // step.
      if (nets > 0 && apps > 0) {
        sendMeshKey(false, 0);
      } else {
        goToNextStep();
      }
    } else if (k < nets) {
      sendMeshKey(true, k);
    }
  } else if (m.isCommand(Mesh::MESH_KEY_APP)) {
    if (apps == 0 || k == apps) {
      goToNextStep();
    } else if (k < apps) {
      sendMeshKey(false, k);
    }
  }
}

void SarnSetupMachine::onJoinAck(const KVXSarnBaseMessage& m) {
  // The parts are built from addedDeviceInfo_, so nothing is answered until the registration has
  // stored it.
  if (m.section != KVXIotMessageSectionCmd::Device ||
      !m.isCommand(KVXIotMessageDeviceSectionCmdExtra::DEVICE_SYNC_DEV_JOINED) || !h_.addedDeviceInfo_) {
    return;
  }
  // The device sets the pace: 2 brings the second part, 3 the last part with the current time in
  // milliseconds, and 9 completes the step. Each part sent restarts the 10 s, while other values
  // leave the limit running.
  switch (m.cmdData[1]) {
    case 2:
      if (send(sarn::joinSecondPart(*h_.addedDeviceInfo_), "----sendDeviceSyncDevJoinFirstPartMessage: second)")) {
        h_.armTimeout(kAnswer);
      }
      break;
    case 3: {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wallNow().time_since_epoch()).count();
      if (send(sarn::joinLastPart(ms), "----sendDeviceSyncDevJoinFirstPartMessage: last part time date)")) {
        h_.armTimeout(kAnswer);
      }
      break;
    }
    case 9:
      goToNextStep();
      break;
    default:
      break;
  }
}

}  // namespace dizodi::ble

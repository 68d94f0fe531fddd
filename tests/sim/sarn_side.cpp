/*
 * Builds simulated plugs whose expected setup values come from the same cloud model the app signs
 * in to, so a value that reaches the plug wrong can be told from the right one. The constructor
 * draws the Wi-Fi password, and newPlug later copies it into the expectations of the plug it
 * makes. Plugs are kept in one list that only grows, and the advertising and the process's death
 * both walk that list. Faults, advertisers and signal strengths come from the shared random
 * stream, so the order of calls decides what a seed produces.
 */
#include "sim/sarn_side.h"

#include <vector>

#include "dizodi/core/bytes.h"
#include "dizodi/records/ble/sarn_certificates.h"
#include "dizodi/records/device/product_catalogue.h"

#include "support/simulated_bluetooth.h"
#include "support/simulated_sarn_device.h"

namespace dizodi::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Dashes are dropped first, so a uuid of 36 characters becomes 32 digits and then 16 bytes. Text
// that does not parse gives an empty result, not an error.
Bytes hex(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c != '-') digits += c;
  }
  return hexStringToBytes(digits).value_or(Bytes{});
}

}  // namespace

const char* simDeviceCaPem() {
  return "-----BEGIN CERTIFICATE-----\n"
         "MIIBhzCCAS2gAwIBAgIUKY7+d2TPzvVWoenJdJh1A9aaRz8wCgYIKoZIzj0EAwIw\n"
         "GDEWMBQGA1UEAwwNc2ltIGRldmljZSBDQTAgFw0yNjEyMTQxMTE1MjdaGA8yMTI2\n"
         "MTEyMDExMTUyN1owGDEWMBQGA1UEAwwNc2ltIGRldmljZSBDQTBZMBMGByqGSM49\n"
         "AgEGCCqGSM49AwEHA0IABO0vqppYy8urP9PZdX3Jde+4i7f7sNKG0ojBcN/02SwK\n"
         "KwYRQaB0qV4+ro9SCdL/mALbK5YYcWnaQAJudbUzk+6jUzBRMB0GA1UdDgQWBBTJ\n"
         "mzvFfEeWGUF7m+3OLuGjmliUsjAfBgNVHSMEGDAWgBTJmzvFfEeWGUF7m+3OLuGj\n"
         "mliUsjAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIDhK9orVQ7x3\n"
         "uDJ3xC5h3Mh7hUEMw2Y3avGt1RSoX/iYAiEAprsJq5LzGjjpzn3xulMeGEFURndj\n"
         "Zmhg39N28dhQFdM=\n"
         "-----END CERTIFICATE-----\n";
}

SarnSide::SarnSide(SimRandom& random, EventLog& log, const Mix& mix, CloudModel& cloud, test::SimulatedAdapter& adapter)
    : random_(random), log_(log), mix_(mix), adapter_(adapter) {
  wifiPassword_ = "wifi-" + std::to_string(random_.below(1000000));
  cloud.addSecret(wifiPassword_);
}

// Defined here because the header only forward-declares the simulated device, and destroying the
// list's unique_ptrs needs the complete type.
SarnSide::~SarnSide() = default;

KVXMeshScannedDevice SarnSide::newPlug(const SimUser& user) {
  // The index is read before the plug is stored and nothing is ever removed, so it names the plug
  // uniquely. It also fills the last two bytes of the MAC, high byte first: plug 258 ends in 01
  // 02.
  const auto n = plugs_.size();
  const auto keys = CloudModel::meshKeys(user);
  test::SimulatedSarnDevice::Expected e;
  e.mac = {0xA4, 0xC1, 0x38, 0x01, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  e.networks = {{kSsid, 3, 200}, {"Guest", 0, 150}};
  e.ssid = kSsid;
  e.password = wifiPassword_;
  e.host = "127.0.0.1";
  e.otaAddress = e.host +
                 "/api/cloudconfig/ota?from=device&path=" + dizodi::detail::asciiLowercased(CloudModel::kPlugProduct) +
                 "/rev300";
  e.userId = user.id;
  e.locationId = hex(user.home);
  e.partnerId = kPartnerId;
  e.httpsCertificate = ble::certificateBody(simDeviceCaPem());
  e.mqttCertificate = e.httpsCertificate;
  e.mqttUrl = "1";
  e.mqttEndpoint = kMqttEndpoint;
  e.mqttPort = 8883;
  e.meshId = hex(keys["uuid"].get<std::string>());
  for (const auto& k : keys["networkKeys"]) e.networkKeys.push_back(hex(k.get<std::string>()));
  for (const auto& k : keys["appKeys"]) e.appKeys.push_back(hex(k.get<std::string>()));
  auto plug = std::make_unique<test::SimulatedSarnDevice>(adapter_, "plug-" + std::to_string(n), e);
  plug->anyJoinParts = true;
  std::string note;
  // With the faults off nothing is drawn here, which shifts the later draws of the stream. A fault
  // name not matched below leaves the plug healthy.
  if (faults) {
    static const std::vector<std::string> requests = {"info",    "firmware",    "identity", "ota",
                                                      "scan",    "credentials", "cloud",    "mqtt url",
                                                      "https 1", "mesh info",   "join 1",   "join 2"};
    const auto fault = mix_.fault(random_, "plug");
    if (fault == "link drops") {
      plug->disconnectAt = random_.pick(requests);
      note = ", its link drops at " + *plug->disconnectAt;
    } else if (fault == "silent") {
      plug->silentAt = random_.pick(requests);
      note = ", it stays silent at " + *plug->silentAt;
    } else if (fault == "refuses password") {
      plug->refuseFirstPassword = true;
      note = ", it refuses the first password";
    }
  }
  log_.add("bluetooth: plug-" + std::to_string(n) + " of " + user.id + " waits to be set up" + note);
  KVXMeshScannedDevice scanned;
  scanned.id = CloudModel::kPlugProduct;
  scanned.peripheral = plug->peripheral();
  scanned.rssi = -60;
  scanned.productType = KVXProductType::Sarn_Plug;
  // The move empties the local pointer, so the scan record takes its peripheral before this.
  plugs_.push_back(std::move(plug));
  return scanned;
}

std::vector<std::string> SarnSide::advertiseSome() {
  std::vector<std::string> out;
  for (auto& p : plugs_) {
    // A plug that is passed over draws no signal strength, so the number of draws varies with the
    // outcome.
    if (!random_.chance(50)) continue;
    platform::ble::Advertisement ad;
    ad.localName = CloudModel::kPlugProduct;
    ad.serviceUuids = {"6B76"};
    adapter_.advertise(p->peripheral(), ad, -95 + static_cast<std::int64_t>(random_.below(60)));
    out.push_back(p->peripheral()->identifier());
  }
  return out;
}

void SarnSide::kill() {
  for (auto& p : plugs_) {
    // The plugs stay in the list after their links drop, so they can advertise again to the next
    // process.
    if (p->peripheral()->connected()) p->peripheral()->disconnect();
  }
}

}  // namespace dizodi::sim

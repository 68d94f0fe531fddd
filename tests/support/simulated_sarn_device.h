#pragma once
// A simulated Wi-Fi+BLE device of the maker on the simulated adapter: service
// 6B76 with write characteristic 6B01 and notify characteristic 6B02. It
// checks every frame the phone writes against the bytes its own encoder makes
// for the request it expects next, and answers as the devices do. Frames it
// does not accept are listed in `rejected`; the requests it accepted, by
// name, in `accepted`.
//
// Knobs: the first password refused (PASSWORD_WRONG), silence at a request,
// an acknowledgement with a wrong part count or of the part before, a disconnect at a request,
// another MAC.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/simulated_bluetooth.h"

namespace dizodi::test {

class SimulatedSarnDevice {
 public:
  using Bytes = std::vector<std::uint8_t>;

  struct Network {
    std::string ssid;
    std::uint8_t authType;
    std::uint8_t rssi;
  };

  // What the phone should send.
  struct Expected {
    Bytes mac{0xA4, 0xC1, 0x38, 0x01, 0x02, 0x03};
    std::string firmware = "1.2.300";
    std::vector<Network> networks{{"Home", 3, 200}, {"Guest", 0, 150}};
    std::string ssid = "Home";
    std::string password = "secret";
    std::string otaAddress;
    std::string host;  // the device API host text
    std::string userId;
    Bytes locationId;  // the location id's bytes
    std::string partnerId;
    std::string httpsCertificate;  // the bodies, as sent
    std::string mqttCertificate;
    std::string mqttUrl, mqttEndpoint;
    std::uint16_t mqttPort = 0;
    Bytes meshId;
    std::vector<Bytes> networkKeys, appKeys;
    // The first and second join parts, whole (the registered record's).
    std::optional<Bytes> joinFirst, joinSecond;
  };

  SimulatedSarnDevice(SimulatedAdapter& adapter, std::string name, Expected expected);

  // Advertises its name on 6B76.
  void advertise(std::int64_t rssi = -60);

  // ---- knobs ----
  bool refuseFirstPassword = false;
  std::optional<std::string> silentAt;      // the name of a request left unanswered
  std::optional<std::string> disconnectAt;  // the name of a request answered by a disconnect
  bool wrongCountOnce = false;              // one certificate ack with count - 1 first
  bool earlierPartAckOnce = false;          // at a part after the first, the ack of the part before first
  // The first and second join parts taken by their header alone (when the
  // registered record is not known beforehand).
  bool anyJoinParts = false;
  // Called with each request name when accepted (before the answer).
  std::function<void(const std::string&)> onRequest;

  // ---- what happened ----
  std::vector<std::string> accepted;
  std::vector<std::string> rejected;
  const std::shared_ptr<SimulatedPeripheral>& peripheral() const { return peripheral_; }

  // The device's answer frames (its own encoder).
  static Bytes frame(std::uint8_t type, std::uint8_t section, std::uint8_t command, Bytes cmdData,
                     const std::vector<std::pair<std::uint8_t, Bytes>>& blocks = {});
  void send(const Bytes& frame);

 private:
  void onWrite(const SimulatedPeripheral::Write& write);
  // The name of the request `bytes` is, when it matches what is expected.
  std::optional<std::string> match(const Bytes& bytes);
  void answer(const std::string& name, const Bytes& bytes);

  SimulatedAdapter& adapter_;
  std::string name_;
  Expected expected_;
  std::shared_ptr<SimulatedPeripheral> peripheral_;
  bool passwordRefused_ = false;
  std::size_t netKeysHeld_ = 0, appKeysHeld_ = 0;
};

}  // namespace dizodi::test

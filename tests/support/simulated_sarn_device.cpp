/*
 * Plays the device end of a Wi-Fi and mesh setup exchange, so a test can drive the phone side
 * without hardware. A write to 6B01 goes through onWrite, which has match encode the expected
 * requests with frame and compare whole byte strings; the name found is logged, shown to
 * onRequest, run past the silence and disconnect knobs, then answered on 6B02. No order is
 * enforced: an expected request is accepted at any time and as often as it comes, so a test checks
 * the order in `accepted`. Frames without a match get no answer.
 */
#include "support/simulated_sarn_device.h"

#include <algorithm>

namespace dizodi::test {

namespace {

using Bytes = SimulatedSarnDevice::Bytes;

// The first byte of a frame: requests carry kGet or kSetAck, answers kNotify or kSuccess.
constexpr std::uint8_t kGet = 0x0C, kSetAck = 0x0A, kNotify = 0x0D, kSuccess = 0x0E;
constexpr std::uint8_t kSarn = 0xC6, kSetting = 0x0F, kDevice = 0x04, kMesh = 0xC2;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Keeps the low eight bits only, so wider values are split by the caller: port 8883 (0x22B3) goes
// out as 22 B3.
std::uint8_t byteOf(std::size_t n) { return static_cast<std::uint8_t>(n); }

// The parts of a certificate body, 116 bytes each.
std::vector<Bytes> partsOf(const std::string& certificate) {
  // A body of 300 characters gives parts of 116, 116 and 68; an empty one gives none, so no
  // request for that certificate is then expected.
  std::vector<Bytes> parts;
  for (std::size_t at = 0; at < certificate.size(); at += 116) {
    parts.push_back(text(certificate.substr(at, 116)));
  }
  return parts;
}

}  // namespace

Bytes SimulatedSarnDevice::frame(std::uint8_t type, std::uint8_t section, std::uint8_t command, Bytes cmdData,
                                 const std::vector<std::pair<std::uint8_t, Bytes>>& blocks) {
  Bytes out;
  out.reserve(8 + cmdData.size());
  out.push_back(type);
  out.push_back(section);
  out.push_back(command);
  for (auto b : cmdData) out.push_back(b);
  for (const auto& [tag, data] : blocks) {
    out.push_back(tag);
    // These three tags take a two-byte length, high byte first: 116 bytes under E0 start E0 00 74.
    // Other tags have one length byte, so their data must stay within 255 bytes.
    if (tag == 0xE0 || tag == 0xE1 || tag == 0x8C) out.push_back(byteOf(data.size() >> 8));
    out.push_back(byteOf(data.size() & 0xff));
    for (auto b : data) out.push_back(b);
  }
  return out;
}

SimulatedSarnDevice::SimulatedSarnDevice(SimulatedAdapter& adapter, std::string name, Expected expected)
    : adapter_(adapter), expected_(std::move(expected)) {
  peripheral_ = adapter_.addPeripheral("sarn-" + name, name);
  peripheral_->addService("6B76", {"6B01", "6B02"});
  // The handler holds a plain `this`, so the device must outlive any write to its peripheral and
  // stay at the same address.
  peripheral_->onWrite = [this](const SimulatedPeripheral::Write& w) { onWrite(w); };
  // Moved last, because the lines above still read `name`.
  name_ = std::move(name);
}

void SimulatedSarnDevice::advertise(std::int64_t rssi) {
  platform::ble::Advertisement ad;
  ad.localName = name_;
  ad.serviceUuids = {"6B76"};
  adapter_.advertise(peripheral_, ad, rssi);
}

void SimulatedSarnDevice::send(const Bytes& f) { peripheral_->notify("6B02", f); }

std::optional<std::string> SimulatedSarnDevice::match(const Bytes& b) {
  const auto& e = expected_;
  std::vector<std::pair<std::string, Bytes>> known{
      {"info", frame(kGet, kSarn, 0xFF, {0, 0})},
      {"firmware", frame(kGet, kSetting, 0xFD, {3, 0})},
      {"identity", frame(kGet, kDevice, 0x03, {3, 0})},
      {"ota", frame(kSetAck, kSetting, 0xFC, {0, 1}, {{0x04, text(e.otaAddress)}})},
      {"scan", frame(kSetAck, kSetting, 0x20, {0x0A, 0})},
      {"credentials", frame(kSetAck, kSetting, 0x22, {1, 0}, {{0x04, text(e.ssid)}, {0x04, text(e.password)}})},
      {"cloud", frame(kSetAck, kSetting, 0x80, {0, 0},
                      {{0x04, text(e.host)}, {0x04, text(e.userId)}, {0x01, e.locationId}, {0x04, text(e.partnerId)}})},
      {"mqtt url", frame(kSetAck, kSetting, 0x84, {2, 0},
                         {{0x04, text(e.mqttUrl)},
                          {0x04, text(e.mqttEndpoint)},
                          {0x05, {byteOf(e.mqttPort >> 8), byteOf(e.mqttPort & 0xff)}}})},
      {"mesh info",
       frame(kSetAck, kMesh, 0xC9, {byteOf(e.networkKeys.size()), byteOf(e.appKeys.size())}, {{0x03, e.meshId}})},
  };
  for (const auto& [name, certificate, command] :
       {std::tuple{"https", &e.httpsCertificate, std::uint8_t{0x81}}, {"mqtt", &e.mqttCertificate, 0x85}}) {
    const auto parts = partsOf(*certificate);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // Parts count from 1 in both the name and the frame: the second of three is "https 2" with
      // 03 02 after the command.
      known.emplace_back(std::string(name) + " " + std::to_string(i + 1),
                         frame(kSetAck, kSetting, command, {byteOf(parts.size()), byteOf(i + 1)}, {{0xE0, parts[i]}}));
    }
  }
  for (std::size_t i = 0; i < e.networkKeys.size(); ++i) {
    // The name counts from 0 but the frame from 1: "net key 0" carries index byte 1. App keys do
    // the same.
    known.emplace_back("net key " + std::to_string(i),
                       frame(kSetAck, kMesh, 0xCA, {byteOf(i + 1), 0}, {{0x03, e.networkKeys[i]}}));
  }
  for (std::size_t i = 0; i < e.appKeys.size(); ++i) {
    known.emplace_back("app key " + std::to_string(i),
                       frame(kSetAck, kMesh, 0xCB, {byteOf(i + 1), 0}, {{0x03, e.appKeys[i]}}));
  }
  if (e.joinFirst) known.emplace_back("join 1", *e.joinFirst);
  if (e.joinSecond) known.emplace_back("join 2", *e.joinSecond);
  for (const auto& [name, bytes] : known) {
    // The whole frame must be equal, so one differing byte or length rejects the request.
    if (bytes == b) return name;
  }
  // Runs after the exact comparison; the size test comes first so that the indexing stays in
  // range.
  if (anyJoinParts && b.size() > 5 && Bytes(b.begin(), b.begin() + 3) == Bytes{kSetAck, kDevice, 0x05}) {
    if (b[4] == 0x02) return "join 1";
    if (b[4] == 0x03) return "join 2";
  }
  // The last join part carries the time: its layout is checked, not its value.
  if (b.size() == 15 && Bytes(b.begin(), b.begin() + 3) == Bytes{kSetAck, kDevice, 0x05} &&
      (b[3] == 7 || anyJoinParts) && Bytes(b.begin() + 4, b.begin() + 7) == Bytes{9, 0x7C, 8}) {
    // The 15 bytes are three of header, two of command data (the second is 9), tag 7C, length 8
    // and eight bytes of value.
    return "join 3";
  }
  return std::nullopt;
}

void SimulatedSarnDevice::onWrite(const SimulatedPeripheral::Write& w) {
  if (w.characteristic != "6B01" || w.type != platform::ble::WriteType::withResponse) {
    rejected.push_back("write to " + w.characteristic);
    return;
  }
  const auto name = match(w.value);
  if (!name) {
    std::string hex;
    for (auto v : w.value) {
      static const char* digits = "0123456789ABCDEF";
      hex += digits[v >> 4];
      hex += digits[v & 15];
    }
    rejected.push_back(hex);
    return;
  }
  accepted.push_back(*name);
  // Runs before the knobs below are read, so the callback can still set silentAt or disconnectAt
  // for this very request.
  if (onRequest) onRequest(*name);
  if (silentAt == *name) return;
  if (disconnectAt == *name) {
    peripheral_->disconnect();
    return;
  }
  answer(*name, w.value);
}

void SimulatedSarnDevice::answer(const std::string& name, const Bytes& b) {
  const auto& e = expected_;
  if (name == "info") {
    send(frame(kNotify, kSarn, 0xFF, {0, 0}, {{0x20, e.mac}}));
  } else if (name == "firmware") {
    send(frame(kNotify, kSetting, 0xFD, {0, 0}, {{0x71, text(e.firmware)}}));
  } else if (name == "identity") {
    send(frame(kSuccess, kDevice, 0x03, {0, 0}));
  } else if (name == "ota" || name == "cloud" || name == "mqtt url") {
    // Must be tested before the certificate branch, whose "mqtt " prefix also fits "mqtt url". One
    // branch serves three requests by echoing the command byte.
    send(frame(kSuccess, kSetting, b[2], {0, 0}));
  } else if (name == "scan") {
    // One frame per network, then the closing 0x20 frame, which is sent even when the list is
    // empty.
    for (const auto& n : e.networks) send(frame(kNotify, kSetting, 0x21, {n.authType, n.rssi}, {{0x04, text(n.ssid)}}));
    send(frame(kNotify, kSetting, 0x20, {0, 2}));
  } else if (name == "credentials") {
    // Refuses the expected password itself, since another one would not get past match; sending
    // the same frame again then succeeds.
    if (refuseFirstPassword && !passwordRefused_) {
      passwordRefused_ = true;
      send(frame(kNotify, kSetting, 0x02, {0, 2}, {{0x70, {0x01, 0x14}}}));
    } else {
      send(frame(kNotify, kSetting, 0x02, {0, 2}, {{0x70, {0x00, 0x02}}}));
    }
  } else if (name.starts_with("https ") || name.starts_with("mqtt ")) {
    // The odd acknowledgements precede the right one. With both knobs set, part 2 of 3 is answered
    // 02 02, then 03 01, then 03 02.
    if (wrongCountOnce) {
      wrongCountOnce = false;
      send(frame(kSuccess, kSetting, b[2], {byteOf(b[3] - 1), b[4]}));
    }
    // Stays armed through part 1, which has no part before it.
    if (earlierPartAckOnce && b[4] > 1) {
      earlierPartAckOnce = false;
      send(frame(kSuccess, kSetting, b[2], {b[3], byteOf(b[4] - 1)}));
    }
    send(frame(kSuccess, kSetting, b[2], {b[3], b[4]}));
  } else if (name == "mesh info") {
    send(frame(kSuccess, kMesh, 0xC9, {0, 0}));
  } else if (name.starts_with("net key")) {
    // Reports a running count, not the index received: the same key sent twice is answered 1, then
    // 2.
    send(frame(kSuccess, kMesh, 0xCA, {byteOf(++netKeysHeld_), 0}));
  } else if (name.starts_with("app key")) {
    send(frame(kSuccess, kMesh, 0xCB, {byteOf(++appKeysHeld_), 0}));
  } else if (name.starts_with("join")) {
    send(frame(kSuccess, kDevice, 0x05, {b[3], b[4]}));
  }
}

}  // namespace dizodi::test

/*
 * Converts typed mesh messages to parameter bytes and back. An encoder starts an AccessMessage
 * with its opcode and appends the fields in wire order through the put helpers; a decoder compares
 * the opcode, then pulls the same fields in the same order through a Reader and gives nullopt when
 * a read fails or the length is wrong. The two sides of a message therefore have to change
 * together. Opcode bytes and the proxy configuration format are left to the net layer. No state is
 * kept between calls.
 */
#include "dizodi/mesh/access_messages.h"

#include <cstddef>
#include <variant>

#include "dizodi/mesh/internal/net/access.h"
#include "dizodi/mesh/internal/net/proxy_config.h"

namespace dizodi::mesh {

namespace {

// Bounds-checked reads from a byte span.
class Reader {
 public:
  // Holds a view, not a copy, so the bytes must outlive the Reader.
  explicit Reader(ByteView bytes) : bytes_(bytes) {}

  // A read that does not fit leaves `out` and the position as they were, so a caller can drop the
  // whole result on false.
  bool u8(std::uint8_t& out) {
    if (pos_ + 1 > bytes_.size()) return fail();
    out = bytes_[pos_++];
    return true;
  }
  bool le16(std::uint16_t& out) {
    if (pos_ + 2 > bytes_.size()) return fail();
    // The low byte comes first: 34 12 reads as 0x1234.
    out = static_cast<std::uint16_t>(bytes_[pos_] | (bytes_[pos_ + 1] << 8));
    pos_ += 2;
    return true;
  }
  template <std::size_t N>
  bool array(std::array<std::uint8_t, N>& out) {
    // The whole length is checked before the first copy, so `out` is filled completely or not at
    // all.
    if (pos_ + N > bytes_.size()) return fail();
    for (std::size_t i = 0; i < N; ++i) out[i] = bytes_[pos_ + i];
    pos_ += N;
    return true;
  }
  // Cannot wrap below zero, because a read moves pos_ only after checking that it stays within the
  // size.
  std::size_t remaining() const { return bytes_.size() - pos_; }
  // True only when the input was used up exactly and no read failed. Fixed-length decoders end
  // with it to refuse trailing bytes.
  bool done() const { return ok_ && pos_ == bytes_.size(); }

 private:
  // The mark is permanent: after one failed read done() stays false, even if a later, smaller read
  // succeeds. Returning false lets a reader fail in one statement.
  bool fail() {
    ok_ = false;
    return false;
  }
  ByteView bytes_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

void putLe16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// A SIG model as its 2-byte id, a vendor model as company then model id.
void putModel(Bytes& out, const ModelId& model) {
  // Company 0x0211 with model 0x0001 goes out as 11 02 01 00. Nothing in the bytes marks which
  // form was used, so the model has to stay the last field of a message that readModel will parse.
  if (model.companyIdentifier) putLe16(out, *model.companyIdentifier);
  putLe16(out, model.modelIdentifier);
}

// The model id that ends a message: 2 bytes SIG, 4 bytes vendor.
bool readModel(Reader& in, ModelId& model) {
  // The number of bytes left selects the form, so call this last. It takes exactly what remains,
  // which is why its callers need no done() check. This branch does not clear companyIdentifier;
  // callers pass a fresh ModelId.
  if (in.remaining() == 2) return in.le16(model.modelIdentifier);
  if (in.remaining() != 4) return false;
  std::uint16_t company = 0;
  if (!in.le16(company) || !in.le16(model.modelIdentifier)) return false;
  model.companyIdentifier = company;
  return true;
}

bool fitsKeyIndex(std::uint16_t index) { return index <= 0x0FFF; }

// Two 12-bit key indexes in three bytes, the first in the low bits.
void putKeyIndexes(Bytes& out, std::uint16_t first, std::uint16_t second) {
  // Indexes 0x123 and 0x456 give 23 61 45: the middle byte holds the top four bits of the first
  // and the low four of the second. Bits above the twelfth are dropped here, so callers check or
  // mask beforehand.
  out.push_back(static_cast<std::uint8_t>(first & 0xFF));
  out.push_back(static_cast<std::uint8_t>(((first >> 8) & 0x0F) | ((second & 0x0F) << 4)));
  out.push_back(static_cast<std::uint8_t>(second >> 4));
}

bool readKeyIndexes(Reader& in, std::uint16_t& first, std::uint16_t& second) {
  std::array<std::uint8_t, 3> b{};
  if (!in.array(b)) return false;
  // The reverse split: 23 61 45 gives 0x123 and 0x456. Neither result can exceed 0x0FFF, so no
  // range check follows.
  first = static_cast<std::uint16_t>(b[0] | ((b[1] & 0x0F) << 8));
  second = static_cast<std::uint16_t>((b[1] >> 4) | (b[2] << 4));
  return true;
}

// Serves both model statuses, which differ only in opcode and in what `value` means. Accepted
// lengths are 7 bytes with a SIG model and 9 with a vendor model.
std::optional<ModelStatus> decodeModelStatus(const AccessMessage& message, std::uint32_t opcode) {
  if (message.opcode != opcode) return std::nullopt;
  Reader in(message.parameters);
  ModelStatus s;
  if (!in.u8(s.status) || !in.le16(s.elementAddress) || !in.le16(s.value) || !readModel(in, s.model)) {
    return std::nullopt;
  }
  return s;
}

// The single parameter byte of a message with `opcode`.
std::optional<std::uint8_t> oneByte(const AccessMessage& message, std::uint32_t opcode) {
  if (message.opcode != opcode || message.parameters.size() != 1) return std::nullopt;
  return message.parameters[0];
}

// Passes an empty input through, so it can wrap oneByte directly. The low three bits are the count
// and the upper five the steps: 0x2A gives count 2 and steps 5. No byte value is refused.
std::optional<NetworkTransmit> transmitOf(std::optional<std::uint8_t> b) {
  if (!b) return std::nullopt;
  return NetworkTransmit{static_cast<std::uint8_t>(*b & 0x07), static_cast<std::uint8_t>(*b >> 3)};
}

// Writes the layout that decodeModelStatus reads; keep the two in step.
AccessMessage modelStatus(std::uint32_t opcode, std::uint8_t status, std::uint16_t elementAddress, std::uint16_t value,
                          const ModelId& model) {
  AccessMessage m{opcode, {status}};
  putLe16(m.parameters, elementAddress);
  putLe16(m.parameters, value);
  putModel(m.parameters, model);
  return m;
}

}  // namespace

// ---- the access layer ----

std::optional<Bytes> encodeAccessMessage(const AccessMessage& message) {
  return net::accessPayload(message.opcode, message.parameters);
}

std::optional<AccessMessage> decodeAccessMessage(ByteView bytes) {
  const auto split = net::splitOpcode(bytes);
  if (!split) return std::nullopt;
  // The parameters are copied into owned bytes, so the result stays valid after the input buffer
  // is gone.
  return AccessMessage{split->opcode, Bytes(split->parameters.begin(), split->parameters.end())};
}

// ---- configuration messages ----

AccessMessage compositionDataGet(std::uint8_t page) { return {kCompositionDataGet, {page}}; }

AccessMessage defaultTtlGet() { return {kDefaultTtlGet, {}}; }

std::optional<AccessMessage> appKeyAdd(std::uint16_t netKeyIndex, std::uint16_t appKeyIndex,
                                       const std::array<std::uint8_t, 16>& key) {
  // An index that is too large is refused rather than cut, since cutting would address a different
  // key. The finished parameters are 19 bytes: three for the packed indexes, sixteen for the key.
  if (!fitsKeyIndex(netKeyIndex) || !fitsKeyIndex(appKeyIndex)) return std::nullopt;
  AccessMessage m{kAppKeyAdd, {}};
  putKeyIndexes(m.parameters, netKeyIndex, appKeyIndex);
  m.parameters.insert(m.parameters.end(), key.begin(), key.end());
  return m;
}

std::optional<AccessMessage> networkTransmitSet(std::uint8_t count, std::uint8_t intervalSteps) {
  // The limits keep the two fields apart in one byte: a count of 8 would set the lowest bit of the
  // steps. Count 2 with 5 steps gives 2 | 40 = 0x2A.
  if (count > 7 || intervalSteps > 31) return std::nullopt;
  return AccessMessage{kNetworkTransmitSet, {static_cast<std::uint8_t>(count | (intervalSteps << 3))}};
}

std::optional<AccessMessage> modelAppBind(std::uint16_t elementAddress, std::uint16_t appKeyIndex,
                                          const ModelId& model) {
  if (!fitsKeyIndex(appKeyIndex)) return std::nullopt;
  AccessMessage m{kModelAppBind, {}};
  putLe16(m.parameters, elementAddress);
  // A single index takes a full 16-bit field with its upper four bits zero, unlike the packed pair
  // in appKeyAdd.
  putLe16(m.parameters, appKeyIndex);
  putModel(m.parameters, model);
  return m;
}

// Both addresses use all 16 bits of their fields, so nothing can fail to fit and the result is not
// optional.
AccessMessage modelSubscriptionAdd(std::uint16_t elementAddress, std::uint16_t address, const ModelId& model) {
  AccessMessage m{kModelSubscriptionAdd, {}};
  putLe16(m.parameters, elementAddress);
  putLe16(m.parameters, address);
  putModel(m.parameters, model);
  return m;
}

AccessMessage modelSubscriptionVirtualAddressAdd(std::uint16_t elementAddress,
                                                 const std::array<std::uint8_t, 16>& label, const ModelId& model) {
  AccessMessage m{kModelSubscriptionVirtualAddressAdd, {}};
  putLe16(m.parameters, elementAddress);
  // The label goes out in array order, without the byte swap that 16-bit fields get. With the
  // model the parameters come to 20 or 22 bytes.
  m.parameters.insert(m.parameters.end(), label.begin(), label.end());
  putModel(m.parameters, model);
  return m;
}

AccessMessage nodeReset() { return {kNodeReset, {}}; }

// ---- statuses ----

std::optional<AppKeyStatus> decodeAppKeyStatus(const AccessMessage& message) {
  if (message.opcode != kAppKeyStatus) return std::nullopt;
  Reader in(message.parameters);
  AppKeyStatus s;
  // Only a length of exactly 4 bytes passes: the status and the three packed index bytes.
  if (!in.u8(s.status) || !readKeyIndexes(in, s.netKeyIndex, s.appKeyIndex) || !in.done()) return std::nullopt;
  return s;
}

std::optional<ModelStatus> decodeModelAppStatus(const AccessMessage& message) {
  return decodeModelStatus(message, kModelAppStatus);
}

std::optional<ModelStatus> decodeModelSubscriptionStatus(const AccessMessage& message) {
  return decodeModelStatus(message, kModelSubscriptionStatus);
}

std::optional<NetworkTransmit> decodeNetworkTransmitStatus(const AccessMessage& message) {
  return transmitOf(oneByte(message, kNetworkTransmitStatus));
}

std::optional<std::uint8_t> decodeDefaultTtlStatus(const AccessMessage& message) {
  return oneByte(message, kDefaultTtlStatus);
}

// ---- the node's side ----

AccessMessage appKeyStatus(std::uint8_t status, std::uint16_t netKeyIndex, std::uint16_t appKeyIndex) {
  AccessMessage m{kAppKeyStatus, {status}};
  // Masks where appKeyAdd refuses, so a message always results: 0x1234 goes out as 0x234.
  putKeyIndexes(m.parameters, static_cast<std::uint16_t>(netKeyIndex & 0x0FFF),
                static_cast<std::uint16_t>(appKeyIndex & 0x0FFF));
  return m;
}

AccessMessage modelAppStatus(std::uint8_t status, std::uint16_t elementAddress, std::uint16_t appKeyIndex,
                             const ModelId& model) {
  return modelStatus(kModelAppStatus, status, elementAddress, appKeyIndex, model);
}

AccessMessage modelSubscriptionStatus(std::uint8_t status, std::uint16_t elementAddress, std::uint16_t address,
                                      const ModelId& model) {
  return modelStatus(kModelSubscriptionStatus, status, elementAddress, address, model);
}

AccessMessage networkTransmitStatus(NetworkTransmit transmit) {
  // Out-of-range values are cut to their field: count 9 becomes 1 and 33 steps become 1.
  return {kNetworkTransmitStatus,
          {static_cast<std::uint8_t>((transmit.count & 0x07) | ((transmit.intervalSteps & 0x1F) << 3))}};
}

AccessMessage defaultTtlStatus(std::uint8_t ttl) { return {kDefaultTtlStatus, {ttl}}; }

AccessMessage nodeResetStatus() { return {kNodeResetStatus, {}}; }

std::optional<AppKeyAdd> decodeAppKeyAdd(const AccessMessage& message) {
  if (message.opcode != kAppKeyAdd) return std::nullopt;
  Reader in(message.parameters);
  AppKeyAdd a;
  if (!readKeyIndexes(in, a.netKeyIndex, a.appKeyIndex) || !in.array(a.key) || !in.done()) return std::nullopt;
  return a;
}

std::optional<ModelAppBind> decodeModelAppBind(const AccessMessage& message) {
  if (message.opcode != kModelAppBind) return std::nullopt;
  Reader in(message.parameters);
  ModelAppBind b;
  // The wire field is 16 bits wide and can hold more than an index may, so the range is checked
  // here; the packed pair in readKeyIndexes needs no such check.
  if (!in.le16(b.elementAddress) || !in.le16(b.appKeyIndex) || !fitsKeyIndex(b.appKeyIndex) ||
      !readModel(in, b.model)) {
    return std::nullopt;
  }
  return b;
}

std::optional<ModelSubscriptionAdd> decodeModelSubscriptionAdd(const AccessMessage& message) {
  if (message.opcode != kModelSubscriptionAdd) return std::nullopt;
  Reader in(message.parameters);
  ModelSubscriptionAdd s;
  if (!in.le16(s.elementAddress) || !in.le16(s.address) || !readModel(in, s.model)) return std::nullopt;
  return s;
}

std::optional<NetworkTransmit> decodeNetworkTransmitSet(const AccessMessage& message) {
  // The set message and its status share one byte layout, so both go through transmitOf.
  return transmitOf(oneByte(message, kNetworkTransmitSet));
}

std::optional<std::uint8_t> decodeCompositionDataGet(const AccessMessage& message) {
  return oneByte(message, kCompositionDataGet);
}

// ---- Composition Data page 0 ----

std::optional<AccessMessage> compositionDataStatus(const CompositionData& data) {
  AccessMessage m{kCompositionDataStatus, {0x00}};
  auto& p = m.parameters;
  putLe16(p, data.companyIdentifier);
  putLe16(p, data.productIdentifier);
  putLe16(p, data.versionIdentifier);
  putLe16(p, data.replayProtectionCount);
  putLe16(p, data.features);
  for (const auto& element : data.elements) {
    std::size_t sig = 0;
    std::size_t vendor = 0;
    // The conditional picks which counter to raise. Counting comes first because both counts are
    // written ahead of the model ids.
    for (const auto& model : element.models) (model.companyIdentifier ? vendor : sig) += 1;
    // Each count is one byte. 256 would be written as 0, and a reader would then take the ids for
    // the next element.
    if (sig > 255 || vendor > 255) return std::nullopt;
    putLe16(p, element.location);
    p.push_back(static_cast<std::uint8_t>(sig));
    p.push_back(static_cast<std::uint8_t>(vendor));
    // Two passes put the SIG models ahead of the vendor models whatever their order in the list,
    // because a reader separates them by count alone. Within each kind the order is kept, so a
    // mixed list may come back rearranged.
    for (const auto& model : element.models) {
      if (!model.companyIdentifier) putModel(p, model);
    }
    for (const auto& model : element.models) {
      if (model.companyIdentifier) putModel(p, model);
    }
  }
  return m;
}

std::optional<CompositionData> decodeCompositionData(const AccessMessage& message) {
  if (message.opcode != kCompositionDataStatus) return std::nullopt;
  Reader in(message.parameters);
  std::uint8_t page = 0;
  CompositionData d;
  if (!in.u8(page) || page != 0 || !in.le16(d.companyIdentifier) || !in.le16(d.productIdentifier) ||
      !in.le16(d.versionIdentifier) || !in.le16(d.replayProtectionCount) || !in.le16(d.features)) {
    return std::nullopt;
  }
  // The message carries no element count, so elements are read until the bytes run out. A tail of
  // one to three bytes fails on the element header below.
  while (in.remaining() > 0) {
    CompositionElement element;
    std::uint8_t sig = 0;
    std::uint8_t vendor = 0;
    if (!in.le16(element.location) || !in.u8(sig) || !in.u8(vendor)) return std::nullopt;
    // Checked once for all the ids: 2 SIG and 1 vendor model need 2 * 2 + 1 * 4 = 8 bytes. The
    // reads in both loops therefore cannot fail, and their results are not looked at.
    if (in.remaining() < std::size_t{sig} * 2 + std::size_t{vendor} * 4) return std::nullopt;
    for (int i = 0; i < sig; ++i) {
      ModelId model;
      in.le16(model.modelIdentifier);
      element.models.push_back(model);
    }
    for (int i = 0; i < vendor; ++i) {
      std::uint16_t company = 0;
      ModelId model;
      in.le16(company);
      in.le16(model.modelIdentifier);
      model.companyIdentifier = company;
      element.models.push_back(model);
    }
    d.elements.push_back(std::move(element));
  }
  if (d.elements.empty()) return std::nullopt;
  return d;
}

// ---- proxy configuration ----

// The proxy configuration messages are coded once, by the network layer's
// proxy configuration; these are the library's names for them.

Bytes proxySetFilterType(std::uint8_t filterType) {
  return *net::encodeProxyConfig(net::SetFilterType{static_cast<net::FilterType>(filterType)});
}

std::optional<Bytes> proxyAddAddresses(std::span<const std::uint16_t> addresses) {
  return net::encodeProxyConfig(net::AddAddresses{{addresses.begin(), addresses.end()}});
}

Bytes proxyFilterStatus(ProxyFilterStatus status) {
  return *net::encodeProxyConfig(net::FilterStatus{static_cast<net::FilterType>(status.filterType), status.listSize});
}

std::optional<ProxyFilterStatus> decodeProxyFilterStatus(ByteView bytes) {
  const auto message = net::decodeProxyConfig(bytes);
  // get_if gives null when another kind of message was decoded, so the one null check below covers
  // that case and a failed decode.
  const auto* status = message ? std::get_if<net::FilterStatus>(&*message) : nullptr;
  if (!status) return std::nullopt;
  return ProxyFilterStatus{static_cast<std::uint8_t>(status->type), status->listSize};
}

}  // namespace dizodi::mesh

// ---- vendor messages ----

namespace {
// Swaps the company bytes so that its low byte follows the first opcode byte: 0xE0 with company
// 0x0211 gives 0xE01102. AccessMessage::vendorCompany undoes the swap.
std::uint32_t vendorOpcode(std::uint8_t first, std::uint16_t company) {
  return (std::uint32_t{first} << 16) | (std::uint32_t{static_cast<std::uint8_t>(company & 0xFF)} << 8) |
         (company >> 8);
}
}  // namespace

RuntimeVendorMessage RuntimeVendorMessage::hubAddress(std::uint16_t hubAddress, std::uint16_t vendorCompany,
                                                      bool addressLowFirst) {
  const auto low = static_cast<std::uint8_t>(hubAddress & 0xFF);
  const auto high = static_cast<std::uint8_t>(hubAddress >> 8);
  RuntimeVendorMessage m;
  // Hub address 0x1234 becomes 34 12 in the first branch and 12 34 in the second. The first leaves
  // the model, key index and company fields at zero; the second uses a fixed opcode, so
  // vendorCompany has no effect there.
  if (addressLowFirst) {
    m.opCode = vendorOpcode(0xE0, vendorCompany);
    m.parameters = std::vector<std::uint8_t>{low, high};
  } else {
    m.opCode = 0xC01111;
    m.parameters = std::vector<std::uint8_t>{high, low};
    m.modelIdentifier = 0x1111;
    m.applicationKeyIndex = 1;
    m.companyIdentifier = 0x1111;
  }
  return m;
}

RuntimeVendorMessage RuntimeVendorMessage::secureKey(std::uint16_t vendorCompany,
                                                     const std::array<std::uint8_t, 8>& payload) {
  RuntimeVendorMessage m;
  m.opCode = vendorOpcode(0xE1, vendorCompany);
  // The payload is copied in the order given, with no byte swap.
  m.parameters = std::vector<std::uint8_t>(payload.begin(), payload.end());
  return m;
}

dizodi::mesh::AccessMessage RuntimeVendorMessage::accessMessage() const {
  // Unset and empty parameters produce the same message. Segmentation and security are not carried
  // over, so a sender has to take them from this record.
  return {opCode, parameters.value_or(std::vector<std::uint8_t>{})};
}

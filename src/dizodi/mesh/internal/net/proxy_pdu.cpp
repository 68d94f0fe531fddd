/*
 * Splits a proxy message into writes that fit the link and rebuilds messages from the
 * notifications received. The reassembler holds at most one open message: a first segment opens
 * it, continuations extend it, and a last segment hands it to the callback. Anything that does not
 * fit that order ends the open message and adds to the drop count.
 */
#include "dizodi/mesh/internal/net/proxy_pdu.h"

namespace dizodi::mesh::net {

namespace {

enum Sar : std::uint8_t { complete = 0, first = 1, continuation = 2, last = 3 };

// The SAR state takes the top two bits: last with type 0x03 gives 0xc3.
std::uint8_t header(Sar sar, ProxyMessageType type) {
  return static_cast<std::uint8_t>((sar << 6) | static_cast<std::uint8_t>(type));
}

bool knownType(std::uint8_t type) { return type <= static_cast<std::uint8_t>(ProxyMessageType::provisioningPdu); }

}  // namespace

std::optional<std::vector<dizodi::Bytes>> segmentProxyMessage(const ProxyMessage& message, std::size_t maxWrite) {
  if (message.data.empty() || maxWrite < 2) return std::nullopt;
  std::vector<dizodi::Bytes> out;
  // One byte of each write is the header. With maxWrite 20, a 40-byte message goes out as 19, 19
  // and 2 bytes.
  const std::size_t room = maxWrite - 1;
  if (message.data.size() <= room) {
    dizodi::Bytes pdu{header(complete, message.type)};
    pdu.insert(pdu.end(), message.data.begin(), message.data.end());
    out.push_back(std::move(pdu));
    return out;
  }
  for (std::size_t from = 0; from < message.data.size(); from += room) {
    const std::size_t to = std::min(message.data.size(), from + room);
    // The first piece cannot also be the final one, because a message that fits in one write has
    // already returned.
    const Sar sar = from == 0 ? first : (to == message.data.size() ? last : continuation);
    dizodi::Bytes pdu{header(sar, message.type)};
    pdu.insert(pdu.end(), message.data.begin() + static_cast<std::ptrdiff_t>(from),
               message.data.begin() + static_cast<std::ptrdiff_t>(to));
    out.push_back(std::move(pdu));
  }
  return out;
}

ProxyReassembler::ProxyReassembler(std::shared_ptr<platform::Scheduler> queue, Deliver deliver)
    : queue_(std::move(queue)), deliver_(std::move(deliver)) {}

ProxyReassembler::~ProxyReassembler() { timer_.cancel(); }

void ProxyReassembler::receive(std::span<const std::uint8_t> pdu) {
  if (pdu.size() < 2 || !knownType(pdu[0] & 0x3f)) {
    // drop() counts the open message itself, so a bad PDU raises the counter by one in either
    // case.
    if (pending_)
      drop();
    else
      ++dropped_;
    return;
  }
  const auto sar = static_cast<Sar>(pdu[0] >> 6);
  const auto type = static_cast<ProxyMessageType>(pdu[0] & 0x3f);
  const auto data = pdu.subspan(1);
  if (sar == complete || sar == first) {
    // A new message while one is open: the open one is lost.
    if (pending_) drop();
    if (sar == complete) {
      deliver_(ProxyMessage{type, dizodi::Bytes(data.begin(), data.end())});
      return;
    }
    pending_ = ProxyMessage{type, dizodi::Bytes(data.begin(), data.end())};
    // The timer is not restarted by later segments, so the limit covers the whole message.
    timer_ = queue_->postAfter(kTimeout, [this] { drop(); });
    return;
  }
  // Catches a continuation or last segment with nothing open, a change of type, and growth past
  // the limit, such as 380 + 5 bytes.
  if (!pending_ || pending_->type != type || pending_->data.size() + data.size() > kMaxMessage) {
    if (pending_)
      drop();
    else
      ++dropped_;
    return;
  }
  pending_->data.insert(pending_->data.end(), data.begin(), data.end());
  if (sar == last) {
    timer_.cancel();
    // The message is moved out and the state cleared before the callback, which may therefore feed
    // in another PDU.
    ProxyMessage message = std::move(*pending_);
    pending_.reset();
    deliver_(std::move(message));
  }
}

void ProxyReassembler::drop() {
  timer_.cancel();
  pending_.reset();
  ++dropped_;
}

}  // namespace dizodi::mesh::net

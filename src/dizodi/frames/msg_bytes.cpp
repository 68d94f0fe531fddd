/*
 * Assembles command frames byte by byte: a header first, then typed blocks behind it. An object
 * draws its transaction id when constructed; a subclass then calls writeHeader, which replaces
 * payloadData, and after it writeBlock or writeRaw, which append. The static builders do the byte
 * work, and the protected methods apply them to the object's own payload. Transaction and sender
 * ids come from two replaceable process-wide functions that share one mutex.
 */
#include "dizodi/frames/msg_bytes.h"

#include <mutex>
#include <random>

#include "dizodi/core/bytes.h"
#include "dizodi/core/library_mutex.h"

namespace dizodi {
namespace {

dizodi::detail::LibraryMutex& sourcesMutex() {
  static dizodi::detail::LibraryMutex m;
  return m;
}

TransactionIdSource& transactionIdSource() {
  static auto& f = *new TransactionIdSource();  // never destroyed: library threads use it until exit
  return f;
}

SenderIdSource& senderIdSource() {
  static auto& f = *new SenderIdSource();  // never destroyed: library threads use it until exit
  return f;
}

std::uint16_t randomTransactionId() {
  // Each thread seeds its own engine once, so drawing an id needs no lock.
  thread_local std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<std::uint32_t> dist(0, 0xFFFE);
  return static_cast<std::uint16_t>(dist(engine));
}

}  // namespace

void setTransactionIdSource(TransactionIdSource source) {
  std::lock_guard lock(sourcesMutex());
  transactionIdSource() = std::move(source);
}

std::uint16_t nextTransactionId() {
  TransactionIdSource f;
  {
    // The source is copied under the lock and called after its release. A source may therefore
    // call setTransactionIdSource itself without deadlocking, and one that is replaced meanwhile
    // stays alive until this call ends.
    std::lock_guard lock(sourcesMutex());
    f = transactionIdSource();
  }
  return f ? f() : randomTransactionId();
}

void setSenderIdSource(SenderIdSource source) {
  std::lock_guard lock(sourcesMutex());
  senderIdSource() = std::move(source);
}

namespace {

std::optional<std::string> currentSenderId() {
  SenderIdSource f;
  {
    // Copied and then called outside the lock, for the same reasons as in nextTransactionId.
    std::lock_guard lock(sourcesMutex());
    f = senderIdSource();
  }
  return f ? f() : std::nullopt;
}

}  // namespace

std::vector<std::uint8_t> frameSenderId() {
  const auto id = currentSenderId();
  if (!id) return {};
  // Text that is not hexadecimal ends up like a missing id: the frame is still built, with a
  // sender id length of 0.
  return hexStringToBytes(*id).value_or(std::vector<std::uint8_t>{});
}

}  // namespace dizodi

KVXMsgBytes::KVXMsgBytes() {
  const std::uint16_t id = dizodi::nextTransactionId();
  // High byte first: id 0x1234 becomes 12 34.
  tId = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF)};
}

KVXMsgBytes::~KVXMsgBytes() = default;

std::optional<std::vector<std::uint8_t>> KVXMsgBytes::buildHeader(
    KVXIotMessageCmdType cmdType, KVXIotMessageSectionCmd section, std::uint8_t sectionExtra,
    std::array<std::uint8_t, 2> cmdData, dizodi::detail::TransactionId tId, KVXIotMessageSenderFrom senderFrom) {
  std::vector<std::uint8_t> out;
  // Header, a typical 4-byte sender id and room for a few small blocks.
  out.reserve(64);
  out.push_back(dizodi::rawValue(cmdType));
  out.push_back(dizodi::rawValue(section));
  out.push_back(sectionExtra);
  out.push_back(cmdData[0]);
  out.push_back(cmdData[1]);
  // The port, bytes 5 and 6, stays zero unless setFramePort later overwrites it in place.
  out.push_back(0x00);
  out.push_back(0x00);
  out.push_back(tId[0]);
  out.push_back(tId[1]);
  out.push_back(dizodi::rawValue(senderFrom));
  out.push_back(0x00);  // sender id length, filled below
  // Eleven bytes are written by now, so this is offset 10. A 4-byte sender id puts 04 there and
  // makes the header 15 bytes long.
  const std::size_t lengthAt = out.size() - 1;
  const auto sender = dizodi::frameSenderId();
  if (sender.size() > 255) return std::nullopt;
  out[lengthAt] = static_cast<std::uint8_t>(sender.size());
  out.insert(out.end(), sender.begin(), sender.end());
  return out;
}

bool KVXMsgBytes::appendBlock(std::vector<std::uint8_t>& to, KVXBlockDataType type,
                              std::span<const std::uint8_t> data) {
  // Tested before the first push_back, so that a refused block leaves no stray type byte in `to`.
  if (data.size() > dizodi::detail::maxWrittenBlockData(type)) return false;
  to.push_back(dizodi::rawValue(type));
  // Only types with a two-byte length get a high byte: 300 data bytes are written as 01 2C. For
  // the others the size test above has already ensured that the low byte holds the whole length.
  if (dizodi::detail::writesTwoByteLength(type)) {
    to.push_back(static_cast<std::uint8_t>(data.size() >> 8));
  }
  to.push_back(static_cast<std::uint8_t>(data.size() & 0xFF));
  to.insert(to.end(), data.begin(), data.end());
  return true;
}

std::optional<std::vector<std::uint8_t>> KVXMsgBytes::makeBlock(KVXBlockDataType type,
                                                                std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  // The 3 covers the type byte and the longer, two-byte form of the length.
  out.reserve(data.size() + 3);
  if (!appendBlock(out, type, data)) return std::nullopt;
  return out;
}

std::vector<std::uint8_t> KVXMsgBytes::buildShortHeader(KVXIotMessageCmdType cmdType, KVXIotMessageSectionCmd section,
                                                        std::uint8_t sectionExtra,
                                                        std::span<const std::uint8_t> cmdData) {
  std::vector<std::uint8_t> out;
  out.reserve(3 + cmdData.size());
  out.push_back(dizodi::rawValue(cmdType));
  out.push_back(dizodi::rawValue(section));
  out.push_back(sectionExtra);
  out.insert(out.end(), cmdData.begin(), cmdData.end());
  return out;
}

bool KVXMsgBytes::setFramePort(std::uint16_t port, std::vector<std::uint8_t>& frame) {
  // Seven bytes is the shortest frame in which offsets 5 and 6 both exist. Port 8080 is stored as
  // 1F 90.
  if (frame.size() < 7) return false;
  frame[5] = static_cast<std::uint8_t>(port >> 8);
  frame[6] = static_cast<std::uint8_t>(port & 0xFF);
  return true;
}

bool KVXMsgBytes::writeHeader(KVXIotMessageCmdType cmdType, KVXIotMessageSectionCmd section, std::uint8_t sectionExtra,
                              std::array<std::uint8_t, 2> cmdData) {
  // tId was fixed at construction, so building again, or building from a copy of the object,
  // repeats the same transaction id. The sender id is looked up anew on each call.
  auto header = buildHeader(cmdType, section, sectionExtra, cmdData, tId, KVXIotMessageSenderFrom::IOS);
  if (!header) {
    // A refusal also discards a frame built earlier, so no old payload can pass for the new
    // command.
    payloadData.clear();
    return false;
  }
  payloadData = std::move(*header);
  return true;
}

bool KVXMsgBytes::writeBlock(KVXBlockDataType type, std::span<const std::uint8_t> data) {
  return appendBlock(payloadData, type, data);
}

void KVXMsgBytes::writeRaw(std::span<const std::uint8_t> bytes) {
  payloadData.insert(payloadData.end(), bytes.begin(), bytes.end());
}

#include "dizodi/mesh/internal/store/sequence_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "dizodi/core/bytes.h"
#include "dizodi/core/json.h"
#include "dizodi/platform/data_folder.h"

namespace dizodi::mesh::store {

namespace {

constexpr const char* kFormat = "dizodi mesh sequence numbers";
constexpr int kVersion = 1;

using Records = SequenceRecords;

std::string lastError() { return std::generic_category().message(errno); }

// The records of the file's text; throws json::DecodeError.
Records decodeRecords(std::string_view text) {
  const json::Json doc = json::parse(text);
  json::requireObject(doc);
  if (json::readRequired<std::string>(doc, "format") != kFormat) throw json::DecodeError("format", "not this format");
  if (json::readRequired<int>(doc, "version") != kVersion) throw json::DecodeError("version", "unknown version");
  const json::Json* list = json::find(doc, "records");
  if (!list || !list->is_array()) throw json::DecodeError("records", "not a list");
  Records records;
  for (std::size_t i = 0; i < list->size(); ++i) {
    try {
      const json::Json& record = (*list)[i];
      json::requireObject(record);
      auto id = hexStringToBytes(json::readRequired<std::string>(record, "networkId"));
      if (!id || id->size() != NetworkId{}.size()) throw json::DecodeError("networkId", "not 8 bytes of hex");
      auto source = json::readRequired<std::uint16_t>(record, "source");
      if (source == 0 || source > 0x7FFF) throw json::DecodeError("source", "not a unicast address");
      auto ceiling = json::readRequired<std::uint32_t>(record, "ceiling");
      if (ceiling > kSequenceNumberLimit) throw json::DecodeError("ceiling", "out of range");
      NetworkId network{};
      std::copy(id->begin(), id->end(), network.begin());
      if (!records.emplace(std::pair{network, source}, ceiling).second)
        throw json::DecodeError("source", "duplicate record");
    } catch (const json::DecodeError& e) {
      throw e.at(i).under("records");
    }
  }
  return records;
}

}  // namespace

std::string encodeSequenceFile(const SequenceRecords& records) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& [key, ceiling] : records) {
    json::OrderedJson record;
    record["networkId"] = bytesToHexString(key.first);
    record["source"] = key.second;
    record["ceiling"] = ceiling;
    list.push_back(std::move(record));
  }
  json::OrderedJson doc;
  doc["format"] = kFormat;
  doc["version"] = kVersion;
  doc["records"] = std::move(list);
  return json::dumpText(doc, 2) + "\n";
}

dizodi::detail::Result<SequenceRecords, std::string> decodeSequenceFile(std::string_view text) {
  try {
    return decodeRecords(text);
  } catch (const json::DecodeError& e) {
    return std::string("not a sequence-number file (") + e.path() + ": " + e.reason() + ")";
  } catch (const json::Json::exception&) {
    return std::string("not a sequence-number file");
  }
}

namespace {

dizodi::detail::Result<Records, std::string> readRecords(const std::filesystem::path& folder, const std::string& name) {
  auto text = platform::readPrivateFile(folder, name);
  if (!text.ok()) return text.error();
  if (!text.value()) return Records{};
  auto records = decodeSequenceFile(*text.value());
  if (!records.ok()) return name + " is " + records.error();
  return records;
}

// An exclusive lock on the lock file beside the store, held while alive; it
// orders the claims of every store of the file, in this process and others.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path) {
    if ((error_ = platform::preparePrivateFile(path, true))) return;
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd_ < 0) {
      error_ = path.filename().string() + ": " + lastError();
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      error_ = path.filename().string() + ": " + lastError();
      return;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  const std::optional<std::string>& error() const { return error_; }

 private:
  int fd_ = -1;
  std::optional<std::string> error_;
};

}  // namespace

SequenceStore::SequenceStore(std::filesystem::path folder, std::string fileName)
    : folder_(std::move(folder)), fileName_(std::move(fileName)) {}

std::optional<std::string> SequenceStore::claim(const RecordKey& key, std::uint32_t minimum, std::uint32_t count) {
  const std::string failed = "Cannot reserve sequence numbers: ";
  if (auto why = platform::preparePrivateFolder(folder_)) return failed + *why;
  FileLock lock(folder_ / (fileName_ + ".lock"));
  if (lock.error()) return failed + *lock.error();
  if (!tidied_) {  // once per store: what a writer killed before its rename left
    platform::removeStaleTemporaries(folder_, fileName_);
    tidied_ = true;
  }
  auto records = readRecords(folder_, fileName_);
  if (!records.ok()) return failed + records.error();

  Records& storedRecords = records.value();
  std::uint32_t stored = storedRecords.count(key) ? storedRecords.at(key) : 0;
  // Above every number claimed in the file and every number of our own
  // block (a file that lost our ceiling, removed or restored, never takes us
  // back); the few left of our block when a run of `count` does not fit are
  // skipped.
  auto own = ranges_.find(key);
  const std::uint32_t start = std::max({stored, own == ranges_.end() ? 0u : own->second.ceiling, minimum});
  const std::uint64_t end = std::uint64_t{start} + count;
  if (end > kSequenceNumberLimit) return failed + "the sequence numbers of this source are used up";
  const auto ceiling =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(end + kSequenceReservationBlock, kSequenceNumberLimit));
  storedRecords[key] = ceiling;
  if (auto why = platform::writePrivateFile(folder_, fileName_, encodeSequenceFile(storedRecords)))
    return failed + *why;
  ranges_[key] = Range{start, ceiling};
  return std::nullopt;
}

dizodi::detail::Result<std::uint32_t, std::string> SequenceStore::reserve(const NetworkId& network,
                                                                          std::uint16_t source, std::uint32_t count) {
  if (count == 0) return std::string("No sequence numbers asked for");
  const RecordKey key{network, source};
  auto own = ranges_.find(key);
  if (own == ranges_.end() || std::uint64_t{own->second.next} + count > own->second.ceiling) {
    if (auto why = claim(key, own == ranges_.end() ? 0 : own->second.next, count)) return *why;
    own = ranges_.find(key);
  }
  const std::uint32_t first = own->second.next;
  own->second.next += count;
  return first;
}

std::optional<std::string> SequenceStore::atLeast(const NetworkId& network, std::uint16_t source,
                                                  std::uint32_t sequence) {
  sequence = std::min(sequence, kLastSequenceNumber);
  const RecordKey key{network, source};
  auto own = ranges_.find(key);
  if (own != ranges_.end()) {
    if (sequence <= own->second.next) return std::nullopt;
    if (sequence < own->second.ceiling) {
      own->second.next = sequence;
      return std::nullopt;
    }
  }
  return claim(key, sequence, 1);
}

std::optional<std::uint32_t> SequenceStore::next(const NetworkId& network, std::uint16_t source) const {
  auto own = ranges_.find(RecordKey{network, source});
  if (own == ranges_.end()) return std::nullopt;
  return own->second.next;
}

dizodi::detail::Result<std::uint32_t, std::string> SequenceStore::storedCeiling(const NetworkId& network,
                                                                                std::uint16_t source) const {
  auto records = readRecords(folder_, fileName_);
  if (!records.ok()) return records.error();
  auto it = records->find(RecordKey{network, source});
  return it == records->end() ? 0u : it->second;
}

}  // namespace dizodi::mesh::store

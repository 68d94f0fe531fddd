/*
 * Hands out sequence numbers per network and source so that a restart does not repeat them. The
 * file stores a ceiling for each pair, and numbers are given from memory below it; claim() raises
 * the ceiling on disk when the range in memory runs out, and what is left of a range at a crash is
 * skipped. Changes to the file pass through update(), which locks, reads, edits and writes as one
 * step. ownSource() also draws this installation's address and remembers it per network.
 */
#include "dizodi/mesh/internal/store/sequence_store.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "dizodi/core/bytes.h"
#include "dizodi/core/json.h"
#include "dizodi/platform/data_folder.h"

namespace dizodi::mesh::store {

namespace {

constexpr const char* kSequenceFormat = "dizodi mesh sequence numbers";
constexpr int kSequenceVersion = 1;

std::string lastError() { return std::generic_category().message(errno); }

using Key = std::pair<NetworkId, std::uint16_t>;

// The network and source of a record; throws json::DecodeError.
Key readKey(const json::Json& record) {
  json::requireObject(record);
  auto id = hexStringToBytes(json::readRequired<std::string>(record, "networkId"));
  // Eight bytes means 16 hex digits; shorter or longer ids are refused, so the copy below fits the
  // array.
  if (!id || id->size() != NetworkId{}.size()) throw json::DecodeError("networkId", "not 8 bytes of hex");
  auto source = json::readRequired<std::uint16_t>(record, "source");
  if (source == 0 || source > 0x7FFF) throw json::DecodeError("source", "not a unicast address");
  NetworkId network{};
  std::copy(id->begin(), id->end(), network.begin());
  return {network, source};
}

// Calls `read` with each record of the list `name` (absent: none, when
// `optional`); throws json::DecodeError.
template <class Read>
void readList(const json::Json& doc, const char* name, bool optional, Read read) {
  const json::Json* list = json::find(doc, name);
  // A list marked optional may be missing, but if present it must still be an array.
  if (!list && optional) return;
  if (!list || !list->is_array()) throw json::DecodeError(name, "not a list");
  for (std::size_t i = 0; i < list->size(); ++i) {
    try {
      read((*list)[i]);
    } catch (const json::DecodeError& e) {
      // The record's position and the list's name are added here, so the callbacks need name just
      // the field.
      throw e.at(i).under(name);
    }
  }
}

// The contents of the file's text; throws json::DecodeError.
SequenceFile decodeContents(std::string_view text) {
  const json::Json doc = json::parse(text);
  json::requireObject(doc);
  if (json::readRequired<std::string>(doc, "format") != kSequenceFormat)
    throw json::DecodeError("format", "not this format");
  if (json::readRequired<int>(doc, "version") != kSequenceVersion)
    throw json::DecodeError("version", "unknown version");
  SequenceFile file;
  readList(doc, "records", false, [&](const json::Json& record) {
    const Key key = readKey(record);
    auto ceiling = json::readRequired<std::uint32_t>(record, "ceiling");
    // A ceiling is one past the last claimed number. The limit itself is therefore valid and means
    // the source has no numbers left.
    if (ceiling > kSequenceNumberLimit) throw json::DecodeError("ceiling", "out of range");
    if (!file.ceilings.emplace(key, ceiling).second) throw json::DecodeError("source", "duplicate record");
  });
  // Optional, so a file without this list still loads and simply has no remembered addresses.
  readList(doc, "ownSources", true, [&](const json::Json& record) {
    const Key key = readKey(record);
    // Keyed by network alone, one address each, so a second record for a network is a duplicate
    // even with another source. The ceilings above are keyed by network and source together.
    if (!file.ownSources.emplace(key).second) throw json::DecodeError("networkId", "duplicate record");
  });
  return file;
}

json::OrderedJson keyJson(const NetworkId& network, std::uint16_t source) {
  json::OrderedJson record;
  record["networkId"] = bytesToHexString(network);
  record["source"] = source;
  return record;
}

}  // namespace

std::string encodeSequenceFile(const SequenceFile& file) {
  // Both lists start as arrays so that an empty one is written as [] and passes the array test in
  // readList().
  json::OrderedJson records = json::OrderedJson::array();
  for (const auto& [key, ceiling] : file.ceilings) {
    json::OrderedJson record = keyJson(key.first, key.second);
    record["ceiling"] = ceiling;
    records.push_back(std::move(record));
  }
  json::OrderedJson ownSources = json::OrderedJson::array();
  for (const auto& [network, source] : file.ownSources) ownSources.push_back(keyJson(network, source));
  json::OrderedJson doc;
  doc["format"] = kSequenceFormat;
  doc["version"] = kSequenceVersion;
  doc["records"] = std::move(records);
  doc["ownSources"] = std::move(ownSources);
  return json::dumpText(doc);
}

dizodi::detail::Result<SequenceFile, std::string> decodeSequenceFile(std::string_view text) {
  try {
    return decodeContents(text);
  } catch (const json::DecodeError& e) {
    return std::string("not a sequence-number file (") + e.path() + ": " + e.reason() + ")";
  } catch (const json::Json::exception&) {
    return std::string("not a sequence-number file");
  }
}

std::optional<std::uint32_t> systemRandomNumber() {
  std::array<unsigned char, 4> bytes{};
  // RAND_bytes() returns 1 on success; with any other result the buffer must not be used.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  // First byte highest: 00 00 01 02 gives 258. Each byte is widened before its shift, so the top
  // one does not move into a sign bit.
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

dizodi::detail::Result<OwnSourceDraw, std::string> drawOwnSource(const std::set<std::uint16_t>& taken,
                                                                 const RandomNumbers& random) {
  std::vector<std::uint16_t> free;
  for (std::uint32_t a = kFirstOwnSource; a <= kLastOwnSource; ++a) {
    if (!taken.count(static_cast<std::uint16_t>(a))) free.push_back(static_cast<std::uint16_t>(a));
  }
  // Must come before the modulo below, which would divide by zero on an empty list.
  if (free.empty()) return std::string("no free address for this installation");
  const auto pick = random();
  const auto start = random();
  // The pick indexes the free list and not the address range, so a taken address cannot come out.
  // With free addresses 5, 9 and 12 and a pick of 7, 7 % 3 = 1 selects 9.
  if (!pick || !start) return std::string("no random numbers");
  // The modulo's bias (under 2^15 / 2^32) does not matter here.
  return OwnSourceDraw{free[*pick % free.size()], *start % kFirstSequenceLimit};
}

namespace {

dizodi::detail::Result<SequenceFile, std::string> readFile(const std::filesystem::path& folder,
                                                           const std::string& name) {
  auto text = platform::readPrivateFile(folder, name);
  if (!text.ok()) return text.error();
  // A missing file is a fresh store. One that exists but is empty goes on to the decoder.
  if (!text.value()) return SequenceFile{};
  auto file = decodeSequenceFile(*text.value());
  if (!file.ok()) return name + " is " + file.error();
  return file;
}

// An exclusive lock on the lock file beside the store, held while alive; it
// orders the claims of every store of the file, in this process and others.
class FileLock {
 public:
  // Failure is kept in error_ and not thrown, so the owner must look at error() before relying on
  // the lock.
  explicit FileLock(const std::filesystem::path& path) {
    if (auto prepared = platform::preparePrivateFile(path, true); !prepared.ok()) {
      error_ = prepared.error();
      return;
    }
    // Each FileLock opens the file itself, and flock() ties the lock to that open, which is why
    // two stores in one process exclude each other too. O_CLOEXEC keeps a program started
    // meanwhile from inheriting the descriptor and holding the lock on. O_NOFOLLOW refuses a
    // symbolic link in the file's place.
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd_ < 0) {
      error_ = path.filename().string() + ": " + lastError();
      return;
    }
    // Blocks until the current holder lets go. A signal may interrupt the wait, which is then
    // taken up again.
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

SequenceStore::SequenceStore(std::filesystem::path folder, std::string fileName, RandomNumbers random)
    : folder_(std::move(folder)), fileName_(std::move(fileName)), random_(std::move(random)) {
  // An empty function, if passed, is replaced here, so drawOwnSource() can call random_ without a
  // test.
  if (!random_) random_ = systemRandomNumber;
}

// `change` edits the decoded contents and returns true to have them written, false when nothing
// changed, or an error, in which case the file stays as it was. An empty result means success.
std::optional<std::string> SequenceStore::update(const Change& change) {
  if (auto prepared = platform::preparePrivateFolder(folder_); !prepared.ok()) return prepared.error();
  // Locks a file of its own because the store file is replaced by a rename, and a lock on the
  // replaced file would not hold back whoever opens the new one. The folder has to exist first.
  FileLock lock(folder_ / (fileName_ + ".lock"));
  if (lock.error()) return lock.error();
  if (!tidied_) {  // once per store: what a writer killed before its rename left
    // Runs under the lock, when no other store of this file is writing.
    platform::removeStaleTemporaries(folder_, fileName_);
    tidied_ = true;
  }
  auto file = readFile(folder_, fileName_);
  // An unreadable file ends the update and is not overwritten. Taking it for empty would drop the
  // ceilings of all its sources and let their numbers start again at 0.
  if (!file.ok()) return file.error();
  auto write = change(file.value());
  if (!write.ok()) return write.error();
  if (!write.value()) return std::nullopt;
  if (auto written = platform::writePrivateFile(folder_, fileName_, encodeSequenceFile(file.value())); !written.ok()) {
    return written.error();
  }
  return std::nullopt;
}

std::optional<std::string> SequenceStore::claim(const RecordKey& key, std::uint32_t minimum, std::uint32_t count) {
  Range claimed;
  auto error = update([&](SequenceFile& file) -> dizodi::detail::Result<bool, std::string> {
    const std::uint32_t stored = file.ceilings.count(key) ? file.ceilings.at(key) : 0;
    // Above every number claimed in the file and every number of our own
    // block (a file that lost our ceiling, removed or restored, never takes
    // us back); the few left of our block when a run of `count` does not fit
    // are skipped.
    auto own = ranges_.find(key);
    // With 500 stored, an own ceiling of 400 and a minimum of 450, the new range starts at 500.
    const std::uint32_t start = std::max({stored, own == ranges_.end() ? 0u : own->second.ceiling, minimum});
    // Added in 64 bits: a count near 2^32 would wrap in 32 bits to a small end and pass the limit
    // test.
    const std::uint64_t end = std::uint64_t{start} + count;
    if (end > kSequenceNumberLimit) return std::string("the sequence numbers of this source are used up");
    // Claims a block beyond what was asked, so that later calls are served without the file; near
    // the limit the block is cut short. For start 500 and count 3 the ceiling is 503 plus the
    // block.
    const auto ceiling =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(end + kSequenceReservationBlock, kSequenceNumberLimit));
    file.ceilings[key] = ceiling;
    claimed = Range{start, ceiling};
    return true;
  });
  if (error) return "Cannot reserve sequence numbers: " + *error;
  // Set after the file holds the new ceiling. If the write failed, giving out numbers from this
  // range could repeat them after a restart.
  ranges_[key] = claimed;
  return std::nullopt;
}

dizodi::detail::Result<std::uint16_t, std::string> SequenceStore::ownSource(const NetworkId& network,
                                                                            const std::set<std::uint16_t>& taken) {
  std::uint16_t source = 0;
  auto error = update([&](SequenceFile& file) -> dizodi::detail::Result<bool, std::string> {
    auto kept = file.ownSources.find(network);
    // The remembered address is kept for as long as no one else uses it. Once it appears in
    // `taken` a new one is drawn and replaces it, while the old address keeps its ceiling record.
    if (kept != file.ownSources.end() && !taken.count(kept->second)) {
      source = kept->second;
      return false;
    }
    auto drawn = drawOwnSource(taken, random_);
    if (!drawn.ok()) return drawn.error();
    source = drawn->source;
    file.ownSources[network] = source;
    // Never lowers a ceiling the file already has for the address.
    auto& ceiling = file.ceilings[RecordKey{network, source}];
    // claim() starts at the stored ceiling, so the random first number is planted as one. An
    // address without a record gets 0 from the lookup above; a draw of 1000 then makes the first
    // reserved number 1000.
    ceiling = std::max(ceiling, drawn->firstSequence);
    return true;
  });
  if (error) return "No mesh source address: " + *error;
  return source;
}

dizodi::detail::Result<std::uint32_t, std::string> SequenceStore::reserve(const NetworkId& network,
                                                                          std::uint16_t source, std::uint32_t count) {
  // For a count of zero the result would name a number that was not reserved.
  if (count == 0) return std::string("No sequence numbers asked for");
  const RecordKey key{network, source};
  auto own = ranges_.find(key);
  // With next at 10 and a ceiling of 12, a count of 3 needs 13 and does not fit, so a new range is
  // claimed and 10 and 11 are skipped. This keeps the numbers of one call consecutive.
  if (own == ranges_.end() || std::uint64_t{own->second.next} + count > own->second.ceiling) {
    if (auto why = claim(key, own == ranges_.end() ? 0 : own->second.next, count)) return *why;
    // Looked up again because on a first claim the iterator was end() and the entry has just been
    // added.
    own = ranges_.find(key);
  }
  // The caller owns first to first + count - 1.
  const std::uint32_t first = own->second.next;
  own->second.next += count;
  return first;
}

std::optional<std::string> SequenceStore::atLeast(const NetworkId& network, std::uint16_t source,
                                                  std::uint32_t sequence) {
  // A larger value is cut to the last number and not refused.
  sequence = std::min(sequence, kLastSequenceNumber);
  const RecordKey key{network, source};
  auto own = ranges_.find(key);
  if (own != ranges_.end()) {
    // The position moves forward or stays, so numbers already given out do not come back.
    if (sequence <= own->second.next) return std::nullopt;
    // Strictly below, so that at least one number is left. With a ceiling of 50, a request for 30
    // moves `next` in memory alone, while 50 needs a new claim.
    if (sequence < own->second.ceiling) {
      own->second.next = sequence;
      return std::nullopt;
    }
  }
  // The new range may start above `sequence` when the file or this store already has a higher
  // ceiling.
  return claim(key, sequence, 1);
}

std::optional<std::uint32_t> SequenceStore::next(const NetworkId& network, std::uint16_t source) const {
  auto own = ranges_.find(RecordKey{network, source});
  // Answers from memory: empty until this store has claimed a range for the pair, even if the file
  // has a record.
  if (own == ranges_.end()) return std::nullopt;
  return own->second.next;
}

dizodi::detail::Result<std::uint32_t, std::string> SequenceStore::storedCeiling(const NetworkId& network,
                                                                                std::uint16_t source) const {
  // Reads without the lock. Writers replace the file by a rename, so this sees one whole version,
  // which another store may outdate at once.
  auto file = readFile(folder_, fileName_);
  if (!file.ok()) return file.error();
  auto it = file->ceilings.find(RecordKey{network, source});
  return it == file->ceilings.end() ? 0u : it->second;
}

}  // namespace dizodi::mesh::store

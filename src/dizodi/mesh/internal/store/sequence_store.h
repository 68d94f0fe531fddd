#pragma once
// The sequence numbers of the library's own mesh elements, kept so that no
// number is ever sent twice under one IV index, not even after a crash.
//
// One file in the data folder holds, for each network (by its Network ID) and
// source address, a reserved ceiling: every number below it may have been
// used. A store hands numbers out from memory and, before the first number at
// or past its ceiling, claims the next block on disk: under an exclusive lock
// it reads the file, starts at the higher of its own ceiling and the stored
// one, and writes the new ceiling a block ahead (atomically, mode 0600). So a
// process killed without a clean shutdown loses at most the rest of a block,
// and two stores on one file (two engines, two processes) never hand out the
// same number: each block is claimed by one store only.
//
// One store is used from one queue (the library queue); other stores, in
// this process or another, share the file through the lock beside it.
//
// Sequence numbers are 24 bits: 0xFFFFFF is the last usable one. The ceiling
// never passes 0x1000000 and a store past the last number fails with an
// error; it never wraps to 0.
//
// The file also keeps, for each network, the source address of this
// installation (this data folder): drawn at random once, from a band above
// the addresses a home gives its nodes, with a random first sequence number.
// Two installations of one home (two phones, a reinstall) so send from
// different addresses, and two that happen to draw one address start far
// apart. A folder restored from a backup goes on from the ceiling it had then.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "dizodi/core/result.h"

namespace dizodi::mesh::store {

using NetworkId = std::array<std::uint8_t, 8>;  // k3 of the network key

// How many numbers one claim on disk reserves ahead.
// An operation (one add, one firmware update) sends some tens of messages;
// the operations of one process share a store and so its blocks, and only
// what is left of the last block when the process ends is skipped.
inline constexpr std::uint32_t kSequenceReservationBlock = 256;
// The last sequence number a message may carry, and the ceiling's limit.
inline constexpr std::uint32_t kLastSequenceNumber = 0xFFFFFF;
inline constexpr std::uint32_t kSequenceNumberLimit = kLastSequenceNumber + 1;
// The file's name in the data folder.
inline constexpr const char* kSequenceFileName = "MeshSequence.json";

// The band an installation's own source address is drawn from, and the limit
// of its first sequence number.
inline constexpr std::uint16_t kFirstOwnSource = 10000;
inline constexpr std::uint16_t kLastOwnSource = 0x7FFF;
inline constexpr std::uint32_t kFirstSequenceLimit = 1u << 22;

// Random 32-bit numbers; nothing when there are none.
using RandomNumbers = std::function<std::optional<std::uint32_t>()>;
// OpenSSL's random generator.
std::optional<std::uint32_t> systemRandomNumber();

// An own source address drawn uniformly among the free ones of the band (not
// in `taken`), and its first sequence number (below kFirstSequenceLimit).
struct OwnSourceDraw {
  std::uint16_t source = 0;
  std::uint32_t firstSequence = 0;
};
dizodi::detail::Result<OwnSourceDraw, std::string> drawOwnSource(const std::set<std::uint16_t>& taken,
                                                                 const RandomNumbers& random);

// The file's contents, and its text.
using SequenceRecords = std::map<std::pair<NetworkId, std::uint16_t>, std::uint32_t>;
struct SequenceFile {
  SequenceRecords ceilings;                       // (network, source) to ceiling
  std::map<NetworkId, std::uint16_t> ownSources;  // this installation's source in a network
  bool operator==(const SequenceFile&) const = default;
};
// Written compact: a file must stay within what is read back
// (platform::kMaxPrivateFileBytes), and a write that would pass it is refused.
std::string encodeSequenceFile(const SequenceFile& file);
// The contents of a file's text; the reason when it is not a sequence file
// (every field checked: hex of 8 bytes, a unicast source, a ceiling up to
// kSequenceNumberLimit, no duplicate). A file without own sources (written
// before they were kept) has none.
dizodi::detail::Result<SequenceFile, std::string> decodeSequenceFile(std::string_view text);

class SequenceStore {
 public:
  // A store of the file `fileName` in `folder` (made 0700 when missing),
  // drawing from `random` (empty: systemRandomNumber). Nothing is read or
  // written until the first call.
  explicit SequenceStore(std::filesystem::path folder, std::string fileName = kSequenceFileName,
                         RandomNumbers random = {});

  // This installation's source address in the network: the one the file
  // keeps, unless `taken` holds it; else a new draw (drawOwnSource), kept in
  // the file before it is returned, with the source's ceiling raised to the
  // drawn first sequence number. Fails (keeping nothing) when the file cannot
  // be read or written, is not a sequence file, or no address can be drawn.
  dizodi::detail::Result<std::uint16_t, std::string> ownSource(const NetworkId& network,
                                                               const std::set<std::uint16_t>& taken);

  // `count` consecutive sequence numbers for `source` in the network: the
  // first of them. Fails (and hands nothing out) when the file cannot be
  // read or written, is not a sequence file, or the numbers would pass
  // kLastSequenceNumber.
  dizodi::detail::Result<std::uint32_t, std::string> reserve(const NetworkId& network, std::uint16_t source,
                                                             std::uint32_t count = 1);

  // Raises the next number for `source` to at least `sequence` (a value
  // past kLastSequenceNumber counts as kLastSequenceNumber: as high as
  // allowed). Never lowers it. The error of a failed claim.
  std::optional<std::string> atLeast(const NetworkId& network, std::uint16_t source, std::uint32_t sequence);

  // The number the next reserve would hand out without reading the disk
  // again, when this store has claimed a block for `source`.
  std::optional<std::uint32_t> next(const NetworkId& network, std::uint16_t source) const;

  // The stored ceiling of `source` in the file (0 when it has none).
  dizodi::detail::Result<std::uint32_t, std::string> storedCeiling(const NetworkId& network,
                                                                   std::uint16_t source) const;

  const std::filesystem::path& folder() const { return folder_; }
  const std::string& fileName() const { return fileName_; }

 private:
  struct Range {
    std::uint32_t next = 0;
    std::uint32_t ceiling = 0;  // exclusive: claimed on disk
  };
  using RecordKey = std::pair<NetworkId, std::uint16_t>;

  // Claims on disk so that [from, from + count) lies below the range's
  // ceiling, with `from` at least `minimum`.
  std::optional<std::string> claim(const RecordKey& key, std::uint32_t minimum, std::uint32_t count);
  // Under the lock: hands the file's contents to `change` and writes them
  // back when it answers true. The error of a step, or the change's own.
  using Change = std::function<dizodi::detail::Result<bool, std::string>(SequenceFile&)>;
  std::optional<std::string> update(const Change& change);

  std::filesystem::path folder_;
  std::string fileName_;
  RandomNumbers random_;
  std::map<RecordKey, Range> ranges_;
  bool tidied_ = false;  // stale temporaries of the file removed
};

}  // namespace dizodi::mesh::store

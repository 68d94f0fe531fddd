#pragma once
// What frame builders and parsers read of the data cache: single records found
// by key, the first match in list order. The data cache answers under its own
// lock, one record at a time, without copying a list; tests and the fuzzer may
// answer from a plain list.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// The records are declared only: frames sit below the records' folders.
struct KVXDevice;
class KVXGroup;

namespace dizodi::detail {

class RecordLookup {
 public:
  virtual ~RecordLookup() = default;

  // The first cached device whose uuid equals `uuid` (an absent uuid matches
  // only a device without one).
  virtual std::optional<KVXDevice> deviceWithUuid(const std::optional<std::string>& uuid) const = 0;
  // The first cached device that has an eid equal to `eid`.
  virtual std::optional<KVXDevice> deviceWithEid(std::int64_t eid) const = 0;
  // The first cached group whose uuid equals `uuid` (an absent uuid matches
  // only a group without one); null when there is none.
  virtual std::shared_ptr<KVXGroup> groupWithUuid(const std::optional<std::string>& uuid) const = 0;
};

}  // namespace dizodi::detail

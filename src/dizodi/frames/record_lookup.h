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

// What the reply parsers copy of a cached device.
struct CachedDeviceIds {
  std::optional<std::string> uuid;
  std::optional<std::string> mac;
};

class RecordLookup {
 public:
  virtual ~RecordLookup() = default;

  // The first cached device whose uuid is present and equals `uuid`; an
  // absent `uuid` names no device.
  virtual std::optional<KVXDevice> deviceWithUuid(const std::optional<std::string>& uuid) const = 0;
  // The first cached device that has an eid equal to `eid`.
  virtual std::optional<KVXDevice> deviceWithEid(std::int64_t eid) const = 0;
  // The uuid and mac of that device, without copying the rest of the record
  // (the reply parsers look a device up for every frame).
  virtual std::optional<CachedDeviceIds> deviceIdsWithEid(std::int64_t eid) const = 0;
  // The same among the selected location's devices; none when no location is
  // selected.
  virtual std::optional<CachedDeviceIds> deviceIdsWithEidInSelectedLocation(std::int64_t eid) const = 0;
  // The first cached group whose uuid is present and equals `uuid`; null when
  // there is none (always for an absent `uuid`).
  virtual std::shared_ptr<KVXGroup> groupWithUuid(const std::optional<std::string>& uuid) const = 0;
};

// The look-up of the process, which the reply parsers consult when given none
// (the library's wiring installs the data cache). Null until installed; then
// the parsers find nothing. Thread-safe.
std::shared_ptr<const RecordLookup> processRecordLookup();
void setProcessRecordLookup(std::shared_ptr<const RecordLookup> lookup);

// The look-up a parser consults: the one it was given, else the process's
// (held for as long as this object lives).
class LookupRef {
 public:
  explicit LookupRef(const RecordLookup* given)
      : held_(given ? nullptr : processRecordLookup()), lookup_(given ? given : held_.get()) {}
  explicit operator bool() const { return lookup_ != nullptr; }
  const RecordLookup* operator->() const { return lookup_; }

 private:
  std::shared_ptr<const RecordLookup> held_;
  const RecordLookup* lookup_;
};

}  // namespace dizodi::detail

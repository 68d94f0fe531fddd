#pragma once
// What the mesh engine's files and the network builder share: their log
// line and the order of an add's steps.
#include <cstdint>
#include <string>
#include <string_view>

#include "dizodi/platform/add_device_timer.h"
#include "dizodi/platform/log.h"

namespace dizodi::mesh {

// A log line, prefixed "DIZodi mesh: ".
inline void meshLog(std::string_view line) { dizodi::logLine(std::string("DIZodi mesh: ").append(line)); }

// Whether step `a` of an add comes before step `b`.
inline bool before(KVAddDeviceStatus a, KVAddDeviceStatus b) {
  return static_cast<std::int64_t>(a) < static_cast<std::int64_t>(b);
}

}  // namespace dizodi::mesh

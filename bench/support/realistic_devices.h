#pragma once
// Device records as the cloud sends them: every field filled the way a real
// account fills it (extra info with mesh keys, two elements, supported
// events), about 1.4 kB of JSON and a few dozen heap blocks each once decoded.
// Record i has its own uuid, mac, eid and element ids; all share one home and
// one room until the caller moves them.
#include <string>

#include "dizodi/records/device/device.h"

namespace dizodi::bench {

// The JSON object of device number `i`.
std::string deviceJson(int i);
// Devices 0 to count-1 as one JSON list.
std::string deviceListJson(int count);
// Device number `i`, decoded.
KVXDevice realisticDevice(int i);

}  // namespace dizodi::bench

#pragma once
// What the smart service's files share: the cache look-ups by uuid and the
// handling of a hub frame whose values do not fit it.
#include <optional>
#include <string>
#include <string_view>

#include "dizodi/core/error.h"
#include "dizodi/core/result.h"
#include "dizodi/platform/log.h"
#include "dizodi/records/device/device.h"
#include "dizodi/records/smart/smart.h"

class KVXDataManager;

namespace dizodi::smart {

// The first cached smart with that uuid; an absent uuid, or a smart without
// one, never matches.
std::optional<KVXSmart> cachedSmart(const KVXDataManager& cache, const std::optional<std::string>& uuid);
// The cached device with that uuid; an absent uuid names no device.
std::optional<KVXDevice> cachedDevice(const KVXDataManager& cache, const std::optional<std::string>& uuid);

// A frame that was not built is logged, naming its kind ("smart command"),
// and never sent.
template <class Frame>
dizodi::detail::Result<Frame> loggedFrame(dizodi::detail::Result<Frame> frame, std::string_view kind) {
  if (!frame.ok()) {
    dizodi::logLine("DIZodi: the " + std::string(kind) + " frame was not built: " + frame.error().description());
  }
  return frame;
}

// What a command or mode operation reports when its frame was not built.
KVXError unbuildableFrameError();

}  // namespace dizodi::smart

#pragma once
// Pins the transaction id and the sender id of every frame built while the
// object lives, so tests can compare whole frames byte for byte.
#include <cstdint>
#include <optional>
#include <string>

#include "dizodi/frames/msg_bytes.h"

namespace dizodi::test {

class PinnedFrameIds {
 public:
  explicit PinnedFrameIds(std::uint16_t tId = 0x1234, std::optional<std::string> senderId = "6553f100") {
    setTransactionIdSource([tId] { return tId; });
    setSenderIdSource([senderId] { return senderId; });
  }
  ~PinnedFrameIds() {
    setTransactionIdSource({});
    setSenderIdSource({});
  }
  PinnedFrameIds(const PinnedFrameIds&) = delete;
  PinnedFrameIds& operator=(const PinnedFrameIds&) = delete;
};

}  // namespace dizodi::test

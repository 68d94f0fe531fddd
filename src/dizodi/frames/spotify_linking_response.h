#pragma once
// A hub's answer to linking a speaker to the music service. The credentials
// are a secret: never log them.
#include <optional>
#include <span>
#include <string>

#include "dizodi/frames/iot_message.h"

class KVXSpotifyLinkingDeviceResponse : public KVXIotMessage {
 public:
  KVXSpotifyLinkingDeviceResponse() = default;
  // Never fails: the UTF-8 text of the last BLOCK_ID_STRING and the last
  // BLOCK_LARGE_STRING block with data (absent when not UTF-8).
  explicit KVXSpotifyLinkingDeviceResponse(std::span<const std::uint8_t> bytes);

  std::optional<std::string> linkingSpotifyId;
  std::optional<std::string> spotifyCredentials;
};

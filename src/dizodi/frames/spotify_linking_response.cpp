/*
 * Lets KVXIotMessage split the frame into blocks, then picks the two linking texts out of them.
 */
#include "dizodi/frames/spotify_linking_response.h"

#include "dizodi/core/utf8.h"

KVXSpotifyLinkingDeviceResponse::KVXSpotifyLinkingDeviceResponse(std::span<const std::uint8_t> bytes)
    : KVXIotMessage(bytes) {
  if (!blockDatas) return;
  for (const KVXBlockData& block : *blockDatas) {
    if (!block.dataBytes) continue;
    if (block.type == KVXBlockDataType::BLOCK_ID_STRING) {
      // Each match overwrites the one before, so a last block that is not UTF-8 clears an earlier
      // valid text.
      linkingSpotifyId = dizodi::detail::utf8Text(*block.dataBytes);
    } else if (block.type == KVXBlockDataType::BLOCK_LARGE_STRING) {
      spotifyCredentials = dizodi::detail::utf8Text(*block.dataBytes);
    }
  }
}

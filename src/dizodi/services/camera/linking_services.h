#pragma once
// The service for the user's linkings with outside services: linking the
// account from an OAuth authorization code, listing, reading and deleting
// linkings (the data cache keeps the list), and linking speakers of the home
// to the music-service account through their hub.
//
// Completions are optional and run once, on the library queue; a check that
// fails before anything is sent completes before the call returns.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/core/service_context.h"
#include "dizodi/records/camera/linking_info.h"
#include "dizodi/records/device/device.h"

class KVXiLinkingServices {
 public:
  virtual ~KVXiLinkingServices() = default;

  virtual void addLinking(KVXLinkingServiceType service, const std::string& authenCode,
                          dizodi::Completion<KVXLinkingInfo> completion) = 0;
  // The list is always present (empty on failure).
  virtual void getAllUserLinking(dizodi::Completion<std::vector<KVXLinkingInfo>> completion) = 0;
  virtual void getLinkingDetail(const std::string& linkingUuid, dizodi::Completion<KVXLinkingInfo> completion) = 0;
  virtual void deletedLinking(const std::string& uuid, dizodi::Completion<bool> completion) = 0;
  virtual bool checkAccountIsLinkingSpotify() = 0;
  // `timeout` in whole seconds (30 when absent). `observer` is accepted for
  // the interface's shape: every exchange listens under a token of its own.
  virtual void linkingDeviceToSpotifyWith(const std::string& deviceUUID,
                                          const std::optional<std::string>& spotifyAccountPassword,
                                          std::optional<std::int64_t> timeout, std::shared_ptr<const void> observer,
                                          dizodi::Completion<bool> completion) = 0;
  virtual bool checkDeviceIsLinkingSpotify(const std::string& deviceUUID) = 0;
  virtual void unlinkDeviceToSpotifyWith(const std::string& deviceUUID, std::optional<std::int64_t> timeout,
                                         std::shared_ptr<const void> observer, dizodi::Completion<bool> completion) = 0;
  virtual bool isRequirePasswordToLinkingSpotifyForDeviceWith(const std::string& deviceUUID) = 0;
};

class KVXLinkingServices : public KVXiLinkingServices {
 public:
  // `resync` asks for the voice-assistant resync of a changed device (the
  // facade's does nothing until the post-sign-in load made the sync service).
  explicit KVXLinkingServices(dizodi::ServiceContext context, std::function<void(const KVXDevice&)> resync = nullptr)
      : context_(std::move(context)), resync_(std::move(resync)) {}

  // Caches the new linking (replacing the one with its uuid, else appended),
  // completes with it, then posts USER_LINKING_UPDATED. A failure leaves the
  // cache alone.
  void addLinking(KVXLinkingServiceType service, const std::string& authenCode,
                  dizodi::Completion<KVXLinkingInfo> completion) override;
  // Stores the fetched list (no notification) and completes with it; a
  // failed request keeps the cached list and completes with ([], the error).
  void getAllUserLinking(dizodi::Completion<std::vector<KVXLinkingInfo>> completion) override;
  // The cache is not touched.
  void getLinkingDetail(const std::string& linkingUuid, dizodi::Completion<KVXLinkingInfo> completion) override;
  // An answer naming a linking removes the cached one with the answer's
  // uuid, completes (true, none), then posts USER_LINKING_UPDATED when one
  // went; an answer without uuid ("success": false) is a refusal: (false,
  // "An error occurred, please try again later"); a failure (false, the
  // error). Both keep the cache.
  void deletedLinking(const std::string& uuid, dizodi::Completion<bool> completion) override;

  // Whether a cached linking is a Spotify one (service 48).
  bool checkAccountIsLinkingSpotify() override;
  // Links a cached speaker to the first Spotify linking's account: sends the
  // password when given, else the linking's stored credentials, to the
  // device's command topic and waits for the device's answer; on success
  // records the linking in the device record (cloud and cache), hands the
  // credentials the device returned to the cloud and refreshes the cached
  // linking. (true, none) on success.
  void linkingDeviceToSpotifyWith(const std::string& deviceUUID,
                                  const std::optional<std::string>& spotifyAccountPassword,
                                  std::optional<std::int64_t> timeout, std::shared_ptr<const void> observer,
                                  dizodi::Completion<bool> completion) override;
  // Whether the device's linkingSpotifyId names a cached linking (letter case ignored).
  bool checkDeviceIsLinkingSpotify(const std::string& deviceUUID) override;
  // (true, none) when the device confirms (the record is cleared afterwards,
  // without waiting), (false, none) for any other answer.
  void unlinkDeviceToSpotifyWith(const std::string& deviceUUID, std::optional<std::int64_t> timeout,
                                 std::shared_ptr<const void> observer, dizodi::Completion<bool> completion) override;
  // Whether linking the device needs the Spotify password (no usable stored credentials).
  bool isRequirePasswordToLinkingSpotifyForDeviceWith(const std::string& deviceUUID) override;

 protected:
  dizodi::ServiceContext context_;
  // Made with the service and gone with it: its release ends every call of it.
  dizodi::detail::ServiceLife life_{context_};

 private:
  std::function<void(const KVXDevice&)> resync_;
};

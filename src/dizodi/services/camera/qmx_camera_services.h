#pragma once
// The partner camera-cloud service: links the camera-cloud account (a
// linking of service 64), lists the account's cameras from the partner
// cloud's customer API with the linking's access token (refreshed through the
// platform when the partner cloud refuses it), adds a camera as a device of
// the selected home and unlinks the account with the devices added from it.
//
// "The camera linking" is the first cached linking of service 64. Completions
// are optional and run once, on the library queue (a check that fails before
// anything is sent completes before the call returns).
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/core/library_mutex.h"
#include "dizodi/core/service_context.h"
#include "dizodi/rest/request_call.h"
#include "dizodi/records/camera/linking_info.h"
#include "dizodi/records/camera/qmx_camera.h"

namespace dizodi::rest {
class RestContext;
struct TokenRefresher;
}  // namespace dizodi::rest

class KVXiDeviceServices;
class KVXiLinkingServices;
struct KVXDevice;

class KVXiQmxCameraServices {
 public:
  virtual ~KVXiQmxCameraServices() = default;

  virtual std::optional<std::string> clientID() const = 0;
  virtual void config(const std::string& clientId) = 0;
  virtual void authenticateWith(const std::string& code, dizodi::Completion<KVXLinkingInfo> completion) = 0;
  virtual void refreshTokenWith(const std::string& linkingUuid,
                                dizodi::Completion<KVXLinkingAuthenticateData> completion) = 0;
  virtual void getListCamera(dizodi::Completion<std::vector<KVXQmxCameraDetail>> completion) = 0;
  virtual void addCameraWith(const KVXQmxCameraDetail& deviceInfo, dizodi::ErrorCompletion completion) = 0;
  virtual void unlinkCurrentQMXCameraAccount(dizodi::Completion<bool> completion) = 0;
};

class KVXQmxCameraServices : public KVXiQmxCameraServices {
 public:
  // The services it works with, read at each call (the facade's; none when absent).
  struct Collaborators {
    std::function<std::shared_ptr<KVXiLinkingServices>()> linking;
    std::function<std::shared_ptr<KVXiDeviceServices>()> device;
  };

  explicit KVXQmxCameraServices(dizodi::ServiceContext context, Collaborators collaborators = {});

  std::optional<std::string> clientID() const override;
  void setClientID(std::optional<std::string> clientID);
  // Stores the id; nothing else.
  void config(const std::string& clientId) override;

  // Links the camera-cloud account through the linking service (service 64).
  // Without a linking service: (none, "Linking service is not available").
  void authenticateWith(const std::string& code, dizodi::Completion<KVXLinkingInfo> completion) override;
  // The cameras of the linked account: POST "api/v2/provider/camera/list/" on
  // the partner cloud's host with {"token"} and "authorization: Token ..."
  // (no platform credentials). Without a camera linking holding a token:
  // "Cannot find linking info", nothing sent.
  void getListCamera(dizodi::Completion<std::vector<KVXQmxCameraDetail>> completion) override;
  // A new token for the linking: stored in the cached linking with that uuid
  // (in place, nothing posted), then handed on.
  //
  // A call whose answer comes after the app released the service ends with
  // "The library instance of this service is gone" and touches nothing of it.
  void refreshTokenWith(const std::string& linkingUuid,
                        dizodi::Completion<KVXLinkingAuthenticateData> completion) override;
  // Sends nothing and changes nothing.
  void getCameraDetailWith(const KVXLinkingAuthenticateData& authenticateInfo, const std::string& cameraSerial);
  // Adds the camera as a device of the selected home, tied to the camera
  // linking ("linkId"). No camera linking with a uuid, or no serial: "Cannot
  // find linking info"; no catalogue model cached: "An error occurred, please
  // try again later"; nothing is sent then.
  void addCameraWith(const KVXQmxCameraDetail& deviceInfo, dizodi::ErrorCompletion completion) override;
  // Deletes the camera linking, then every cached device tied to it, one
  // after the other; (true, none) once the linking is gone, whatever the
  // device deletions gave. Each deletion belongs to the session the unlink
  // began in: once that has ended no further one is made and the unlink
  // ends with (none, "You are not logged in").
  void unlinkCurrentQMXCameraAccount(dizodi::Completion<bool> completion) override;

  // Stores a refresh's answer in the cached linking `linkingUuid` (data only)
  // and completes with the answer.
  void handleRefreshedToken(std::optional<KVXLinkingAuthenticateData> data, std::optional<KVXError> error,
                            const std::string& linkingUuid, dizodi::Completion<KVXLinkingAuthenticateData> completion);

  // How the partner camera list's authentication failure is repaired: by
  // refreshing the token of the cached camera linking (none without one); the
  // repeat carries the new token. The facade registers it for that route.
  std::optional<dizodi::rest::TokenRefresher> cameraListRefresher();

 protected:
  dizodi::ServiceContext context_;
  // Made with the service and gone with it: its release ends every call of it.
  dizodi::detail::ServiceLife life_{context_};

 private:
  // What a call under way reaches once its answer comes, held weakly by it.
  struct Shared {
    dizodi::ServiceContext context;
    Collaborators collaborators;
  };
  // Deletes the devices in turn; completes (true, none) at the end.
  static void deleteLinkedDevices(const std::weak_ptr<Shared>& weak, const dizodi::detail::SessionMark& session,
                                  std::vector<KVXDevice> devices, dizodi::Completion<bool> completion);

  Collaborators collaborators_;
  const std::shared_ptr<Shared> shared_;
  mutable dizodi::detail::LibraryMutex mutex_;  // guards clientID_
  std::optional<std::string> clientID_;
};

namespace dizodi::detail {
// The partner camera cloud's customer API root ("https://<host>/"), by the
// environment of the first list request that finds its host set, then fixed.
// Nothing while the host setting of that environment is empty.
std::optional<std::string> qmxCameraCustomerBaseURL(const dizodi::rest::RestContext& context);
// Forgets the fixed root (tests).
void resetQmxCameraCustomerBaseURL();
}  // namespace dizodi::detail

// A camera on the home network: the app asks it for its device information
// with the user name and password the user typed (mostly right). The camera
// answers only a request whose Digest credentials are its own; its password
// never shows in a log line.
#include "dizodi/dizodi.h"

#include "sim/world.h"
#include "support/test_facade.h"

namespace dizodi::sim {
namespace {

constexpr const char* kCameraHost = "10.0.0.7";
constexpr const char* kCameraSerial = "SIM-CAM-0001";

}  // namespace

std::optional<platform::HttpResponse> World::cameraAnswer(const platform::HttpRequest& request) {
  if (request.url.rfind(std::string("http://") + kCameraHost + ":", 0) != 0) return std::nullopt;
  if (!request.digest || request.digest->username != "admin" || request.digest->password != cameraPassword_) {
    log_.add("camera: the credentials are not its own");
    return platform::HttpResponse{401, std::string()};
  }
  return platform::HttpResponse{200, std::string("<?xml version=\"1.0\"?><DeviceInfo><deviceName>Door</deviceName>"
                                                 "<serialNumber>") +
                                         kCameraSerial +
                                         "</serialNumber><macAddress>aa:bb:cc:dd:ee:ff</macAddress>"
                                         "</DeviceInfo>"};
}

void World::askCamera() {
  const bool right = !random_.chance(20);
  const std::string password = right ? cameraPassword_ : cameraPassword_ + "x";
  const auto id = track(std::string("getCameraInfoWithType ") + (right ? "" : "(wrong password)"));
  // The stream address carries the password: the app holds it, no log line does.
  log_.add("app: getCameraStreamUrlOf " + std::string(kCameraHost));
  (void)app().device()->getCameraStreamUrlOf(KVXCameraManufacturer::HIKVision, kCameraHost, 554, "admin", password);
  app().device()->getCameraInfoWithType(
      KVXCameraManufacturer::HIKVision, kCameraHost, "80", "admin", password,
      [this, id, right](std::optional<std::shared_ptr<KVXCameraInfo>> info, std::optional<KVXError> e) {
        completed(id, e);
        if (e) return;
        if (!right) return fail("the camera's information came with a wrong password");
        // A body cut on the way gives what it held: never another camera's.
        const auto serial = info && *info ? (*info)->serialNumber : std::nullopt;
        if (serial && std::string(kCameraSerial).rfind(*serial, 0) != 0) {
          fail("the camera's information is not its own: " + *serial);
        }
      });
}

}  // namespace dizodi::sim

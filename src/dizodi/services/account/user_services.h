#pragma once
// The user service: the signed-in user's record, extra information and
// locations as the data cache holds them, and the account-level REST calls.
// It keeps no state of its own; every change goes through the cache's
// operations, which keep the views, the selection and the notifications in
// step. Completions are optional and run once, on the library queue.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/core/service_context.h"
#include "dizodi/records/account/user.h"
#include "dizodi/records/camera/linking_info.h"
#include "dizodi/records/home/location.h"

class KVXApiRouter;

namespace dizodi {
using LocationCompletion = dizodi::Completion<std::shared_ptr<KVXLocation>>;
using LocationsCompletion = std::function<void(std::vector<std::shared_ptr<KVXLocation>>, std::optional<KVXError>)>;
using BoolCompletion = std::function<void(bool, std::optional<KVXError>)>;
}  // namespace dizodi

class KVXiUserServices {
 public:
  virtual ~KVXiUserServices() = default;

  virtual std::vector<std::shared_ptr<KVXLocation>> locations() const = 0;
  virtual std::optional<KVXUser> userInfo() const = 0;
  virtual std::vector<KVXLinkingInfo> linkings() const = 0;
  // Fetches the account's extra information and merges it into the cached user.
  virtual void getUserExtraInfo(dizodi::Completion<KVXUserExtraInfo> completion) = 0;
  // A short-lived authorisation code for the user (two requests in a row).
  virtual void getAuthenCode(dizodi::Completion<KVXActiveCode> completion) = 0;
  virtual void disableAccount(dizodi::BoolCompletion completion) = 0;
  virtual void reActiveAccount(dizodi::BoolCompletion completion) = 0;
  virtual void getUserLocations(dizodi::LocationsCompletion completion) = 0;
  virtual void getUserLocationDetailWith(const std::string& locationId, dizodi::LocationCompletion completion) = 0;
  virtual std::shared_ptr<KVXLocation> selectedLocation() const = 0;
  virtual void setSelectedLocation(const std::string& locationId) = 0;
  virtual void createLocation(const std::string& label, const std::string& desc,
                              dizodi::LocationCompletion completion) = 0;
  virtual void updateLocations(const std::string& id, const std::string& label, const std::string& desc,
                               dizodi::LocationCompletion completion) = 0;
  virtual void deletedLocations(const std::string& id, dizodi::BoolCompletion completion) = 0;
};

class KVXUserServices : public KVXiUserServices {
 public:
  explicit KVXUserServices(dizodi::ServiceContext context) : context_(std::move(context)) {}

  std::vector<std::shared_ptr<KVXLocation>> locations() const override;
  std::shared_ptr<KVXLocation> selectedLocation() const override;
  std::optional<KVXUser> userInfo() const override;
  std::vector<KVXLinkingInfo> linkings() const override;

  // Completes with (the fetched information or none, the error). A fetched
  // record becomes the cached user's extraInfo (a user is made when none is
  // cached) and gives it its user id where it has none; a failed fetch
  // leaves the cached user as it was.
  void getUserExtraInfo(dizodi::Completion<KVXUserExtraInfo> completion) override;
  // Needs the "verifyId" setting: without it completes with an error and
  // sends nothing.
  void getAuthenCode(dizodi::Completion<KVXActiveCode> completion) override;
  // Posts "kivo.base.change.selected.location" (before storing) when the
  // location is not the selected one, then stores it through the cache's
  // selection setter. An unknown id only logs.
  void setSelectedLocation(const std::string& locationId) override;
  void createLocation(const std::string& label, const std::string& desc,
                      dizodi::LocationCompletion completion) override;
  // Replaces the cached list and selects the remembered location again; a
  // failed load keeps the cached list and completes with (empty, the error).
  void getUserLocations(dizodi::LocationsCompletion completion) override;
  // The location as fetched; the cache is not touched.
  void getUserLocationDetailWith(const std::string& locationId, dizodi::LocationCompletion completion) override;
  void updateLocations(const std::string& id, const std::string& label, const std::string& desc,
                       dizodi::LocationCompletion completion) override;
  // Removes the cached location whose uuid the answer reports.
  void deletedLocations(const std::string& id, dizodi::BoolCompletion completion) override;
  void disableAccount(dizodi::BoolCompletion completion) override;
  void reActiveAccount(dizodi::BoolCompletion completion) override;

 protected:
  dizodi::ServiceContext context_;
  // Made with the service and gone with it: its release ends every call of it.
  dizodi::detail::ServiceLife life_{context_};

 private:
  void setUserMode(int mode, dizodi::BoolCompletion completion);
  // `uuid` is the location updated (unused when `create`): the answer must be it.
  void storeLocation(KVXApiRouter route, bool create, const std::string& uuid, dizodi::LocationCompletion completion);
};

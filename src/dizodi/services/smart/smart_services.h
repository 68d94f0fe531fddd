#pragma once
// The smart service: smarts, their commands and their triggers in the cloud,
// the data cache and on the hubs in step; trigger mode and activation; a whole
// smart automation in one call and automations turned into smarts.
//
// Every completion is optional and runs once, on the library queue. Hub
// exchanges go through the hub exchange kit: each command and trigger is
// (un)bound on the hub of its device (the cached device whose uuid is the
// device's rootUuid, else the device itself) on ".../dev/<hub locationID>/<hub
// eid>/cmd"; a smart's removal and its trigger mode go to the location's
// command topic ".../loc/<location>/49152/cmd". Each exchange waits 5.0 s for
// the answer with the frame's transaction id.
//
// Orders the caller sees:
//  - smarts: create and rename write the cache, then complete; a delete calls
//    the cloud first, then (on success) sends the removal frame without
//    waiting, completes and removes the cached smart;
//  - commands: the hub first, the cloud after the hub's success;
//  - triggers: the cloud first, then the cache, then the hub.
// A failed list fetch keeps the cached list.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/core/service_context.h"
#include "dizodi/frames/msg_bytes.h"
#include "dizodi/records/automation/automation.h"
#include "dizodi/records/automation/automation_kinds.h"
#include "dizodi/records/smart/smart.h"
#include "dizodi/records/smart/smart_cmd.h"
#include "dizodi/records/smart/smart_trigger.h"

class KVXiScheduleServices;
class KVXiScenarioServices;
class KVXiAutomationServices;
namespace dizodi::detail {
class SessionMark;
}  // namespace dizodi::detail

namespace dizodi {
using SmartCompletion = dizodi::Completion<KVXSmart>;
using SmartListCompletion = dizodi::Completion<std::vector<KVXSmart>>;
using SmartCmdCompletion = dizodi::Completion<KVXSmartCmd>;
using SmartCmdListCompletion = dizodi::Completion<std::vector<KVXSmartCmd>>;
using SmartTriggerCompletion = dizodi::Completion<KVXSmartTrigger>;
using SmartTriggerListCompletion = dizodi::Completion<std::vector<KVXSmartTrigger>>;
using SmartTriggerModeCompletion = dizodi::Completion<KVXSmartTriggerMode>;
}  // namespace dizodi
// activeSmart runs the smart on the hub of the selected location (never the
// location the smart names) and completes with an empty value on success.
namespace dizodi {
using SmartActivationCompletion = dizodi::Completion<std::monostate>;
using SmartCmdHandler =
    std::function<void(std::int64_t index, std::optional<KVXSmartCmd> cmd, std::optional<KVXError> error)>;
}  // namespace dizodi

class KVXiSmartServices {
 public:
  virtual ~KVXiSmartServices() = default;

  virtual void addSmart(const std::string& with, const std::string& locationId, KVXSmartType type,
                        const KVXSmartSubType& subType, dizodi::SmartCompletion completion) = 0;
  virtual void getAllSmart(dizodi::SmartListCompletion completion) = 0;
  virtual void updateSmartTitle(const std::string& withSmartId, const std::string& label,
                                dizodi::SmartCompletion completion) = 0;
  virtual void deleteSmart(const std::string& uuid, dizodi::SmartCompletion completion) = 0;
  virtual void refreshSmartData(std::function<void()> completion) = 0;
  virtual void setSmartTriggerMode(const std::string& smartId, bool isEnable,
                                   std::optional<std::int64_t> disableMinutes, dizodi::Completion<bool> completion) = 0;
  virtual void getSmartTriggerMode(const std::string& smartId, dizodi::SmartTriggerModeCompletion completion) = 0;
  // Smart commands go to the hub first, then to the cloud. When the cloud
  // refuses an add, a delete or an update, the completion gets its error and
  // the hub is put back (the new command unbound, the deleted one or the
  // previous record bound again; a hub refusing that is logged), unless the
  // user signed out meanwhile.
  virtual void addSmartCmd(const std::string& toSmartWithUUID, const std::string& targetId,
                           const std::vector<std::string>& targetElementIds, const KVXSmartCmdValue& cmdValue,
                           dizodi::SmartCmdCompletion completion) = 0;
  virtual void addSmartCmd(const std::string& toSmartWithUUID, const std::string& targetId,
                           const std::map<std::string, KVXSmartCmdValue>& cmds,
                           dizodi::SmartCmdCompletion completion) = 0;
  virtual void getAllSmartCmd(dizodi::SmartCmdListCompletion completion) = 0;
  virtual void getSmartCmdDetail(const std::string& with, dizodi::SmartCmdCompletion completion) = 0;
  virtual void getSmartDetail(const std::string& with, dizodi::SmartCompletion completion) = 0;
  virtual void activeSmart(const KVXSmart& smart, dizodi::SmartActivationCompletion completion) = 0;
  virtual void deleteSmartCmd(const std::string& uuid, dizodi::SmartCmdCompletion completion) = 0;
  virtual void updateSmartCmd(const std::string& with, const KVXSmartCmd& smartCmd,
                              dizodi::SmartCmdCompletion completion) = 0;
  // Creates the trigger on the cached smart with that uuid, records it in the
  // cached trigger list and binds it on the smart's hub; completes once with
  // the created trigger or an error.
  virtual void addSmartTrigger(const std::string& toSmartWithUUID, const KVXSmartTrigger& trigger,
                               dizodi::SmartTriggerCompletion completion) = 0;
  virtual void addSmartTrigger(const std::string& toSmartWithId, KVXAutomationEventType triggerEventType,
                               const std::vector<KVXSmartTriggerEventType>& triggerCommandEvents,
                               const std::string& deviceId, std::int64_t elementId, const std::string& locationId,
                               std::optional<std::vector<std::int64_t>> timeJob, std::optional<std::int64_t> timeConfig,
                               KVXSmartTriggerType triggerType, dizodi::SmartTriggerCompletion completion) = 0;
  virtual void getAllSmartTrigger(dizodi::SmartTriggerListCompletion completion) = 0;
  virtual void getSmartTriggerDetail(const std::string& with, dizodi::SmartTriggerCompletion completion) = 0;
  // Unbinds the trigger on the hub, updates it in the cloud, binds it again
  // and records it; completes once with the updated trigger or an error.
  // Refused before anything is sent ("something wrong. please try again
  // later", code unknow) when the trigger is incomplete, when the frame that
  // binds it again would not name it, or when the hub holds it under a smart
  // that is not cached. When the cloud refuses the update the completion
  // gets the given trigger and the cloud's error, and the hub is given back
  // the trigger as cached (a refusal of that is logged).
  virtual void updateSmartTrigger(const KVXSmart& to, const KVXSmartTrigger& trigger,
                                  dizodi::SmartTriggerCompletion completion) = 0;
  virtual void convertToSmartAutomationFrom(const KVXAutomation& automation, const std::string& smartTitle,
                                            dizodi::SmartCompletion completion) = 0;
  virtual void addSmartAutomation(const std::optional<std::string>& smartTitle, KVXSmartAutomationType automationType,
                                  const std::vector<KVXSmartTrigger>& triggers,
                                  const std::vector<KVXSmartCmd>& commands,
                                  dizodi::SmartCompletion initSmartCompletionHandler,
                                  dizodi::SmartTriggerCompletion addTriggerCompletionHandler,
                                  dizodi::SmartCmdHandler addCommandCompletionHandler,
                                  dizodi::SmartCompletion completion) = 0;
};

class KVXSmartServices : public KVXiSmartServices, public std::enable_shared_from_this<KVXSmartServices> {
 public:
  // Where the service finds the services it calls, read afresh at every call.
  struct Neighbours {
    std::function<std::shared_ptr<KVXiScheduleServices>()> schedule;
    std::function<std::shared_ptr<KVXiScenarioServices>()> scenario;
    std::function<std::shared_ptr<KVXiAutomationServices>()> automation;
  };

  explicit KVXSmartServices(dizodi::ServiceContext context, Neighbours neighbours = {})
      : context_(std::move(context)), neighbours_(std::move(neighbours)) {}

  // ---- smarts (smart_services.cpp) ----
  void addSmart(const std::string& with, const std::string& locationId, KVXSmartType type,
                const KVXSmartSubType& subType, dizodi::SmartCompletion completion) override;
  void getAllSmart(dizodi::SmartListCompletion completion) override;
  void updateSmartTitle(const std::string& withSmartId, const std::string& label,
                        dizodi::SmartCompletion completion) override;
  // The cached smart with that uuid ("Cannot find root device", -20, when
  // none); the cloud first; on success the removal frame goes to its location
  // (without waiting), then the completion, then the cache. Its commands and
  // triggers are left alone.
  void deleteSmart(const std::string& uuid, dizodi::SmartCompletion completion) override;
  // Smarts, schedules, scenarios, automations, smart commands and smart
  // triggers fetched one after the other; failures are not reported.
  void refreshSmartData(std::function<void()> completion) override;
  void getSmartDetail(const std::string& with, dizodi::SmartCompletion completion) override;

  // ---- trigger mode and activation (smart_services_mode.cpp) ----
  void setSmartTriggerMode(const std::string& smartId, bool isEnable, std::optional<std::int64_t> disableMinutes,
                           dizodi::Completion<bool> completion) override;
  void getSmartTriggerMode(const std::string& smartId, dizodi::SmartTriggerModeCompletion completion) override;
  void activeSmart(const KVXSmart& smart, dizodi::SmartActivationCompletion completion) override;

  // ---- commands (smart_services_cmds.cpp) ----
  void addSmartCmd(const std::string& toSmartWithUUID, const std::string& targetId,
                   const std::vector<std::string>& targetElementIds, const KVXSmartCmdValue& cmdValue,
                   dizodi::SmartCmdCompletion completion) override;
  void addSmartCmd(const std::string& toSmartWithUUID, const std::string& targetId,
                   const std::map<std::string, KVXSmartCmdValue>& cmds, dizodi::SmartCmdCompletion completion) override;
  void getAllSmartCmd(dizodi::SmartCmdListCompletion completion) override;
  void getSmartCmdDetail(const std::string& with, dizodi::SmartCmdCompletion completion) override;
  void deleteSmartCmd(const std::string& uuid, dizodi::SmartCmdCompletion completion) override;
  void updateSmartCmd(const std::string& with, const KVXSmartCmd& smartCmd,
                      dizodi::SmartCmdCompletion completion) override;

  // ---- triggers (smart_services_triggers.cpp) ----
  void addSmartTrigger(const std::string& toSmartWithUUID, const KVXSmartTrigger& trigger,
                       dizodi::SmartTriggerCompletion completion) override;
  void addSmartTrigger(const std::string& toSmartWithId, KVXAutomationEventType triggerEventType,
                       const std::vector<KVXSmartTriggerEventType>& triggerCommandEvents, const std::string& deviceId,
                       std::int64_t elementId, const std::string& locationId,
                       std::optional<std::vector<std::int64_t>> timeJob, std::optional<std::int64_t> timeConfig,
                       KVXSmartTriggerType triggerType, dizodi::SmartTriggerCompletion completion) override;
  void getAllSmartTrigger(dizodi::SmartTriggerListCompletion completion) override;
  void getSmartTriggerDetail(const std::string& with, dizodi::SmartTriggerCompletion completion) override;
  void updateSmartTrigger(const KVXSmart& to, const KVXSmartTrigger& trigger,
                          dizodi::SmartTriggerCompletion completion) override;

  // ---- automations (smart_services_automation.cpp) ----
  void convertToSmartAutomationFrom(const KVXAutomation& automation, const std::string& smartTitle,
                                    dizodi::SmartCompletion completion) override;
  void addSmartAutomation(const std::optional<std::string>& smartTitle, KVXSmartAutomationType automationType,
                          const std::vector<KVXSmartTrigger>& triggers, const std::vector<KVXSmartCmd>& commands,
                          dizodi::SmartCompletion initSmartCompletionHandler,
                          dizodi::SmartTriggerCompletion addTriggerCompletionHandler,
                          dizodi::SmartCmdHandler addCommandCompletionHandler,
                          dizodi::SmartCompletion completion) override;

 protected:
  // Tells the hub of the smart's location that the smart is gone and waits
  // up to 5 s for its answer: (true) on NOTIFY_SUCESSS, (false) on any other
  // answer, (false, "Timeout for request status") on silence, (false,
  // "Cannot find root device", -20) without a location.
  virtual void sendSmartRemoveAnnounce(const KVXSmart& smart,
                                       std::function<void(bool, std::optional<KVXError>)> completion);

  using HubOutcome = std::function<void(bool accepted, std::optional<KVXError> error)>;
  // Install or remove a trigger on the hub of its device (a device or root
  // the cache does not hold: "Cannot find root device", -300; silence:
  // "Timeout for request status", -20).
  void bindSmartTrigger(const KVXSmartTrigger& trigger, const KVXSmart& smart, HubOutcome completion);
  void unbindSmartTrigger(const KVXSmartTrigger& trigger, const KVXSmart& smart, HubOutcome completion);

  // Install or remove a command on the hub of its target device (a device
  // or root the cache does not hold: "Cannot find root device", -20;
  // silence: "Timeout for request status", 0).
  void bindSmartCmd(const KVXSmartCmd& cmd, const KVXSmart& smart, HubOutcome completion);
  void unbindSmartCmd(const KVXSmartCmd& cmd, const KVXSmart& smart, HubOutcome completion);

  dizodi::ServiceContext context_;
  // Made with the service and gone with it: its release ends every call of it.
  dizodi::detail::ServiceLife life_{context_};
  Neighbours neighbours_;

 private:
  // addSmart without its own call: the smart belongs to the call that makes it.
  void makeSmart(const std::string& with, const std::string& locationId, KVXSmartType type,
                 const KVXSmartSubType& subType, dizodi::SmartCompletion completion);
  // Sends the add request for `trigger` and finishes the add: cache, bind,
  // completion; `failureCode` for a bind that answers no.
  void addCheckedTrigger(const KVXSmart& smart, const KVXSmartTrigger& trigger, KVXErrorCode failureCode,
                         dizodi::SmartTriggerCompletion completion);
  // Sends a built trigger frame to the hub of the trigger's device.
  void sendTriggerFrame(const KVXMsgBytes& frame, const KVXSmartTrigger& trigger, HubOutcome completion);
  // Sends a built command frame to the hub of the command's target device.
  void sendCmdFrame(const KVXMsgBytes& frame, const KVXSmartCmd& cmd, HubOutcome completion);
  // Both add forms: `send` makes the cloud request once the hub took the new
  // record, for the call begun in `session`.
  using CmdAddRequest = std::function<void(const KVXSmartCmd& record, const dizodi::detail::SessionMark& session,
                                           dizodi::SmartCmdCompletion done)>;
  void addCmd(const std::string& smartUuid, const std::string& targetId,
              const std::map<std::string, KVXSmartCmdValue>& elements, const CmdAddRequest& send,
              dizodi::SmartCmdCompletion completion);
};

#pragma once
// The automation service: the user's automations in the cloud, kept in step
// with the data cache's automation list (and through it each home's), the
// tables of what fits an automation, and automation triggers put onto smarts.
//
// After every successful create, edit or delete the hub of the automation's
// trigger device is told to resynchronise: one sync frame holding the
// automation id goes to that hub over MQTT, and the app's completion waits for
// the hub's answer (a frame with the frame's transaction id, section Device,
// command 0x05, of any kind) or 3.0 seconds, whichever comes first; silence is
// no error. Without a selected home, a trigger device in it, or a topic or
// frame that can be built, nothing is sent and the completion follows at once.
//
// It keeps no state of its own. Completions are optional and run once, on the
// library queue.
//  - Lists: a fetched list enters the cache before the completion; a failed
//    fetch keeps the cached list and completes with (none, the error).
//  - Add, update, delete: on success the cache changes (and
//    "kivo.base.updated.automations" is posted) before the frame is sent; the
//    completion follows the resync. A failure completes at once and changes
//    nothing.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/core/service_context.h"
#include "dizodi/records/automation/automation.h"
#include "dizodi/records/automation/automation_kinds.h"
#include "dizodi/records/device/device.h"
#include "dizodi/records/smart/smart.h"
#include "dizodi/records/smart/smart_trigger.h"

class KVXiSmartServices;

namespace dizodi {
using AutomationCompletion = dizodi::Completion<KVXAutomation>;
using AutomationListCompletion = dizodi::Completion<std::vector<KVXAutomation>>;
using SmartCompletion = dizodi::Completion<KVXSmart>;
}  // namespace dizodi

class KVXiAutomationServices {
 public:
  virtual ~KVXiAutomationServices() = default;

  // What fits an automation, from the catalogue and the cached product models
  // (automation/automation_eligibility.h).
  virtual std::vector<KVXAutomationEventType> getListAutomationSupportFor(
      const std::vector<KVXDevice>& devices) const = 0;
  virtual std::vector<KVXDevice> getListDevicesSupport(KVXAutomationEventType automationType,
                                                       const std::vector<KVXDevice>& from) const = 0;
  virtual std::vector<KVXEventStateType> getListEventStateSupportOf(const KVXDevice& device,
                                                                    KVXAutomationEventType automationType) const = 0;
  virtual std::vector<KVXSmartTriggerEventType> getListTriggerCmdValueTypesSupportOf(
      const KVXDevice& device, KVXAutomationEventType automationType,
      std::optional<KVXSmartAutomationType> smartSubType) const = 0;

  virtual void getAllAutomation(dizodi::AutomationListCompletion completion) = 0;
  virtual void getAutomationDetailWith(const std::string& automationId, dizodi::AutomationCompletion completion) = 0;
  virtual void addAutomation(const KVXAutomation& automation, dizodi::AutomationCompletion completion) = 0;
  virtual void updateAutomation(const KVXAutomation& automation, dizodi::AutomationCompletion completion) = 0;
  // Success is an absent error.
  virtual void deleteAutomationWith(const KVXAutomation& automation, dizodi::ErrorCompletion completion) = 0;

  // Put the automation's triggers onto an existing smart through the smart
  // service, one at a time, and complete with a copy of the smart whose
  // triggers hold them as the smart service returned them.
  virtual void addSmartTrigger(const KVXSmart& toSmart, KVXAutomationEventType automationType,
                               const std::vector<KVXSmartTrigger>& triggers, dizodi::SmartCompletion completion) = 0;
  virtual void updateSmartTrigger(const KVXSmart& toSmart, KVXAutomationEventType automationType,
                                  const std::vector<KVXSmartTrigger>& triggers, dizodi::SmartCompletion completion) = 0;
};

class KVXAutomationServices : public KVXiAutomationServices,
                              public std::enable_shared_from_this<KVXAutomationServices> {
 public:
  // Where the service finds the smart service, read afresh at every call.
  using SmartServicesSource = std::function<std::shared_ptr<KVXiSmartServices>()>;

  explicit KVXAutomationServices(dizodi::ServiceContext context, SmartServicesSource smart = {})
      : context_(std::move(context)), smart_(std::move(smart)) {}

  std::vector<KVXAutomationEventType> getListAutomationSupportFor(const std::vector<KVXDevice>& devices) const override;
  std::vector<KVXDevice> getListDevicesSupport(KVXAutomationEventType automationType,
                                               const std::vector<KVXDevice>& from) const override;
  std::vector<KVXEventStateType> getListEventStateSupportOf(const KVXDevice& device,
                                                            KVXAutomationEventType automationType) const override;
  std::vector<KVXSmartTriggerEventType> getListTriggerCmdValueTypesSupportOf(
      const KVXDevice& device, KVXAutomationEventType automationType,
      std::optional<KVXSmartAutomationType> smartSubType) const override;

  // Replaces the cached list with the fetched one.
  void getAllAutomation(dizodi::AutomationListCompletion completion) override;
  // The automation as fetched; the cache is not touched.
  void getAutomationDetailWith(const std::string& automationId, dizodi::AutomationCompletion completion) override;
  // The cache takes the answer (or the automation as sent when the answer is
  // empty); the resync carries the answer's uuid to the sent automation's
  // trigger device.
  void addAutomation(const KVXAutomation& automation, dizodi::AutomationCompletion completion) override;
  // The cache takes the automation as sent; the completion gets the answer.
  void updateAutomation(const KVXAutomation& automation, dizodi::AutomationCompletion completion) override;
  // Deletes by the automation's uuid ("" without one). An answer with
  // "success": false is a failure ("An error occurred, please try again
  // later"): the cache is kept and nothing is sent to the hub.
  void deleteAutomationWith(const KVXAutomation& automation, dizodi::ErrorCompletion completion) override;

  // Both need the smart's smid ("smid cannot be nil"). StairSwitch takes
  // exactly two triggers, sent one after the other (the second only once the
  // first succeeded); every other kind sends its first trigger and ignores
  // the rest ("Notification Automation require 1 trigger to create" for
  // none). A returned trigger replaces the smart's trigger with its uuid, or
  // is appended.
  void addSmartTrigger(const KVXSmart& toSmart, KVXAutomationEventType automationType,
                       const std::vector<KVXSmartTrigger>& triggers, dizodi::SmartCompletion completion) override;
  void updateSmartTrigger(const KVXSmart& toSmart, KVXAutomationEventType automationType,
                          const std::vector<KVXSmartTrigger>& triggers, dizodi::SmartCompletion completion) override;

 protected:
  // Tells the hub of the home's device `deviceId` to resynchronise the
  // automation `automationId` (automation_resync.cpp); `completion` runs once.
  virtual void syncAutomationToHub(const std::string& deviceId, const std::string& automationId,
                                   std::function<void()> completion);

  dizodi::ServiceContext context_;
  // Made with the service and gone with it: its release ends every call of it.
  dizodi::detail::ServiceLife life_{context_};

 private:
  void storeAutomation(bool create, const KVXAutomation& automation, dizodi::AutomationCompletion completion);
  void putTriggers(bool update, const KVXSmart& toSmart, KVXAutomationEventType automationType,
                   const std::vector<KVXSmartTrigger>& triggers, dizodi::SmartCompletion completion);

  SmartServicesSource smart_;
};

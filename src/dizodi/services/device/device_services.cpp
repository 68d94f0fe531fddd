/*
 * Carries out the device operations of the service: it sends them through the request functions,
 * brings the cache into line with the answers, and tells the hub and the assistant hook. Adds and
 * updates take a ticket from the cache before the request goes out and store the answer under it,
 * so changes made in between are respected. After a successful change the cache is written first,
 * the completion runs from the cache's callback, and the assistant hook follows; a removal is
 * published before the cache drops the device. The answer handlers capture the cache, the hub
 * control and a copy of the hook instead of the service itself.
 */
#include "dizodi/services/device/device_services.h"

#include "dizodi/core/internal/service_gone.h"
#include "dizodi/platform/internal/library_queue.h"
#include "dizodi/platform/log.h"
#include "dizodi/messages/device_messages.h"
#include "dizodi/messages/join_messages.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/cache/list_kind.h"
#include "dizodi/cache/session_scope.h"
#include "dizodi/hub/device_control_helper.h"
#include "dizodi/hub/root_exchange.h"
#include "dizodi/services/device/device_list_store.h"
#include "dizodi/services/device/device_requests.h"
#include "dizodi/services/device/internal/device_service_state.h"
#include "dizodi/services/device/internal/hub_addressing.h"
#include "dizodi/services/device/ir_remote_records.h"

using dizodi::detail::ListKind;

namespace dizodi::device {

// Labels only elements the device already has; other ids are passed over. With elements "1" and
// "2", the labels {"1": "Lamp", "9": "Fan"} rename "1" and clear its devType, leave "2" alone and
// create no "9". A device without element infos stays without them.
void mergeElementLabels(const std::map<std::string, std::string>& labels,
                        std::optional<std::map<std::string, KVXDeviceElementInfo>>& elementInfos) {
  if (!elementInfos) return;
  for (const auto& [id, label] : labels) {
    auto it = elementInfos->find(id);
    if (it == elementInfos->end()) continue;
    it->second.label = label;
    it->second.devType = std::nullopt;
  }
}

// The types whose devices get the motor rule when a list is stored; a type added here extends that
// rule to its products. MotorIds puts the result in a set, so an id listed under two types does no
// harm.
std::vector<std::string> motorProductIds() {
  std::vector<std::string> ids;
  for (auto type : {KVXProductType::Zigbee_Motor, KVXProductType::BM_Motor, KVXProductType::Motor_Curtain,
                    KVXProductType::Sarn_Motor_Controller}) {
    auto list = getListProductIdOf(type);
    ids.insert(ids.end(), list.begin(), list.end());
  }
  return ids;
}

}  // namespace dizodi::device

// The state is built from context_ and not from the parameter, which has been moved from by then,
// so context_ must be initialised before state_. The callback lets a Bluetooth flow add devices
// under its own RequestCall, and it holds `this`.
KVXDeviceServices::KVXDeviceServices(dizodi::ServiceContext context)
    : context_(std::move(context)),
      state_(std::make_shared<dizodi::device::ServiceState>(dizodi::ble::SarnLinks{
          &context_.cache, &context_.router,
          [this](const std::vector<KVXDevice>& d, dizodi::Completion<std::vector<KVXDevice>> c,
                 dizodi::detail::RequestCall call) { addDevicesOfFlow(d, std::move(c), std::move(call)); },
          context_.queue})) {}

KVXDeviceServices::~KVXDeviceServices() {
  // Elsewhere than on the queue the Bluetooth objects are not ours to touch.
  if (context_.queue->isCurrent()) {
    state_->bleObjects->endRuns(dizodi::device::serviceGone());
  }
}

namespace {

void deviceLog(const std::string& text) { dizodi::logLine("DIZodi: device service: " + text); }

// Announces `added` (as the cloud returned it) on its root device's topic.
void publishJoin(const KVXDataManager& cache, KVXDeviceControlHelper& control, const KVXDevice& added) {
  // A device without rootUuid is its own root. If the root is not cached there is no topic to
  // publish on, and the join goes unannounced.
  const auto key = added.rootUuid ? added.rootUuid : added.uuid;
  if (!key) return;
  auto root = cache.deviceWithUuid(key);
  if (!root) return;
  auto message = KVXSynNewDeviceJoinMessage::make(added, dizodi::ir::joinManufacturer(added), root->eid, cache);
  // A message that cannot be built is logged and dropped. The cloud has already taken the device,
  // so the caller's result is not affected.
  if (!message.ok()) {
    deviceLog("join announcement dropped: " + message.error().description());
    return;
  }
  auto topic = control.checkedTopic("join announcement", dizodi::hub::deviceTopicLevels(cache, *root));
  // No topic means nothing is published.
  if (topic) control.publish(*topic, message->payloadData);
}

// Announces the removal of `device` on its hub's topic, while it is cached.
void publishRemoval(const KVXDataManager& cache, KVXDeviceControlHelper& control, const KVXDevice& device) {
  const auto hubId = device.rootUuid ? device.rootUuid : device.uuid;
  if (!hubId) return;
  auto hub = cache.deviceWithUuid(hubId);
  if (!hub) return;
  // As with a join, a failure here is only logged, and deleteDeviceWith goes on to remove the
  // device from the cache.
  auto message = KVXSynDeviceRemoveMessage::make(device);
  if (!message.ok()) {
    deviceLog("removal announcement dropped: " + message.error().description());
    return;
  }
  auto topic = control.checkedTopic("removal announcement", dizodi::hub::deviceTopicLevels(cache, *hub));
  if (topic) control.publish(*topic, message->payloadData);
}

}  // namespace

// ---- delegates and hooks ----

void KVXDeviceServices::setAssistantSync(dizodi::device::AssistantSync sync) {
  // An operation already under way keeps the hook it copied in resync(); the new one serves later
  // operations.
  std::lock_guard lock(mutex_);
  assistantSync_ = std::move(sync);
}

std::function<void(const KVXDevice&)> KVXDeviceServices::resync() const {
  std::lock_guard lock(mutex_);
  // Copies the hook under the lock but runs it after the lock is released, so the hook may call
  // setAssistantSync without blocking on mutex_. Whether the sync is active is asked when the
  // function runs, not when it is made. Without both callbacks it does nothing.
  return [sync = assistantSync_](const KVXDevice& d) {
    if (sync.request && sync.active && sync.active()) sync.request(d);
  };
}

std::shared_ptr<KVXMeshDelegate> KVXDeviceServices::meshDelegate() const {
  const auto serviceCall = life_.call();
  std::lock_guard lock(mutex_);
  // The shared pointer is copied under the lock, so the caller's delegate stays alive even if
  // another thread replaces it right after.
  return meshDelegate_;
}

void KVXDeviceServices::setMeshDelegate(std::shared_ptr<KVXMeshDelegate> delegate) {
  const auto serviceCall = life_.call();
  std::unique_lock lock(mutex_);
  // Swapping leaves the old delegate in the parameter. An assignment would release it while mutex_
  // is held, and a destructor that called back into the service would then block.
  std::swap(meshDelegate_, delegate);
  lock.unlock();  // the old one is released unlocked
}

std::shared_ptr<KVXSarnDelegate> KVXDeviceServices::sarnDelegate() const {
  const auto serviceCall = life_.call();
  std::lock_guard lock(mutex_);
  return sarnDelegate_;
}

void KVXDeviceServices::setSarnDelegate(std::shared_ptr<KVXSarnDelegate> delegate) {
  const auto serviceCall = life_.call();
  std::unique_lock lock(mutex_);
  std::swap(sarnDelegate_, delegate);
  lock.unlock();
}

// ---- the list, one device, the reload ----

void KVXDeviceServices::getAllDevices(dizodi::Completion<std::vector<KVXDevice>> completion) {
  const auto serviceCall = life_.call();
  // Taken before the request goes out, so the answer is placed by when it was asked for and not by
  // when it arrives.
  auto ticket = context_.cache.listRequestSent(ListKind::devices);
  dizodi::device::requestAllDevices(
      context_.router,
      [&cache = context_.cache, store = state_->deviceList, ticket, completion = std::move(completion)](
          std::optional<std::vector<KVXDevice>> list, std::optional<KVXError> error) {
        // On failure the caller gets an empty list and not an absent one, so the error has to be
        // read to tell this from an account without devices.
        if (!list || error) {
          // A failed fetch is not an empty device list: the cache keeps its own.
          if (completion) completion(std::vector<KVXDevice>{}, std::move(error));
          return;
        }
        // Stored with their product models and the motor rule applied;
        // records the cache holds as they are stay as they are.
        cache.storeIfNewest(ticket, list, [&](const std::vector<KVXDevice>& answer) {
          // The store is shared with state_ and outlives this answer, which lets the next list
          // reuse the product models it holds.
          cache.setAllDeviceRecords(store->records(answer, cache.productList(), cache.allDevices()));
        });
        // The caller gets the cloud's own list, whether or not the cache took it. The product
        // models and the motor rule are in the stored records only.
        if (completion) completion(std::move(list), std::nullopt);
      });
}

void KVXDeviceServices::getDeviceWith(const std::string& uuid, dizodi::Completion<KVXDevice> completion) {
  const auto serviceCall = life_.call();
  dizodi::device::requestDevice(context_.router, uuid,
                                [&cache = context_.cache, completion = std::move(completion)](
                                    std::optional<KVXDevice> device, std::optional<KVXError> error) {
                                  // Neither the cache nor the motor rule is involved here; the
                                  // caller's record just gains its product model. The index is a
                                  // temporary that modelOf refers into, so the model must be
                                  // assigned within this one statement, as it is.
                                  if (device)
                                    device->productInfo =
                                        dizodi::device::ProductIndex(cache.productList()).modelOf(*device);
                                  if (completion) completion(std::move(device), std::move(error));
                                });
}

void KVXDeviceServices::getDeviceIn(const std::string& uuid, const dizodi::detail::SessionScope& session,
                                    dizodi::Completion<KVXDevice> completion) {
  dizodi::device::requestDevice(
      context_.router, uuid,
      [session, completion = std::move(completion)](std::optional<KVXDevice> device, std::optional<KVXError> error) {
        if (!completion) return;
        // The cache is reached through the session when the answer lands, not captured beforehand.
        // Once the session has ended there is none, and the caller gets the ended error in place
        // of the answer.
        const auto* cache = session.cache();
        if (!cache) return completion(std::nullopt, dizodi::detail::SessionScope::endedError());
        if (device) device->productInfo = dizodi::device::ProductIndex(cache->productList()).modelOf(*device);
        completion(std::move(device), std::move(error));
      },
      session.call());
}

void KVXDeviceServices::reloadDeviceList(dizodi::Completion<bool> completion) {
  const auto serviceCall = life_.call();
  context_.cache.reloadDevices([completion = std::move(completion)](std::optional<KVXError> error) {
    // The flag reports failure: true together with an error, false without one.
    if (completion) completion(error.has_value(), std::move(error));
  });
}

void KVXDeviceServices::requestBluetoothPermission(dizodi::BluetoothStateHandler statusChangedHandler) {
  const auto serviceCall = life_.call();
  // The task may run after the service is gone. The weak pointer keeps it from prolonging the
  // Bluetooth objects' life, and in that case the handler is dropped without being called.
  dizodi::detail::runOnQueue(
      *context_.queue, [weak = std::weak_ptr(state_->bleObjects), handler = std::move(statusChangedHandler)]() mutable {
        if (auto parts = weak.lock()) parts->scanService()->requestBluetoothPermission(std::move(handler));
      });
}

// ---- adding ----

void KVXDeviceServices::addDevices(const std::vector<KVXDevice>& devices,
                                   dizodi::Completion<std::vector<KVXDevice>> completion) {
  const auto serviceCall = life_.call();
  addDevicesOfFlow(devices, std::move(completion), {});
}

// Serves both addDevices, which passes an empty call, and the Bluetooth flows, which reach it
// through the callback set in the constructor.
void KVXDeviceServices::addDevicesOfFlow(const std::vector<KVXDevice>& devices,
                                         dizodi::Completion<std::vector<KVXDevice>> completion,
                                         dizodi::detail::RequestCall call) {
  const auto ticket = context_.cache.recordRequestSent(ListKind::devices);
  dizodi::device::requestAddDevices(
      context_.router, context_.cache, devices,
      [&cache = context_.cache, ticket, control = context_.hub.control, resync = resync(),
       completion = std::move(completion)](std::optional<std::vector<KVXDevice>> list, std::optional<KVXError> error) {
        // An empty answer is handled like a failure: the caller gets it as it is, and nothing is
        // cached or announced.
        if (!list || error || list->empty()) {
          if (completion) completion(std::move(list), std::move(error));
          return;
        }
        const dizodi::device::ProductIndex products(cache.productList());
        // Two versions are kept from here on. `completed`, with the product models, goes to the
        // cache and the assistant hook; `list`, as the cloud sent it, goes to the completion and
        // the join messages.
        std::vector<KVXDevice> completed = *list;
        for (auto& d : completed) d.productInfo = products.modelOf(d);
        // The completion already sees the new devices in the cache (those
        // not removed meanwhile); the announcements follow it (a flow may
        // send its own frame first).
        std::vector<KVXDevice> kept;
        for (const auto& d : completed) {
          if (cache.admitRecordAnswer(ticket, d.uuid)) kept.push_back(d);
        }
        // The callback refers to locals of this handler, so it is valid only while the handler
        // runs. It passes `list` without moving it, because the loop below still reads it.
        cache.addDevices(std::move(kept), [&] {
          if (completion) completion(list, std::nullopt);
        });
        // One index serves both vectors because `completed` is a copy in the same order. `kept`
        // may be shorter, so it cannot be used here.
        for (std::size_t i = 0; i < list->size(); ++i) {
          resync(completed[i]);
          publishJoin(cache, *control, (*list)[i]);
        }
      },
      std::move(call));
}

// ---- updating and deleting ----

void KVXDeviceServices::updateDevice(const KVXDevice& device, dizodi::Completion<KVXDevice> completion) {
  const auto serviceCall = life_.call();
  const auto ticket = context_.cache.recordRequestSent(ListKind::devices);
  dizodi::device::requestUpdateDevice(
      context_.router, device,
      [&cache = context_.cache, ticket, device, resync = resync(), completion = std::move(completion)](
          std::optional<KVXDevice> answer, std::optional<KVXError> error) {
        if (!answer || error) {
          if (completion) completion(std::move(answer), std::move(error));
          return;
        }
        // The cache takes the record that was sent (this update's edit is the
        // whole record), not the answer, less the fields the request left
        // out: the cloud kept those.
        dizodi::device::storeUpdatedDevice(
            cache, ticket, device, *answer, [&](KVXDevice& d) { d = device; },
            [&] {
              // The answer may be moved out at this point: storeUpdatedDevice reads its fields
              // before it hands this callback to the cache. The caller gets the cloud's record
              // here, while the overload taking labels reports the cached one.
              if (completion) completion(std::move(answer), std::nullopt);
            });
        resync(device);
      });
}

void KVXDeviceServices::sendDeviceState(const KVXDevice& device, dizodi::Completion<KVXDevice> completion) {
  // The qualified name calls this class's own updateDevice even if a derived class overrides it.
  KVXDeviceServices::updateDevice(device, std::move(completion));
}

void KVXDeviceServices::updateDevice(const std::string& deviceId, const std::optional<std::string>& label,
                                     const std::optional<std::map<std::string, std::string>>& elementLabels,
                                     dizodi::Completion<KVXDevice> completion) {
  const auto serviceCall = life_.call();
  auto cached = context_.cache.deviceWithUuid(deviceId);
  if (!cached) {
    if (completion) {
      completion(std::nullopt, KVXError::custom("The device with the ID you just provided could not be found.",
                                                KVXErrorCode::unknow));
    }
    return;
  }
  // Kept as a function because it is applied twice: to the cached record to make the request, and
  // by storeUpdatedDevice to the record cached when the answer lands. Fields that the request does
  // not carry and that changed in between are thus not overwritten with old values. An absent
  // label or label map changes nothing.
  const dizodi::device::DeviceEdit rename = [label, elementLabels](KVXDevice& d) {
    if (label) d.label = label;
    if (elementLabels) dizodi::device::mergeElementLabels(*elementLabels, d.elementInfos);
  };
  KVXDevice renamed = std::move(*cached);
  rename(renamed);
  const auto ticket = context_.cache.recordRequestSent(ListKind::devices);
  dizodi::device::requestUpdateDevice(
      context_.router, renamed,
      [&cache = context_.cache, ticket, renamed, rename, deviceId, resync = resync(),
       completion = std::move(completion)](std::optional<KVXDevice> answer, std::optional<KVXError> error) {
        // The caller gets the record as cached after the answer.
        auto report = [&] {
          if (!completion) return;
          // A call of a service that went ends with that alone.
          if (dizodi::detail::isServiceGone(error)) return completion(std::nullopt, error);
          // Also used after a failed request, where the cached record goes out together with the
          // error, so a record alone does not mean success. The answer stands in only when the
          // device is no longer cached.
          auto now = cache.deviceWithUuid(deviceId);
          completion(now ? std::move(now) : std::move(answer), error);
        };
        if (!answer || error) return report();
        // `report` is passed on to run after the cache has been written, so the record it reads
        // back already has the new labels.
        dizodi::device::storeUpdatedDevice(cache, ticket, renamed, *answer, rename, report);
        resync(renamed);
      });
}

void KVXDeviceServices::deleteDeviceWith(const std::string& deviceId, dizodi::Completion<KVXDevice> completion) {
  const auto serviceCall = life_.call();
  auto cached = context_.cache.deviceWithUuid(deviceId);
  if (!cached) {
    if (completion)
      completion(std::nullopt, KVXError::custom("Device not found", KVXErrorCode::deviceNotFoundOrDeleted));
    return;
  }
  dizodi::device::requestDeleteDevice(
      context_.router, *cached,
      [&cache = context_.cache, control = context_.hub.control, device = *cached, resync = resync(),
       completion = std::move(completion)](std::optional<KVXDevice> answer, std::optional<KVXError> error) {
        // A failed delete leaves the device in the cache and publishes nothing.
        if (!answer || error) {
          if (completion) completion(std::move(answer), std::move(error));
          return;
        }
        // The hub hears of the removal while the device is still cached (a hub
        // removing itself is its own hub).
        publishRemoval(cache, *control, device);
        cache.removeDevice(device.uuid.value_or(""), [&] {
          if (completion) completion(std::move(answer), std::nullopt);
        });
        // Uses the copy taken when the request was made, since the cache has been told to drop the
        // device by now.
        resync(device);
      });
}

#pragma once
// The names under which the library announces changes of its cached lists.
// A notification carries its name alone: the receiver reads the new state
// from the cache. Names are posted on the default notification centre, after
// the list and the views built from it have changed, outside any lock.
#include <array>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "dizodi/core/enum_table.h"
#include "dizodi/platform/notification_center.h"

enum class KVXNotificationEvent {
  REFRESH_DEVICE_LIST,
  LOCATION_UPDATED,
  CHANGE_SELECTED_LOCATION,
  GROUP_UPDATED,
  HUB_STATUS_UPDATE,         // declared for apps; the library never posts it
  USB_DONGLE_STATUS_UPDATE,  // declared for apps; the library never posts it
  LIST_SCENARIO_UPDATED,
  LIST_SCHEDULES_UPDATED,
  LIST_AUTOMATION_UPDATED,
  GROUP_MEMBER_UPDATED,
  SCHEDULE_SMART_UPDATED,
  LIST_SMART_UPDATED,
  LIST_SMART_CMD_UPDATED,
  LIST_SMART_TRIGGER_UPDATED,
  USER_LINKING_UPDATED,
};

template <>
struct dizodi::EnumTraits<KVXNotificationEvent> {
  using Raw = std::string_view;
  using C = EnumCase<KVXNotificationEvent, Raw>;
  using E = KVXNotificationEvent;
  static constexpr std::array cases{
      C{E::REFRESH_DEVICE_LIST, "kivo.base.refresh.device.list", "REFRESH_DEVICE_LIST"},
      C{E::LOCATION_UPDATED, "kivo.base.updated.location", "LOCATION_UPDATED"},
      C{E::CHANGE_SELECTED_LOCATION, "kivo.base.change.selected.location", "CHANGE_SELECTED_LOCATION"},
      C{E::GROUP_UPDATED, "kivo.base.updated.group", "GROUP_UPDATED"},
      C{E::HUB_STATUS_UPDATE, "kivo.base.updated.hub.status", "HUB_STATUS_UPDATE"},
      C{E::USB_DONGLE_STATUS_UPDATE, "kivo.base.updated.usbdongle.status", "USB_DONGLE_STATUS_UPDATE"},
      C{E::LIST_SCENARIO_UPDATED, "kivo.base.updated.scenarios", "LIST_SCENARIO_UPDATED"},
      C{E::LIST_SCHEDULES_UPDATED, "kivo.base.updated.schedules", "LIST_SCHEDULES_UPDATED"},
      C{E::LIST_AUTOMATION_UPDATED, "kivo.base.updated.automations", "LIST_AUTOMATION_UPDATED"},
      C{E::GROUP_MEMBER_UPDATED, "kivo.base.updated.groupmember", "GROUP_MEMBER_UPDATED"},
      C{E::SCHEDULE_SMART_UPDATED, "kivo.base.updated.schedule.smart", "SCHEDULE_SMART_UPDATED"},
      C{E::LIST_SMART_UPDATED, "kivo.base.updated.smart.list", "LIST_SMART_UPDATED"},
      C{E::LIST_SMART_CMD_UPDATED, "kivo.base.updated.smart.cmd.list", "LIST_SMART_CMD_UPDATED"},
      C{E::LIST_SMART_TRIGGER_UPDATED, "kivo.base.updated.smart.trigger.list", "LIST_SMART_TRIGGER_UPDATED"},
      C{E::USER_LINKING_UPDATED, "kivo.base.updated.linking", "USER_LINKING_UPDATED"},
  };
};

// Registers `handler` on the default centre for every notification named
// `event`, whoever posts it. The registration lasts until the returned token
// is reset or destroyed.
[[nodiscard]] dizodi::platform::ObserverToken addObserverNotification(
    KVXNotificationEvent event, dizodi::platform::NotificationCenter::Handler handler);

// Registers `observer`'s member function `selector` for every notification
// named `event`. The observer is held weakly: once it is released it is never
// called again. The registration lasts until the returned token goes.
template <class T>
[[nodiscard]] dizodi::platform::ObserverToken addObserverNotification(
    KVXNotificationEvent event, const std::shared_ptr<T>& observer,
    void (T::*selector)(const dizodi::platform::Notification&)) {
  std::weak_ptr<T> weak = observer;
  return addObserverNotification(event, [weak = std::move(weak), selector](const dizodi::platform::Notification& n) {
    if (auto strong = weak.lock()) ((*strong).*selector)(n);
  });
}

namespace dizodi::detail {
// Posts `event` by name on the default centre, with no object and no user
// information. Never call it while holding a lock.
void postNotification(KVXNotificationEvent event);
}  // namespace dizodi::detail

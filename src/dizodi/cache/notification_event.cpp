/*
 * Turns an event into its raw string and uses that as the notification name on the default centre,
 * so observers and posters meet on the string, not on the enum value.
 */
#include "dizodi/cache/notification_event.h"

#include <string>

using dizodi::platform::NotificationCenter;
using dizodi::platform::ObserverToken;

ObserverToken addObserverNotification(KVXNotificationEvent event, NotificationCenter::Handler handler) {
  return NotificationCenter::defaultCenter()->addObserver(std::string(dizodi::rawValue(event)), std::move(handler));
}

namespace dizodi::detail {

void postNotification(KVXNotificationEvent event) {
  platform::NotificationCenter::defaultCenter()->post(std::string(rawValue(event)));
}

}  // namespace dizodi::detail

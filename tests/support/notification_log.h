#pragma once
// Records, in order, every notification of the cache posted on the default
// centre while the log lives (by case name, e.g. "LOCATION_UPDATED"), together
// with whatever the test notes itself (a completion running, say).
#include <mutex>
#include <string>
#include <vector>

#include "dizodi/cache/notification_event.h"

namespace dizodi::test {

class NotificationLog {
 public:
  NotificationLog();
  NotificationLog(const NotificationLog&) = delete;
  NotificationLog& operator=(const NotificationLog&) = delete;

  void note(std::string entry);
  std::vector<std::string> entries() const;
  // Returns the entries and starts afresh.
  std::vector<std::string> take();
  // How many times `event` was posted.
  std::size_t count(KVXNotificationEvent event) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
  std::vector<platform::ObserverToken> tokens_;
};

}  // namespace dizodi::test

/*
 * Subscribes one observer to each notification case; every post appends the case's name to the
 * list that note() also fills, so posted events and a test's own marks share one order under one
 * mutex.
 */
#include "support/notification_log.h"

#include <algorithm>

namespace dizodi::test {

NotificationLog::NotificationLog() {
  for (const auto& c : allCases<KVXNotificationEvent>()) {
    tokens_.push_back(addObserverNotification(
        c.value, [this, name = std::string(c.name)](const platform::Notification&) { note(name); }));
  }
}

void NotificationLog::note(std::string entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

std::vector<std::string> NotificationLog::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<std::string> NotificationLog::take() {
  std::lock_guard lock(mutex_);
  // Emptied under the same lock, so an entry noted meanwhile lands in this batch or the next.
  return std::exchange(entries_, {});
}

std::size_t NotificationLog::count(KVXNotificationEvent event) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), std::string(caseName(event))));
}

}  // namespace dizodi::test

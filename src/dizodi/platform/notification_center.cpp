/*
 * Matches posted notifications to observers by exact name. Each observer is one entry shared by
 * the centre's list and its token: resetting the token marks the entry removed and takes it off
 * the list, while a post walks its own copy of the matching entries and checks that mark before
 * each call.
 */
#include "dizodi/platform/notification_center.h"

#include <algorithm>
#include <atomic>

namespace dizodi::platform {

struct ObserverToken::Entry {
  std::string name;
  NotificationCenter::Handler handler;
  std::atomic<bool> removed{false};
};

ObserverToken& ObserverToken::operator=(ObserverToken&& other) noexcept {
  if (this != &other) {
    reset();
    center_ = std::move(other.center_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void ObserverToken::reset() {
  if (!entry_) return;
  // Marked before the list changes, because a post already under way sees only the mark.
  entry_->removed.store(true);
  if (auto c = center_.lock()) c->remove(entry_);
  entry_.reset();
  center_.reset();
}

bool ObserverToken::active() const { return entry_ && !entry_->removed.load(); }

std::shared_ptr<NotificationCenter> NotificationCenter::defaultCenter() {
  // The pointer is never deleted, so the centre outlives statics that use it during exit.
  static auto* center = new std::shared_ptr<NotificationCenter>(std::make_shared<NotificationCenter>());
  return *center;
}

ObserverToken NotificationCenter::addObserver(std::string name, Handler handler) {
  auto entry = std::make_shared<ObserverToken::Entry>();
  entry->name = std::move(name);
  entry->handler = std::move(handler);
  {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
  }
  return ObserverToken(weak_from_this(), std::move(entry));
}

void NotificationCenter::remove(const std::shared_ptr<ObserverToken::Entry>& entry) {
  std::lock_guard lock(mutex_);
  std::erase(entries_, entry);
}

void NotificationCenter::post(const Notification& notification) {
  // Copied so that handlers run unlocked and may add, remove or post; an observer added meanwhile
  // misses this notification.
  std::vector<std::shared_ptr<ObserverToken::Entry>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_) {
      if (e->name == notification.name) targets.push_back(e);
    }
  }
  dizodi::detail::checkNoLibraryLockHeld("a notification");
  for (const auto& e : targets) {
    if (!e->removed.load() && e->handler) e->handler(notification);
  }
}

}  // namespace dizodi::platform

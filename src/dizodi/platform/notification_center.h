#pragma once
// Broadcast notifications by name. Observers are removed through the RAII
// token that adding returns; an observer removed while a notification is being
// delivered (even by another observer of the same post) is not called
// afterwards. Delivery is synchronous, on the posting thread, outside any lock.
#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dizodi/core/library_mutex.h"

namespace dizodi::platform {

struct Notification {
  std::string name;
  std::any object;    // empty: no object
  std::any userInfo;  // empty: no user information
};

class NotificationCenter;

class ObserverToken {
 public:
  ObserverToken() = default;
  ObserverToken(ObserverToken&&) noexcept = default;
  ObserverToken& operator=(ObserverToken&& other) noexcept;
  ObserverToken(const ObserverToken&) = delete;
  ObserverToken& operator=(const ObserverToken&) = delete;
  ~ObserverToken() { reset(); }

  // Removes the observer now; safe to call more than once.
  void reset();
  bool active() const;

 private:
  friend class NotificationCenter;
  struct Entry;
  ObserverToken(std::weak_ptr<NotificationCenter> center, std::shared_ptr<Entry> entry)
      : center_(std::move(center)), entry_(std::move(entry)) {}
  std::weak_ptr<NotificationCenter> center_;
  std::shared_ptr<Entry> entry_;
};

class NotificationCenter : public std::enable_shared_from_this<NotificationCenter> {
 public:
  using Handler = std::function<void(const Notification&)>;

  // The default centre of the process, made on first use.
  static std::shared_ptr<NotificationCenter> defaultCenter();

  [[nodiscard]] ObserverToken addObserver(std::string name, Handler handler);
  void post(const Notification& notification);
  void post(std::string name) { post(Notification{std::move(name), {}, {}}); }

 private:
  friend class ObserverToken;
  void remove(const std::shared_ptr<ObserverToken::Entry>& entry);

  dizodi::detail::LibraryMutex mutex_;
  std::vector<std::shared_ptr<ObserverToken::Entry>> entries_;
};

}  // namespace dizodi::platform

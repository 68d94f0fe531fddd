#pragma once
// An observable value: a value holder with a list of callbacks that are told
// about every change. The MQTT connection keeps one per stream of received
// messages; whoever waits for hub messages registers a callback on a stream.
//
// Each callback belongs to an observer object, held weakly: it identifies the
// registrant (adding again replaces its callback, removing drops it) and is
// never kept alive by the observable. A callback whose observer has been
// released is never called again.
//
// Thread safety: any thread may read or write the value and add or remove
// observers. Handlers run on the thread that wrote the value (or, for
// `initial`, on the thread that registered), outside the observable's lock,
// so they may read the value, write it, and add or remove observers, their own
// included. Each delivery works on a snapshot of the callbacks taken when it
// starts: a callback added during a delivery waits for the next one, and a
// callback removed during a delivery is not called afterwards.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "dizodi/core/library_mutex.h"

// A set of options over a 64-bit raw value. A list of options stands for their
// union: KVXObservableOptions{KVXObservableOptions::old, KVXObservableOptions::new_}.
struct KVXObservableOptions {
  std::int64_t rawValue = 0;

  constexpr KVXObservableOptions() = default;
  constexpr explicit KVXObservableOptions(std::int64_t raw) : rawValue(raw) {}
  constexpr KVXObservableOptions(std::initializer_list<KVXObservableOptions> list) {
    for (auto o : list) rawValue |= o.rawValue;
  }

  // Called once with the current value when the callback is registered.
  static const KVXObservableOptions initial;
  // Called on every change with the value that was replaced.
  static const KVXObservableOptions old;
  // Called on every change with the value that was set (`new` is a C++ keyword).
  static const KVXObservableOptions new_;

  constexpr bool isEmpty() const { return rawValue == 0; }
  constexpr bool contains(KVXObservableOptions o) const { return (rawValue & o.rawValue) == o.rawValue; }
  constexpr bool isSubset(KVXObservableOptions of) const { return (rawValue & ~of.rawValue) == 0; }
  constexpr bool isSuperset(KVXObservableOptions of) const { return of.isSubset(*this); }
  constexpr bool isDisjoint(KVXObservableOptions with) const { return (rawValue & with.rawValue) == 0; }

  constexpr KVXObservableOptions unionWith(KVXObservableOptions o) const {
    return KVXObservableOptions(rawValue | o.rawValue);
  }
  constexpr KVXObservableOptions intersection(KVXObservableOptions o) const {
    return KVXObservableOptions(rawValue & o.rawValue);
  }
  constexpr KVXObservableOptions symmetricDifference(KVXObservableOptions o) const {
    return KVXObservableOptions(rawValue ^ o.rawValue);
  }
  constexpr KVXObservableOptions subtracting(KVXObservableOptions o) const {
    return KVXObservableOptions(rawValue & ~o.rawValue);
  }

  // Adds `o`; true when it was not all there before.
  constexpr bool insert(KVXObservableOptions o) {
    const bool had = contains(o);
    rawValue |= o.rawValue;
    return !had;
  }
  // Removes `o`; returns what of it was there (empty when nothing was).
  constexpr KVXObservableOptions remove(KVXObservableOptions o) {
    const KVXObservableOptions had = intersection(o);
    rawValue &= ~o.rawValue;
    return had;
  }
  // Adds `o`; returns what of it was there before.
  constexpr KVXObservableOptions update(KVXObservableOptions o) {
    const KVXObservableOptions had = intersection(o);
    rawValue |= o.rawValue;
    return had;
  }

  friend constexpr bool operator==(KVXObservableOptions, KVXObservableOptions) = default;
  friend constexpr KVXObservableOptions operator|(KVXObservableOptions a, KVXObservableOptions b) {
    return a.unionWith(b);
  }
  friend constexpr KVXObservableOptions operator&(KVXObservableOptions a, KVXObservableOptions b) {
    return a.intersection(b);
  }
  friend constexpr KVXObservableOptions operator^(KVXObservableOptions a, KVXObservableOptions b) {
    return a.symmetricDifference(b);
  }
  friend constexpr KVXObservableOptions operator-(KVXObservableOptions a, KVXObservableOptions b) {
    return a.subtracting(b);
  }
};

inline constexpr KVXObservableOptions KVXObservableOptions::initial{std::int64_t{1}};
inline constexpr KVXObservableOptions KVXObservableOptions::old{std::int64_t{2}};
inline constexpr KVXObservableOptions KVXObservableOptions::new_{std::int64_t{4}};

template <class T>
class KVXObservable {
 public:
  // Any object, compared by identity; null means "no observer".
  using Observer = std::shared_ptr<const void>;
  // The delivered value and the option under which it is delivered.
  using Closure = std::function<void(const T& value, KVXObservableOptions option)>;

  explicit KVXObservable(T value = T{}) : value_(std::move(value)) {}
  KVXObservable(const KVXObservable&) = delete;
  KVXObservable& operator=(const KVXObservable&) = delete;

  T value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // A change: stores `value`, drops the callbacks whose observer is absent or
  // released, then delivers the previous value under `old` and the new one
  // under `new_`. Setting an equal value again is a change like any other.
  void setValue(T value) {
    T delivered = value;
    T previous = [&] {
      std::lock_guard lock(mutex_);
      std::erase_if(callbacks_, [](const std::shared_ptr<Callback>& c) {
        if (c->hasLiveObserver()) return false;
        c->removed.store(true);
        return true;
      });
      return std::exchange(value_, std::move(value));
    }();
    deliver(previous, KVXObservableOptions::old);
    deliver(delivered, KVXObservableOptions::new_);
  }

  // Registers `closure` for the deliveries named in `options` (each element
  // compared whole: an element combining `old` and `new_` matches neither).
  // Any earlier callback of the same observer is removed first, so an observer
  // has at most one callback. With `initial` among the options the closure is
  // called at once with the current value.
  void addObserver(const Observer& observer, std::vector<KVXObservableOptions> options, Closure closure) {
    auto callback = std::make_shared<Callback>(observer, std::move(options), std::move(closure));
    T current = [&] {
      std::lock_guard lock(mutex_);
      removeLocked(observer);
      callbacks_.push_back(callback);
      return value_;
    }();
    if (callback->takes(KVXObservableOptions::initial)) callback->call(current, KVXObservableOptions::initial);
  }

  // Removes every callback of `observer`; with null, the callbacks that have no
  // observer (never given, or released since).
  void removeObserver(const Observer& observer) {
    std::lock_guard lock(mutex_);
    removeLocked(observer);
  }

  // Number of registered callbacks (released observers included until the next change).
  std::size_t callbackCount() const {
    std::lock_guard lock(mutex_);
    return callbacks_.size();
  }

 private:
  class Callback {
   public:
    Callback(const Observer& observer, std::vector<KVXObservableOptions> options, Closure closure)
        : observer_(observer),
          hadObserver_(observer != nullptr),
          options_(std::move(options)),
          closure_(std::move(closure)) {}

    bool hasLiveObserver() const { return hadObserver_ && !observer_.expired(); }

    // True when this callback does not belong to `observer`: it belongs when
    // its observer is that very object, or when both are absent (a released
    // observer counts as absent).
    bool isOtherObserver(const Observer& observer) const {
      if (!observer) return hasLiveObserver();
      if (!hasLiveObserver()) return true;
      return observer_.owner_before(observer) || observer.owner_before(observer_);
    }

    bool takes(KVXObservableOptions option) const {
      return std::find(options_.begin(), options_.end(), option) != options_.end();
    }

    // Calls the closure unless the callback was removed or its observer
    // released; the observer is kept alive for the duration of the call.
    void call(const T& value, KVXObservableOptions option) const {
      if (removed.load()) return;
      Observer keep = observer_.lock();
      if (hadObserver_ && !keep) return;
      dizodi::detail::checkNoLibraryLockHeld("an observer");
      if (closure_) closure_(value, option);
    }

    std::atomic<bool> removed{false};

   private:
    std::weak_ptr<const void> observer_;
    bool hadObserver_;
    std::vector<KVXObservableOptions> options_;
    Closure closure_;
  };

  void removeLocked(const Observer& observer) {
    std::erase_if(callbacks_, [&](const std::shared_ptr<Callback>& c) {
      if (c->isOtherObserver(observer)) return false;
      c->removed.store(true);
      return true;
    });
  }

  void deliver(const T& value, KVXObservableOptions option) {
    std::vector<std::shared_ptr<Callback>> selected;
    {
      std::lock_guard lock(mutex_);
      for (const auto& c : callbacks_) {
        if (c->takes(option)) selected.push_back(c);
      }
    }
    for (const auto& c : selected) c->call(value, option);
  }

  mutable dizodi::detail::LibraryMutex mutex_;
  T value_;
  std::vector<std::shared_ptr<Callback>> callbacks_;
};

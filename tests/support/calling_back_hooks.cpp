/*
 * Wraps the library queue, the DNS-SD browser and a key-value store so that a call into them
 * passes through called() before it does its work. install() keeps the queue it finds, hands it to
 * the wrapper and puts the wrapper in its place; the destructor puts that queue back and clears
 * the browser and the store. The wrappers hold a plain reference to the CallingBackHooks object,
 * so it must outlive them.
 */
#include "support/calling_back_hooks.h"

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "dizodi/core/library_mutex.h"

namespace dizodi::test {

class CallingBackHooks::Store final : public platform::KeyValueStore {
 public:
  explicit Store(CallingBackHooks& hooks) : hooks_(hooks) {}
  std::optional<std::string> string(std::string_view key) override {
    hooks_.called("the app's key-value store");
    // Locked only after called(): the call back may use this store again on the same thread, and
    // std::mutex is not recursive.
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    return it == values_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  bool setString(std::string_view key, std::optional<std::string> value) override {
    hooks_.called("the app's key-value store");
    std::lock_guard lock(mutex_);
    // An absent value removes the key, while an empty text is stored and read back as present.
    if (value) {
      values_.insert_or_assign(std::string(key), std::move(*value));
    } else {
      values_.erase(std::string(key));
    }
    return true;
  }

 private:
  CallingBackHooks& hooks_;
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> values_;
};

class CallingBackHooks::Queue final : public platform::Scheduler {
 public:
  Queue(CallingBackHooks& hooks, std::shared_ptr<platform::Scheduler> inner)
      : hooks_(hooks), inner_(std::move(inner)) {}
  void post(Task task) override {
    hooks_.called("the app's library queue");
    inner_->post(std::move(task));
  }
  platform::TimerHandle postAfter(Clock::duration delay, Task task) override {
    hooks_.called("the app's library queue");
    return inner_->postAfter(delay, std::move(task));
  }
  Clock::time_point now() const override {
    hooks_.called("the app's library queue");
    return inner_->now();
  }
  bool isCurrent() const override {
    hooks_.called("the app's library queue");
    return inner_->isCurrent();
  }

 private:
  CallingBackHooks& hooks_;
  std::shared_ptr<platform::Scheduler> inner_;
};

class CallingBackHooks::Browser final : public platform::DnssdBrowser {
 public:
  Browser(CallingBackHooks& hooks, std::shared_ptr<InProcessDnssdBrowser> inner)
      : hooks_(hooks), inner_(std::move(inner)) {}
  BrowseResult browse(const std::string& type, const std::string& domain, ResultsHandler onResults) override {
    hooks_.called("the app's DNS-SD browser");
    // The handler captures the hooks themselves, not this Browser. Deliveries are counted too: one
    // browse with two deliveries makes three calls.
    return inner_->browse(type, domain, [&hooks = hooks_, onResults = std::move(onResults)](auto services) {
      hooks.called("the app's DNS-SD browser");
      onResults(std::move(services));
    });
  }

 private:
  CallingBackHooks& hooks_;
  std::shared_ptr<InProcessDnssdBrowser> inner_;
};

CallingBackHooks::CallingBackHooks() = default;

CallingBackHooks::~CallingBackHooks() {
  // Without install() previousQueue_ is null and must not replace the library's queue.
  if (!installed_) return;
  platform::setLibraryQueue(previousQueue_);
  platform::setDnssdBrowser(nullptr);
  if (storeInstalled_) platform::setKeyValueStore(nullptr);
}

void CallingBackHooks::install(bool store) {
  previousQueue_ = platform::libraryQueue();
  queue_ = std::make_shared<Queue>(*this, previousQueue_);
  platform::setLibraryQueue(queue_);
  platform::setDnssdBrowser(std::make_shared<Browser>(*this, browser_));
  installed_ = true;
  if (store) installStore();
}

void CallingBackHooks::installStore() {
  platform::setKeyValueStore(std::make_shared<Store>(*this));
  storeInstalled_ = true;
}

void CallingBackHooks::drainQueue() {
  std::promise<void> ran;
  // Goes through the wrapper, so draining itself adds one to calls(). It needs install() first, as
  // queue_ is null until then.
  queue_->post([&ran] { ran.set_value(); });
  ran.get_future().wait();
}

void CallingBackHooks::called(const char* hook) {
  dizodi::detail::checkNoLibraryLockHeld(hook);
  ++calls_;
  if (onCall) onCall(hook);
}

}  // namespace dizodi::test

#pragma once
// An app's own key-value store, library queue and DNS-SD browser whose every
// method calls back into the library before it does its work, as an app's
// hook may. Each call first checks that the library holds none of its locks
// (in the builds that count them: the process stops otherwise, naming the
// hook) and is counted.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "dizodi/platform/dnssd/dnssd_browser.h"
#include "dizodi/platform/key_value_store.h"
#include "dizodi/platform/scheduler.h"

#include "support/in_process_dnssd.h"

namespace dizodi::test {

// The hooks refer to this object: it outlives every library thread that may
// call them (a process that ends with the library at work keeps it to the end).
class CallingBackHooks {
 public:
  // What each hook does after its check, with the hook's name: a call back
  // into the library. Set before install().
  std::function<void(const char* hook)> onCall;

  CallingBackHooks();
  ~CallingBackHooks();  // puts back the store, queue and browser it replaced
  CallingBackHooks(const CallingBackHooks&) = delete;
  CallingBackHooks& operator=(const CallingBackHooks&) = delete;

  // Installs the queue (wrapping the library queue in place) and the browser
  // (an in-process one the test announces services on); the store too unless
  // `store` is false (the library's default store stays).
  void install(bool store = true);
  // Installs the store alone (after install(false)).
  void installStore();

  // The hooks' calls so far.
  std::uint64_t calls() const { return calls_; }
  // Returns once the tasks posted to the queue before it have run.
  void drainQueue();
  InProcessDnssdBrowser& browser() { return *browser_; }

  // The check, the count and the call back, for a hook of the test's own.
  void called(const char* hook);

 private:
  class Store;
  class Queue;
  class Browser;
  std::atomic<std::uint64_t> calls_{0};
  std::shared_ptr<platform::Scheduler> previousQueue_;
  std::shared_ptr<platform::Scheduler> queue_;
  std::shared_ptr<InProcessDnssdBrowser> browser_ = std::make_shared<InProcessDnssdBrowser>();
  bool storeInstalled_ = false;
  bool installed_ = false;
};

}  // namespace dizodi::test

#include "dizodi/platform/queue/internal/asio_scheduler.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "dizodi/platform/log.h"

namespace dizodi::platform {

namespace {
// A timer bound to the io_context's own executor, which can tell whether it runs on this thread.
using Timer =
    asio::basic_waitable_timer<Scheduler::Clock, asio::wait_traits<Scheduler::Clock>, asio::io_context::executor_type>;
}  // namespace

AsioScheduler::AsioScheduler() : work_(asio::make_work_guard(io_)) {
  thread_ = std::thread([this] {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        // A task must not take the queue down with it, whatever it throws.
        logLine(std::string("DIZodi: a task on the library queue threw: ") + e.what());
      } catch (...) {
        logLine("DIZodi: a task on the library queue threw something other than an exception");
      }
    }
  });
}

AsioScheduler::~AsioScheduler() { shutdown(); }

void AsioScheduler::shutdown() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void AsioScheduler::post(Task task) { asio::post(io_, std::move(task)); }

TimerHandle AsioScheduler::postAfter(Clock::duration delay, Task task) {
  auto state = std::make_shared<detail::TimerState>();
  auto timer = std::make_shared<Timer>(io_.get_executor(), delay);
  timer->async_wait([timer, run = guarded(state, std::move(task))](const std::error_code& ec) {
    if (!ec) run();
  });
  // A cancel stops the timer on the queue's thread, which ends the wait with
  // an error and drops the task with it, long before the deadline.
  setRelease(*state, [weak = std::weak_ptr<Timer>(timer)] {
    auto t = weak.lock();
    if (!t) return;
    auto executor = t->get_executor();
    if (executor.running_in_this_thread()) {
      t->cancel();
    } else {
      asio::post(executor, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    }
  });
  return TimerHandle(std::move(state));
}

bool AsioScheduler::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

}  // namespace dizodi::platform

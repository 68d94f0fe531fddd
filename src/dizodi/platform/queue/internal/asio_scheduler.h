#pragma once
// The default library queue: an Asio io_context run by one thread it owns.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <thread>

#include "dizodi/platform/scheduler.h"

namespace dizodi::platform {

class AsioScheduler final : public Scheduler {
 public:
  AsioScheduler();
  ~AsioScheduler() override;
  AsioScheduler(const AsioScheduler&) = delete;
  AsioScheduler& operator=(const AsioScheduler&) = delete;

  void post(Task task) override;
  TimerHandle postAfter(Clock::duration delay, Task task) override;
  Clock::time_point now() const override { return Clock::now(); }
  bool isCurrent() const override;

  // The io_context, for the seams that run their sockets on the library queue.
  asio::io_context& context() { return io_; }

  // Stops running tasks and joins the thread (idempotent); tasks posted later
  // are kept but never run. Used at process exit for the default queue.
  void shutdown();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace dizodi::platform

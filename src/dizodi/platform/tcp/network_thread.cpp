#include "dizodi/platform/tcp/network_thread.h"

#include <asio/executor_work_guard.hpp>
#include <thread>

namespace dizodi::platform::detail {
namespace {

struct NetworkThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
};

}  // namespace

asio::io_context& networkContext() {
  // Never destroyed: sockets may be closed from static destructors elsewhere.
  static auto* t = new NetworkThread();
  return t->io;
}

}  // namespace dizodi::platform::detail

#include "dizodi/platform/tcp/internal/network_thread.h"

#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "dizodi/platform/tls/openssl_init.h"

namespace dizodi::platform::detail {
namespace {

struct NetworkThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
};

NetworkThread* networkThread = nullptr;

void stopAtExit() {
  networkThread->io.stop();
  if (networkThread->thread.joinable()) networkThread->thread.join();
}

}  // namespace

asio::io_context& networkContext() {
  static NetworkThread* t = [] {
    // The error categories handlers use must outlive the thread: make them
    // before registering the exit hook, so they are destroyed after it ran.
    (void)asio::system_category();
    (void)asio::error::get_misc_category();
    (void)asio::error::get_netdb_category();
    (void)asio::error::get_addrinfo_category();
    networkThread = new NetworkThread();    // never released; stopped at exit
    dizodi::platform::initialiseOpenSsl();  // its clean-up then runs after this hook
    std::atexit(stopAtExit);
    return networkThread;
  }();
  return t->io;
}

}  // namespace dizodi::platform::detail

#pragma once
// The network thread of the TCP and DNS-SD defaults: one Asio io_context run
// by a thread of its own, made on first use and kept for the process. Its
// handlers only move bytes; everything they learn is posted to the library
// queue.
#include <asio/io_context.hpp>

namespace dizodi::platform::detail {

asio::io_context& networkContext();

}  // namespace dizodi::platform::detail

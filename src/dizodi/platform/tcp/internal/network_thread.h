#pragma once
// The network thread of the TCP and DNS-SD defaults: one Asio io_context run
// by a thread of its own, made on first use and kept for the process. Its
// handlers only move bytes; everything they learn is posted to the library
// queue.
#include <asio/io_context.hpp>
#include <system_error>

namespace dizodi::platform::detail {

asio::io_context& networkContext();

// What the owner of network-thread work holds: the work keeps it weakly, and
// what it learns reaches the library queue only while the token lives.
struct OwnerToken {};

// For tests: the next `count` accepts of the Asio listeners fail with `error`
// (as when the process is out of file descriptors), the peers staying in the
// backlog. The real thing cannot be had under the sanitizers, which need
// descriptors of their own to report.
void simulateAcceptErrors(std::error_code error, int count);

}  // namespace dizodi::platform::detail

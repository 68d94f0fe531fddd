#pragma once
// Plain sockets to a loopback listener from a source address the test picks:
// every address of 127.0.0.0/8 is this host's, so limits kept per peer
// address are tried from as many peers as a test needs.
#include <cstdint>

namespace dizodi::test {

// A socket bound to `source` (such as "127.0.0.2") and connected to `port`
// on 127.0.0.1, or -1. A connection the listener's full backlog holds back
// is given up after a second.
int connectFrom(const char* source, std::uint16_t port);

// A non-blocking socket bound to `source` whose connection to `port` on
// 127.0.0.1 is under way (or made), or -1.
int startConnect(const char* source, std::uint16_t port);

}  // namespace dizodi::test

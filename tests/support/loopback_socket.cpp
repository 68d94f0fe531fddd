#include "support/loopback_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace dizodi::test {
namespace {

// A socket bound to `source` whose connection to `port` on 127.0.0.1 has
// begun (a blocking one: is made), or -1.
int connectedFrom(const char* source, std::uint16_t port, bool blocking) {
  const int fd = ::socket(AF_INET, blocking ? SOCK_STREAM : SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (blocking) {
    const timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  sockaddr_in from{};
  from.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A blocking connect that runs out of time says EINPROGRESS too.
  if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && (blocking || errno != EINPROGRESS))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int connectFrom(const char* source, std::uint16_t port) { return connectedFrom(source, port, true); }

int startConnect(const char* source, std::uint16_t port) { return connectedFrom(source, port, false); }

}  // namespace dizodi::test

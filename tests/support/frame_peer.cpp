/*
 * Runs a loopback server on the library queue and drives it from a detached thread that sends one
 * fixed frame, waits for a three-byte answer and repeats. The caller blocks twice, first for the
 * port and then for the first answer, so the library queue has to run on another thread.
 */
#include "support/frame_peer.h"

#include <arpa/inet.h>
#include <cstdint>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "dizodi/platform/scheduler.h"
#include "dizodi/hub/local_network_helper.h"

namespace dizodi::test {

void startFramePeer() {
  // Held through a raw pointer that is never deleted, so no static destructor ends the helper at
  // exit.
  static auto* helper = new std::shared_ptr<KVXLocalNetworkHelper>();
  std::promise<std::uint16_t> port;
  dizodi::platform::libraryQueue()->post([&] {
    *helper = KVXLocalNetworkHelper::make(0, "127.0.0.1");
    (*helper)->startServer();
    port.set_value((*helper)->server()->listeningPort().value_or(0));
  });
  const std::uint16_t listening = port.get_future().get();
  ASSERT_NE(listening, 0);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(listening);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  std::promise<void> answered;
  auto firstAnswer = answered.get_future();
  // The thread owns the promise: if it returns before an answer, destroying the promise makes the
  // future ready and the wait below ends.
  std::thread([fd, answered = std::move(answered)]() mutable {
    const unsigned char frame[] = {0x00, 0x01, 0x07};
    unsigned char answer[3];
    for (bool first = true;; first = false) {
      if (::send(fd, frame, sizeof frame, MSG_NOSIGNAL) != sizeof frame) return;
      if (::recv(fd, answer, sizeof answer, MSG_WAITALL) != sizeof answer) return;
      if (first) answered.set_value();
    }
  }).detach();
  firstAnswer.wait();
}

}  // namespace dizodi::test

// A process whose main returns while the library is busy: a task on the
// library queue logging, a peer on the home network sending frames, a task
// decoding records. Nothing the library's threads touch is destroyed before
// they stop, so the process ends cleanly (AddressSanitizer, in the sanitizer
// build, stops it otherwise).
#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dizodi/core/json.h"
#include "dizodi/platform/log.h"
#include "dizodi/platform/scheduler.h"
#include "dizodi/records/device/device.h"
#include "dizodi/hub/local_network_helper.h"

#include "support/self_child.h"

namespace {

constexpr const char* kBusyVariable = "DIZODI_EXIT_WHILE_BUSY";

std::atomic<std::uint64_t> linesSeen{0};
std::atomic<std::uint64_t> decoded{0};

// Waits until `count` moved (the library queue's thread at work).
void waitForWork(const std::atomic<std::uint64_t>& count) {
  const auto before = count.load();
  while (count.load() == before) std::this_thread::yield();
}

// A task that runs again and again on the library queue until the process ends.
void again(std::function<void()> work) {
  dizodi::platform::libraryQueue()->post([work = std::move(work)]() mutable {
    work();
    again(std::move(work));
  });
}

// Returns once the library queue has logged through the app's handler.
void logOnTheQueue() {
  again([] { dizodi::logLine("DIZodi: busy"); });
  waitForWork(linesSeen);
}

// Returns once a peer's frames have been answered; the peer goes on sending.
void peerSendsFrames() {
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

// Returns once the library queue has decoded a record.
void decodeOnTheQueue() {
  again([] {
    (void)dizodi::json::tryDecodeText<KVXDevice>(R"({"devId":"d1","name":"lamp","online":true})");
    ++decoded;
  });
  waitForWork(decoded);
}

TEST(ExitWhileBusy, MainReturnsWhileTheLibraryIsBusy) {
  if (const char* busy = std::getenv(kBusyVariable)) {
    // The quickstart's order: the library first, then the app's handler.
    (void)dizodi::platform::libraryQueue();
    dizodi::setLogHandler([](std::string_view) { ++linesSeen; });
    const std::string what = busy;
    if (what == "logging") logOnTheQueue();
    if (what == "frames") peerSendsFrames();
    if (what == "decoding") decodeOnTheQueue();
    return;  // main returns with the library at work
  }
  for (const char* what : {"logging", "frames", "decoding"}) {
    SCOPED_TRACE(what);
    const int status = dizodi::test::runSelfInChild("ExitWhileBusy.MainReturnsWhileTheLibraryIsBusy",
                                                    std::string(kBusyVariable) + "=" + what);
    ASSERT_NE(status, -1);
    ASSERT_TRUE(WIFEXITED(status)) << "the child's report is above";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's report is above";
  }
}

}  // namespace

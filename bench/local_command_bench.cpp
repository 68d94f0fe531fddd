// A command over the home network, on loopback against the simulated hub:
//   LibraryCommand: the local network helper sends one frame to the hub's
//     service, found through the in-process DNS-SD browser, and its
//     completion runs on the library queue; the caller waits for it (the
//     hops onto the library queue and back are part of the cost).
//   BareCommand: the same connect, write, read of the answer and close on
//     blocking sockets, to the same hub.
//   KeptConnection: a write and a read on one connection kept open, against
//     an answerer thread of the same shape (for reference).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "dizodi/platform/log.h"
#include "dizodi/platform/scheduler.h"
#include "dizodi/hub/local_network_helper.h"

#include "support/heap_counter.h"
#include "support/in_process_dnssd.h"
#include "support/min_time.h"
#include "support/simulated_hub.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace dizodi;

const Bytes kFrame{0x09, 0x0F, 0x40, 0x00, 0x00, 0x25, 0x12, 0x12, 0x34, 0x03, 0x04, 0x0a, 0x0b,
                   0x0c, 0x0d, 0x41, 0x04, 0x00, 0x05, 0x00, 0x01, 0x80, 0x03, 0x00, 0x01, 0x01};
constexpr const char* kHub = "hub0000000001";

// A loopback socket connected to `port`, Nagle off as the library's.
int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Writes the frame and reads until two bytes or the end of the stream.
bool writeAndRead(int fd) {
  if (::write(fd, kFrame.data(), kFrame.size()) != static_cast<ssize_t>(kFrame.size())) return false;
  std::uint8_t reply[64];
  std::size_t got = 0;
  while (got < 2) {
    const ssize_t n = ::read(fd, reply + got, sizeof reply - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got >= 2 && reply[0] == 0x00 && reply[1] == 0x01;
}

struct Env {
  test::ScopedInProcessDnssd dnssd;
  test::SimulatedHub hub{test::SimulatedHub::Identity{"", "", "", kHub}};
  std::shared_ptr<KVXLocalNetworkHelper> helper;
  std::uint16_t hubPort = 0;

  Env() {
    setLogHandler([](std::string_view) {});
    hub.serveLocalNetwork(*dnssd, "L1");
    hubPort = dnssd->services().front().port;
    helper = KVXLocalNetworkHelper::make(0, std::string("127.0.0.1"));
  }
};

// Never destroyed: the library queue may still hold its callbacks at exit.
Env& env() {
  static Env* e = new Env();
  return *e;
}

void BM_LibraryCommand(benchmark::State& state) {
  Env& e = env();
  std::mutex mutex;
  std::condition_variable cv;
  int answered = 0;
  bool allOk = true;
  auto send = [&] {
    platform::libraryQueue()->post([&] {
      e.helper->send(kFrame, {kHub}, "L1", [&](bool ok) {
        {
          std::lock_guard lock(mutex);
          ++answered;
          allOk = allOk && ok;
        }
        cv.notify_one();
      });
    });
  };
  int sent = 0;
  for (auto _ : state) {
    send();
    ++sent;
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return answered == sent; });
  }
  if (!allOk) state.SkipWithError("a command was not answered");
}

void BM_BareCommand(benchmark::State& state) {
  Env& e = env();
  for (auto _ : state) {
    const int fd = connectTo(e.hubPort);
    const bool ok = fd >= 0 && writeAndRead(fd);
    if (fd >= 0) ::close(fd);
    if (!ok) state.SkipWithError("a command was not answered");
  }
}

void BM_KeptConnection(benchmark::State& state) {
  // An answerer of one connection: 00 01 for each frame it reads.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
  std::thread answerer([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    std::uint8_t buffer[256];
    const std::uint8_t ok[2] = {0x00, 0x01};
    while (::read(fd, buffer, sizeof buffer) > 0) {
      if (::write(fd, ok, sizeof ok) != 2) break;
    }
    ::close(fd);
  });
  const int fd = connectTo(ntohs(at.sin_port));
  for (auto _ : state) {
    if (fd < 0 || !writeAndRead(fd)) state.SkipWithError("no answer");
  }
  if (fd >= 0) ::close(fd);
  answerer.join();
  ::close(listener);
}

BENCHMARK(BM_LibraryCommand)->UseRealTime()->MeasureProcessCPUTime()->MinTime(dizodi::bench::minTime(1.0));
BENCHMARK(BM_BareCommand)->UseRealTime()->MeasureProcessCPUTime()->MinTime(dizodi::bench::minTime(1.0));
BENCHMARK(BM_KeptConnection)->UseRealTime()->MeasureProcessCPUTime()->MinTime(dizodi::bench::minTime(1.0));

}  // namespace

int main(int argc, char** argv) { return dizodi::bench::runBenchmarksUncounted(argc, argv); }

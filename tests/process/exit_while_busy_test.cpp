// A process whose main returns while the library is busy: a task on the
// library queue logging, a peer on the home network sending frames, a task
// decoding records. Nothing the library's threads touch is destroyed before
// they stop, so the process ends cleanly (AddressSanitizer, in the sanitizer
// build, stops it otherwise).
#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dizodi/core/json.h"
#include "dizodi/platform/log.h"
#include "dizodi/platform/scheduler.h"
#include "dizodi/records/device/device.h"

#include "support/frame_peer.h"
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
    if (what == "frames") dizodi::test::startFramePeer();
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

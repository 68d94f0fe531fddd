// The sandbox on its own: starts the loopback cloud, the broker and the
// simulated hub, says where the cloud is, and runs until Ctrl-C (or SIGTERM),
// then stops everything. An app under development can be pointed at it, and
// the switches below make it fail the ways an app must handle.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "sandbox/sandbox.h"

namespace {

constexpr const char* kUsage =
    "usage: sandbox [--cloud-down] [--slow[=SECONDS]] [--expired-token] [--refuse-commands]\n"
    "  --cloud-down       nothing listens at the cloud's address: every request fails to connect\n"
    "  --slow[=SECONDS]   every answer of the cloud comes SECONDS late (5 when not given)\n"
    "  --expired-token    the access token a sign-in gives has expired: the library must refresh it\n"
    "  --refuse-commands  every change asked of the cloud is refused; the hub carries out no command\n";

// The faults the command line asks for; what is wrong with it when it holds
// something else.
std::optional<std::string> parse(int argc, char** argv, dizodi::sandbox::Faults& faults) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--cloud-down") {
      faults.cloudDown = true;
    } else if (arg == "--slow" || arg.starts_with("--slow=")) {
      const char* value = arg == "--slow" ? "5" : argv[i] + 7;
      char* end = nullptr;
      const double seconds = std::strtod(value, &end);
      if (end == value || *end != '\0' || !(seconds >= 0 && seconds <= 3600)) {
        return "--slow takes a number of seconds from 0 to 3600, not " + std::string(arg);
      }
      faults.answerDelay = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    } else if (arg == "--expired-token") {
      faults.expiredToken = true;
    } else if (arg == "--refuse-commands") {
      faults.refuseCommands = true;
    } else {
      return "unknown switch " + std::string(arg);
    }
  }
  return std::nullopt;
}

// A line the sandbox says about a fault it showed, as it happens.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  dizodi::sandbox::Faults faults;
  if (auto wrong = parse(argc, argv, faults)) {
    std::fprintf(stderr, "sandbox: %s\n", wrong->c_str());
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Signals wait for sigwait below; the sandbox's threads inherit the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  {
    dizodi::sandbox::Sandbox sandbox(faults, say);
    if (!sandbox.ready()) {
      std::printf("The sandbox did not come up: %s\n", sandbox.failure().c_str());
      return 1;
    }
    std::printf("Sandbox cloud: %s (every host of the host settings)\n", sandbox.cloudURL().c_str());
    std::printf("Demo account: %s, password %s, app key %s, app secret %s\n", sandbox.account().email.c_str(),
                sandbox.account().password.c_str(), sandbox.account().appKey.c_str(),
                sandbox.account().appSecret.c_str());
    std::printf("Press Ctrl-C to stop\n");
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop, &received);
  }
  std::printf("Sandbox stopped\n");
  return 0;
}

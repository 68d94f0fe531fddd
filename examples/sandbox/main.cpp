// The sandbox on its own: starts the loopback cloud, the broker and the
// simulated hub, says where the cloud is, and runs until Ctrl-C (or SIGTERM),
// then stops everything. An app under development can be pointed at it.
#include <csignal>
#include <cstdio>

#include "sandbox/sandbox.h"

int main() {
  // Signals wait for sigwait below; the sandbox's threads inherit the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  {
    dizodi::sandbox::Sandbox sandbox;
    if (!sandbox.ready()) {
      std::printf("The sandbox did not come up (cloud, broker or hub)\n");
      return 1;
    }
    std::printf("Sandbox cloud: %s (every host of the host settings)\n", sandbox.cloudURL().c_str());
    std::printf("Demo account: %s (its password, app key and secret are in examples/sandbox/sandbox.h)\n",
                sandbox.account().email.c_str());
    std::printf("Press Ctrl-C to stop\n");
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop, &received);
  }
  std::printf("Sandbox stopped\n");
  return 0;
}

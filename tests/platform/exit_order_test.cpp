// At exit the library's threads stop before OpenSSL cleans up, so what
// OpenSSL keeps per thread is freed (LeakSanitizer, in the sanitizer build,
// fails the process otherwise).
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "dizodi/platform/scheduler.h"

extern char** environ;

namespace {

constexpr const char* kChildVariable = "DIZODI_EXIT_ORDER_CHILD";

// In the child: OpenSSL is first used on the library queue's own thread.
void useOpenSslOnTheLibraryQueue() {
  auto queue = dizodi::platform::libraryQueue();
  std::promise<void> done;
  queue->post([&] {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_free(context);
    unsigned char bytes[8];
    RAND_bytes(bytes, sizeof bytes);
    ERR_clear_error();
    done.set_value();
  });
  done.get_future().wait();
}

TEST(ExitOrderTest, OpenSslStateOfTheLibraryQueueThreadIsFreedAtExit) {
  if (std::getenv(kChildVariable)) {
    useOpenSslOnTheLibraryQueue();
    return;  // the process exits next; the leak check runs then
  }
  std::string filter = "--gtest_filter=ExitOrderTest.OpenSslStateOfTheLibraryQueueThreadIsFreedAtExit";
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), filter.data(), nullptr};
  // This process's environment and the child's mark (other threads may read
  // the environment, so it is not changed).
  std::string mark = std::string(kChildVariable) + "=1";
  std::vector<char*> env{mark.data()};
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's leak report is above";
}

}  // namespace

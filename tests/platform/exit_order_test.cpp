// At exit the library's threads stop before OpenSSL cleans up, so what
// OpenSSL keeps per thread is freed (LeakSanitizer, in the sanitizer build,
// fails the process otherwise).
#include <cstdlib>
#include <future>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <string>
#include <sys/wait.h>

#include "dizodi/platform/scheduler.h"

#include "support/self_child.h"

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
  const int status = dizodi::test::runSelfInChild("ExitOrderTest.OpenSslStateOfTheLibraryQueueThreadIsFreedAtExit",
                                                  std::string(kChildVariable) + "=1");
  ASSERT_TRUE(status != -1 && WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's leak report is above";
}

}  // namespace

// What a URL's transfers are counted under: its host and port as written.
#include "dizodi/platform/http/internal/transfer_queue.h"

#include <gtest/gtest.h>

namespace {

using dizodi::platform::detail::hostKey;

TEST(TransferQueueHostKey, TheAuthorityWithoutItsUserInformation) {
  struct Case {
    const char* url;
    const char* key;
  } cases[] = {
      {"http://127.0.0.1:8080/a/b?x=1", "127.0.0.1:8080"},
      {"https://user:pw@host.example:443/p", "host.example:443"},
      {"https://a@b@host/p", "host"},  // the user information ends at the last "@"
      {"https://host/p@x", "host"},    // an "@" past the authority is the path's
      {"https://host?q=@", "host"},
      {"https://host#f", "host"},
      {"https://host", "host"},
      {"https://", ""},
      {"no-scheme/@x", "no-scheme/@x"},  // without a scheme, the whole text
  };
  for (const auto& c : cases) EXPECT_EQ(hostKey(c.url), c.key) << c.url;
}

}  // namespace

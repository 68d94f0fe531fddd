// What a URL's transfers are counted under: its host and port as written.
#include "dizodi/platform/http/internal/transfer_queue.h"

#include <gtest/gtest.h>

namespace {

using dizodi::platform::detail::hostKey;
using dizodi::platform::detail::kMaxHostConnections;
using dizodi::platform::detail::TransferQueue;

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

// The queue remembers the host of the URL before; a URL that only starts
// like it is still counted under its own.
TEST(TransferQueueHostKey, AURLThatStartsLikeTheLastOneIsCountedUnderItsOwnHost) {
  TransferQueue queue;
  for (std::size_t i = 0; i < kMaxHostConnections; ++i) ASSERT_NE(queue.admit("https://host/a"), nullptr);
  struct Case {
    const char* url;
    bool admitted;
  } cases[] = {
      {"https://host:8443/a", true},  {"https://host/b", false}, {"https://host@other/a", true},
      {"https://host?q", false},      {"https://hostx/a", true}, {"https://host", false},
      {"https://user@host/c", false}, {"https://host#f", false}, {"https://host.example/a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(queue.admit(c.url) != nullptr, c.admitted) << c.url;
}

}  // namespace

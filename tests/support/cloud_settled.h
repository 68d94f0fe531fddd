#pragma once
// Lets the requests sent so far reach a loopback cloud before a test checks
// that nothing (or nothing more) went there. A check made right after the
// library queue ran would look too early: a request travels on the HTTP
// client's thread and is recorded on the cloud's, and the check passes
// whether or not it was sent.
//
//   service->call(..., out.completion());
//   ASSERT_TRUE(runUntilCalled(out));
//   ASSERT_TRUE(cloudSettled(*queue, cloud));
//   EXPECT_EQ(cloud.requestCount(), 0u);
#include <gtest/gtest.h>

#include "support/loopback_cloud.h"
#include "support/manual_scheduler.h"

namespace dizodi::test {

// Runs what is ready on `queue` (a request waiting there is handed to the
// HTTP client first), then sends a marker GET to `cloud` through the
// process's HTTP client, the one the REST router sends through, and pumps
// `queue` until it is answered; then a second one the same way. The client
// starts a host's requests in the order it was given them, but on separate
// connections the cloud's threads may record a request after a later one:
// the second round trip, begun once the first marker's answer is in, gives
// every request started before the first marker that time. A request to
// `cloud` handed to the client before this call has then been recorded,
// unless a thread of the cloud stalled for longer than a round trip: a check
// that nothing was sent fails (nearly always) when something was, and never
// when nothing was. The cloud keeps markers out of its recorded requests.
::testing::AssertionResult cloudSettled(ManualScheduler& queue, const LoopbackCloud& cloud);

}  // namespace dizodi::test

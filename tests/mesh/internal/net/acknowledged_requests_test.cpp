// Acknowledged access messages on the manual clock: resent every 4.2 s until
// the status arrives, failed after 40 s.
#include "dizodi/mesh/internal/net/acknowledged_requests.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

#include "support/manual_scheduler.h"

namespace dizodi::mesh::net {
namespace {

using namespace std::chrono_literals;

TEST(AcknowledgedRequests, ResentEveryIntervalUntilStatusOrTimeout) {
  auto queue = std::make_shared<dizodi::test::ManualScheduler>();
  AcknowledgedRequests requests(queue, TransportTiming{});
  int sends = 0;
  std::vector<std::optional<AccessMessage>> answers;
  requests.expect(
      0x1201, 0x8003, [&] { ++sends; }, [&](std::optional<AccessMessage> m) { answers.push_back(m); });
  EXPECT_EQ(sends, 1);
  queue->advance(4199ms);
  EXPECT_EQ(sends, 1);
  queue->advance(1ms);
  EXPECT_EQ(sends, 2);
  queue->advance(40s - 4200ms - 1ms);
  EXPECT_EQ(sends, 10);  // at 0, 4.2, 8.4 ... 37.8 s
  EXPECT_TRUE(answers.empty());
  queue->advance(1ms);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0]);
  EXPECT_EQ(queue->pendingTimers(), 0u);

  // A status from another node or with another opcode is not the answer.
  answers.clear();
  requests.expect(
      0x1201, 0x8003, [] {}, [&](std::optional<AccessMessage> m) { answers.push_back(m); });
  AccessMessage status;
  status.src = 0x1202;
  status.opcode = 0x8003;
  EXPECT_FALSE(requests.offer(status));
  status.src = 0x1201;
  status.opcode = 0x8004;
  EXPECT_FALSE(requests.offer(status));
  status.opcode = 0x8003;
  EXPECT_TRUE(requests.offer(status));
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0]);
  EXPECT_EQ(answers[0]->src, 0x1201);
  EXPECT_EQ(queue->pendingTimers(), 0u);
  EXPECT_FALSE(requests.offer(status));
}

}  // namespace
}  // namespace dizodi::mesh::net

/*
 * Sends two marker requests to the loopback cloud, the second only once the first is answered,
 * pumping the queue meanwhile. The first failure ends the run and names the marker's path.
 */
#include "support/cloud_settled.h"

#include <atomic>
#include <memory>
#include <string>

#include "dizodi/platform/http/http_client.h"

namespace dizodi::test {
namespace {

// One marker there and back.
::testing::AssertionResult markerAnswered(ManualScheduler& queue, const LoopbackCloud& cloud) {
  // Numbered across the whole process, so a path is not reused and sawMarker() cannot match a
  // marker from an earlier call.
  static std::atomic<int> markers = 0;
  platform::HttpRequest marker;
  marker.url = cloud.baseURL() + std::string(LoopbackCloud::kMarkerPrefix) + std::to_string(++markers);
  const std::string path = marker.url.substr(cloud.baseURL().size());
  // Shared with the completion, which may run after a give-up here.
  struct Answer {
    bool arrived = false;
    bool ok = false;
  };
  auto answer = std::make_shared<Answer>();
  platform::httpClient()->send(std::move(marker), [answer](platform::HttpResult result) {
    answer->arrived = true;
    answer->ok = result.ok() && result->statusCode == 200;
  });
  if (!queue.runUntil([&] { return answer->arrived; })) {
    return ::testing::AssertionFailure() << "the marker " << path << " got no answer";
  }
  // A 200 alone is not enough: the cloud must itself have seen this marker's path.
  if (!answer->ok || !cloud.sawMarker(path)) {
    return ::testing::AssertionFailure() << "the marker " << path << " did not reach the cloud";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult cloudSettled(ManualScheduler& queue, const LoopbackCloud& cloud) {
  queue.runReady();
  if (auto first = markerAnswered(queue, cloud); !first) return first;
  return markerAnswered(queue, cloud);
}

}  // namespace dizodi::test

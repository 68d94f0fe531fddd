/*
 * Keeps the waiting requests in a list, each with a resend timer and a time-out timer on the
 * scheduler. Timer callbacks carry the request's id and look it up again, so one that runs after
 * its request has gone does nothing. They also capture `this`, which is why the destructor cancels
 * them through clear.
 */
#include "dizodi/mesh/internal/net/acknowledged_requests.h"

#include <algorithm>

namespace dizodi::mesh::net {

AcknowledgedRequests::AcknowledgedRequests(std::shared_ptr<platform::Scheduler> queue, TransportTiming timing)
    : queue_(std::move(queue)), timing_(timing) {}

AcknowledgedRequests::~AcknowledgedRequests() { clear(); }

std::uint64_t AcknowledgedRequests::expect(std::uint16_t node, std::uint32_t statusOpcode, std::function<void()> send,
                                           Completion completion) {
  const std::uint64_t id = nextId_++;
  // Queued before the first send, so an answer that arrives while `send` runs already finds its
  // request.
  requests_.push_back(Request{id, node, statusOpcode, std::move(send), std::move(completion), {}, {}});
  requests_.back().timeoutTimer = queue_->postAfter(timing_.acknowledgmentMessageTimeout, [this, id] {
    const auto it = std::find_if(requests_.begin(), requests_.end(), [id](const Request& r) { return r.id == id; });
    if (it != requests_.end()) end(it, std::nullopt);
  });
  armResend(id);
  // A copy: sending may end this request.
  const auto sendNow = requests_.back().send;
  if (sendNow) sendNow();
  return id;
}

void AcknowledgedRequests::cancel(std::uint64_t id) {
  const auto it = std::find_if(requests_.begin(), requests_.end(), [id](const Request& r) { return r.id == id; });
  if (it == requests_.end()) return;
  it->resendTimer.cancel();
  it->timeoutTimer.cancel();
  requests_.erase(it);
}

void AcknowledgedRequests::armResend(std::uint64_t id) {
  const auto it = std::find_if(requests_.begin(), requests_.end(), [id](const Request& r) { return r.id == id; });
  if (it == requests_.end()) return;
  it->resendTimer = queue_->postAfter(timing_.acknowledgmentMessageInterval, [this, id] {
    const auto found = std::find_if(requests_.begin(), requests_.end(), [id](const Request& r) { return r.id == id; });
    if (found == requests_.end()) return;
    // Armed before sending: if the send ends the request, end also cancels this new timer.
    armResend(id);
    const auto sendAgain = found->send;
    if (sendAgain) sendAgain();
  });
}

bool AcknowledgedRequests::offer(const AccessMessage& message) {
  // New requests join at the back, so the first match is the oldest one; one message answers one
  // request.
  const auto it = std::find_if(requests_.begin(), requests_.end(), [&](const Request& r) {
    return r.node == message.src && r.statusOpcode == message.opcode;
  });
  if (it == requests_.end()) return false;
  end(it, message);
  return true;
}

void AcknowledgedRequests::end(std::list<Request>::iterator it, std::optional<AccessMessage> status) {
  it->resendTimer.cancel();
  it->timeoutTimer.cancel();
  // The completion is moved out and the request erased before the call, so the completion may add,
  // cancel or clear requests without touching a dead iterator.
  auto completion = std::move(it->completion);
  requests_.erase(it);
  if (completion) completion(std::move(status));
}

void AcknowledgedRequests::clear() {
  for (auto& r : requests_) {
    r.resendTimer.cancel();
    r.timeoutTimer.cancel();
  }
  requests_.clear();
}

}  // namespace dizodi::mesh::net

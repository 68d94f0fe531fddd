#pragma once
// Acknowledged access messages: the request is sent again every
// acknowledgement-message interval until the node's status arrives, and the
// request fails when the acknowledgement-message time-out passes without one.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>

#include "dizodi/platform/scheduler.h"
#include "dizodi/mesh/internal/net/access.h"
#include "dizodi/mesh/internal/net/transport.h"

namespace dizodi::mesh::net {

class AcknowledgedRequests {
 public:
  // The status, or nothing when the time-out passed.
  using Completion = std::function<void(std::optional<AccessMessage>)>;

  AcknowledgedRequests(std::shared_ptr<platform::Scheduler> queue, TransportTiming timing);
  ~AcknowledgedRequests();
  AcknowledgedRequests(const AcknowledgedRequests&) = delete;
  AcknowledgedRequests& operator=(const AcknowledgedRequests&) = delete;

  // Calls `send` now and at every interval until `node` answers with
  // `statusOpcode`; requests waiting for the same answer are served in order.
  // The request's id.
  std::uint64_t expect(std::uint16_t node, std::uint32_t statusOpcode, std::function<void()> send,
                       Completion completion);
  // Offers a received message; true when it answered a waiting request.
  bool offer(const AccessMessage& message);
  // Drops the request `id`, if it still waits, without calling its completion.
  void cancel(std::uint64_t id);
  // Drops every waiting request without calling its completion.
  void clear();
  // The timing of the intervals and time-outs armed from now on.
  void setTiming(const TransportTiming& timing) { timing_ = timing; }
  std::size_t waiting() const { return requests_.size(); }

 private:
  struct Request {
    std::uint64_t id = 0;
    std::uint16_t node = 0;
    std::uint32_t statusOpcode = 0;
    std::function<void()> send;
    Completion completion;
    platform::TimerHandle resendTimer;
    platform::TimerHandle timeoutTimer;
  };
  void armResend(std::uint64_t id);
  void end(std::list<Request>::iterator it, std::optional<AccessMessage> status);

  std::shared_ptr<platform::Scheduler> queue_;
  TransportTiming timing_;
  std::list<Request> requests_;
  std::uint64_t nextId_ = 1;
};

}  // namespace dizodi::mesh::net

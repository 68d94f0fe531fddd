#pragma once
// A service's own liveness: what every call of a service carries, so that
// the app's release of the service ends each of them at once.
//
// A service owns one ServiceLife, made with it and destroyed with it. Its
// calls carry a ServiceMark of it: each REST request and hub exchange a call
// starts (RequestCall, HubRequest), and each request or exchange started from
// inside their answers (a chain carries the service of the call that began
// it). When the service goes, every hook registered on its life runs once,
// at once, inside the release: the router and the hub exchange end what
// they hold of the service there, each completion once with "The library
// instance of this service is gone" from a task posted to the library
// queue, and what comes afterwards (a late answer, a hub's reply, a timer)
// changes nothing and touches nothing of the freed service.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace dizodi {
struct ServiceContext;
}  // namespace dizodi

namespace dizodi::detail {

// The state a life shares with its marks.
struct ServiceLifeState;

// The lives of the services a call belongs to, as the call carries them:
// the service whose public call began it, and each service whose call it
// was made from (a chain, or one service calling another for its call). It
// is gone once any of them has gone. Taken and asked on any thread.
class ServiceMark {
 public:
  bool gone() const;
  // Runs `hook` once, at once, when one of the services goes, if its owner
  // still holds it then (once for each that goes). False when one has
  // already gone (the hook may never run).
  bool whenGone(const std::weak_ptr<const std::function<void()>>& hook) const;
  // The services of the ServiceCalls held on this thread, innermost first,
  // up to one that belongs to no service; none when there are none.
  static std::optional<ServiceMark> ofThisThread();

 private:
  friend class ServiceLife;
  explicit ServiceMark(std::vector<std::shared_ptr<ServiceLifeState>> states) : states_(std::move(states)) {}
  std::vector<std::shared_ptr<ServiceLifeState>> states_;
};

// While held on a thread, the requests and hub exchanges started there
// belong to `mark`'s services, and to those of the ServiceCalls held around
// it; an empty mark: to none (those around it left out too). Hold it on the
// thread that starts them, for their start only.
class ServiceCall {
 public:
  explicit ServiceCall(std::optional<ServiceMark> mark);
  ~ServiceCall();
  ServiceCall(const ServiceCall&) = delete;
  ServiceCall& operator=(const ServiceCall&) = delete;

 private:
  friend class ServiceMark;
  const std::optional<ServiceMark> mark_;
  ServiceCall* outer_;
};

// `task`, to run later or on another thread (a task posted to the library
// queue), as a step of the calls held on this thread: the requests and hub
// exchanges it starts belong to their services.
std::function<void()> stepOfThisCall(std::function<void()> task);

class ServiceLife {
 public:
  ServiceLife();
  // A life whose marks `context` carries from now on (ServiceContext::service):
  // declare it after the service's context.
  explicit ServiceLife(dizodi::ServiceContext& context);
  // The service goes: every hook runs, once, here.
  ~ServiceLife();
  ServiceLife(const ServiceLife&) = delete;
  ServiceLife& operator=(const ServiceLife&) = delete;

  ServiceMark mark() const { return ServiceMark({state_}); }
  // The services a call of this service started now belongs to: this one,
  // and those of the ServiceCalls held on this thread (the calls it is made
  // from).
  ServiceMark callMark() const;
  // What a public call of the service holds while it starts its steps.
  [[nodiscard]] ServiceCall call() const { return ServiceCall(mark()); }

 private:
  const std::shared_ptr<ServiceLifeState> state_;
};

}  // namespace dizodi::detail

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "dizodi/core/error.h"
#include "dizodi/core/service_life.h"

namespace dizodi::detail {

// What a call ends with when the library instance of its service went while
// the call was under way (the app replaced the service, or dropped the facade).
inline KVXError serviceGone() {
  return KVXError::custom("The library instance of this service is gone", KVXErrorCode::unknow);
}

// Whether `error` is that of a call whose service went.
inline bool isServiceGone(const std::optional<KVXError>& error) {
  return error && error->description() == serviceGone().description();
}

// The service that makes a call's next step (a hub step after a cloud
// answer): none once it went, or once one of the services the call carries
// (`call`: those whose calls it was made from) went.
template <class Service>
std::shared_ptr<Service> serviceForStep(const std::weak_ptr<Service>& service, const ServiceMark& call) {
  if (call.gone()) return nullptr;
  return service.lock();
}

// Ends a call whose service is gone, once.
template <class T>
void endGone(dizodi::Completion<T>& completion) {
  if (completion) std::exchange(completion, nullptr)(std::nullopt, serviceGone());
}

// The completion of a call whose flow may outlast what the release ends
// (a step that reports nothing, an answer the cache still takes): held by
// the lives of `service`, it gets "The library instance of this service is
// gone" once, from a task posted to `queue`, when one of them goes while the
// call waits; whatever the flow reports afterwards reaches nothing. Until
// then it forwards the call's own end, once. Make it on the library queue.
template <class Queue, class EndGone, class... Args>
std::function<void(Args...)> heldByServiceWith(const std::optional<ServiceMark>& service, std::shared_ptr<Queue> queue,
                                               std::function<void(Args...)> completion, EndGone endGone) {
  if (!completion || !service) return completion;
  struct Held {
    std::function<void(Args...)> completion;
    std::shared_ptr<const std::function<void()>> watch;
  };
  auto held = std::make_shared<Held>();
  held->completion = std::move(completion);
  auto end = [queue, endGone](const std::shared_ptr<Held>& h) {
    queue->post([h, endGone] {
      if (h->completion) endGone(h->completion);
    });
  };
  held->watch = std::make_shared<const std::function<void()>>([weak = std::weak_ptr<Held>(held), end] {
    if (auto h = weak.lock()) end(h);
  });
  if (!service->whenGone(held->watch)) end(held);
  return [held](Args... args) {
    held->watch.reset();
    if (auto c = std::exchange(held->completion, nullptr)) c(std::forward<Args>(args)...);
  };
}

template <class Queue, class T>
dizodi::Completion<T> heldByService(const std::optional<ServiceMark>& service, std::shared_ptr<Queue> queue,
                                    dizodi::Completion<T> completion) {
  return heldByServiceWith(service, std::move(queue), std::move(completion),
                           [](dizodi::Completion<T>& c) { endGone(c); });
}

template <class Queue>
dizodi::ErrorCompletion heldByService(const std::optional<ServiceMark>& service, std::shared_ptr<Queue> queue,
                                      dizodi::ErrorCompletion completion) {
  return heldByServiceWith(service, std::move(queue), std::move(completion), [](dizodi::ErrorCompletion& c) {
    if (c) std::exchange(c, nullptr)(serviceGone());
  });
}

}  // namespace dizodi::detail

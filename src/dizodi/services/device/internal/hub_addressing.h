#pragma once
// How the device service addresses a device's hub and recognises a device in
// what hubs report.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dizodi/core/error.h"
#include "dizodi/core/result.h"
#include "dizodi/records/device/device.h"

namespace dizodi::device {

// The number in decimal, empty when absent.
std::string decimalOr(const std::optional<std::int64_t>& n);

// Whether a report naming (`uuid`, `eid`) is about `device`: the uuids agree
// ignoring letter case (two absent ones agree), or else the eids are equal
// (two absent ones are equal). Reports carry no hub id, so devices of two
// hubs that share an eid both match.
bool matchesDevice(const std::optional<std::string>& uuid, const std::optional<std::int64_t>& eid,
                   const KVXDevice& device);

// A status collection's state: its answers go to the app while its observer
// (when one was given) lives and its time-out has not come yet.
struct StatusCollection {
  bool hadObserver = false;
  std::weak_ptr<const void> observer;
  bool ended = false;

  explicit StatusCollection(const std::shared_ptr<const void>& owner)
      : hadObserver(owner != nullptr), observer(owner) {}
  bool listening() const { return !ended && (!hadObserver || !observer.expired()); }
};

// The completion of an exchange whose reply rule stores its answer in
// `answer`: `completion` gets that answer, or the exchange's error.
template <class T, class Answer>
std::function<void(detail::Result<void>)> answerOrError(std::shared_ptr<Answer> answer,
                                                        dizodi::Completion<T> completion) {
  return [answer = std::move(answer), completion = std::move(completion)](detail::Result<void> result) {
    if (!completion) return;
    if (!result.ok()) return completion(std::nullopt, std::move(result).error());
    completion(std::move(*answer), std::nullopt);
  };
}

}  // namespace dizodi::device

#pragma once
// The one shape of an internal outcome: a value or an error.
//
// Seams, decode steps and hub exchanges inside the library return a
// Result<T> (a T or a KVXError; Result<void> is success or a KVXError). A
// transport or builder whose own error type is specified keeps it as the
// second parameter (Result<HttpResponse, HttpError>). The public completion
// shape is made at the service edge with complete() or completing() below.
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "dizodi/core/error.h"

namespace dizodi::detail {

template <class T, class E = KVXError>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, E>, "a Result's value and error types must differ");

 public:
  Result(const T& value) : state_(std::in_place_index<0>, value) {}
  Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return state_.index() == 0; }

  // The value; only when ok().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; only when !ok().
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}

  bool ok() const noexcept { return !error_; }

  // The error; only when !ok().
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

// Success, or `error` when there is one: for a step that still reports an
// optional error (a reply rule's verdict, an exchange ended early).
inline Result<void> resultOf(std::optional<KVXError> error) {
  if (error) return std::move(*error);
  return {};
}

// ---- the service edge ----

// The error of `result`, or nothing on success: for a public completion of
// another shape (a flag and an error, or an error beside no value).
inline std::optional<KVXError> errorOf(Result<void> result) {
  if (result.ok()) return std::nullopt;
  return std::move(result).error();
}

// Hands `result` to a public completion, when there is one: the value and no
// error, or no value and the error.
template <class T>
void complete(const dizodi::Completion<T>& completion, std::type_identity_t<Result<T>> result) {
  if (!completion) return;
  if (result.ok()) return completion(std::move(result).value(), std::nullopt);
  completion(std::nullopt, std::move(result).error());
}

inline void complete(const dizodi::ErrorCompletion& completion, Result<void> result) {
  if (!completion) return;
  if (result.ok()) return completion(std::nullopt);
  completion(std::move(result).error());
}

// The one completion that carries a value and an error together: the product
// list's merged list beside the failure of its second fetch. Every other
// service completes with complete().
template <class T>
void completeWithListAndError(const dizodi::Completion<T>& completion, std::optional<T> value,
                              std::optional<KVXError> error) {
  if (completion) completion(std::move(value), std::move(error));
}

// A callable of results that ends in `completion` (which may be empty).
template <class T>
std::function<void(Result<T>)> completing(dizodi::Completion<T> completion) {
  return [completion = std::move(completion)](Result<T> result) { complete(completion, std::move(result)); };
}

inline std::function<void(Result<void>)> completing(dizodi::ErrorCompletion completion) {
  return [completion = std::move(completion)](Result<void> result) { complete(completion, std::move(result)); };
}

// A completion that passes on its first call only, whichever of the paths
// holding a copy ends first.
template <class T>
dizodi::Completion<T> once(dizodi::Completion<T> completion) {
  auto held = std::make_shared<dizodi::Completion<T>>(std::move(completion));
  return [held](std::optional<T> value, std::optional<KVXError> error) {
    if (auto c = std::exchange(*held, nullptr)) c(std::move(value), std::move(error));
  };
}

}  // namespace dizodi::detail

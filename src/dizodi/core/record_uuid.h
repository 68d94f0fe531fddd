#pragma once
// The uuid of a record, held by value or shared.
#include <memory>
#include <optional>
#include <string>

namespace dizodi::detail {

template <class T>
const std::optional<std::string>* recordUuid(const T& record) {
  return &record.uuid;
}
template <class T>
const std::optional<std::string>* recordUuid(const std::shared_ptr<T>& record) {
  return record ? &record->uuid : nullptr;
}

}  // namespace dizodi::detail

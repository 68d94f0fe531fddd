#pragma once
// Building MQTT topics from data. A topic level taken from data (endpoint,
// partner id, user id, installation id, location or device id) must not hold
// "/", "+", "#" or NUL: it would change which topic is published to or turn a
// subscription into a wildcard. Such a topic is refused; empty levels stay
// allowed.
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dizodi::detail {

bool topicLevelAllowed(std::string_view level);

// The levels joined with "/"; nothing (and one log line) when a level is refused.
std::optional<std::string> joinTopic(std::span<const std::string_view> levels);
inline std::optional<std::string> joinTopic(std::initializer_list<std::string_view> levels) {
  return joinTopic(std::span<const std::string_view>(levels.begin(), levels.size()));
}
// `head`, then `tail`, joined and refused the same way.
std::optional<std::string> joinTopic(std::initializer_list<std::string_view> head, std::span<const std::string> tail);

}  // namespace dizodi::detail

/*
 * Checks each level as it joins them into a topic, so one refused level discards the whole topic.
 */
#include "dizodi/hub/internal/mqtt_topics.h"

#include <vector>

#include "dizodi/platform/log.h"

namespace dizodi::detail {

bool topicLevelAllowed(std::string_view level) {
  // The explicit length 4 keeps the NUL in the searched set; without it the view would stop at
  // "#".
  return level.find_first_of(std::string_view("/+#\0", 4)) == std::string_view::npos;
}

std::optional<std::string> joinTopic(std::span<const std::string_view> levels) {
  std::string topic;
  bool first = true;
  for (auto level : levels) {
    if (!topicLevelAllowed(level)) {
      logLine("DIZodi: MQTT: refused a topic whose level holds \"/\", \"+\", \"#\" or NUL");
      return std::nullopt;
    }
    // A flag, not topic.empty(), so an empty first level keeps its slash: {"", "a"} gives "/a".
    if (!first) topic += '/';
    topic += level;
    first = false;
  }
  return topic;
}

std::optional<std::string> joinTopic(std::initializer_list<std::string_view> head, std::span<const std::string> tail) {
  std::vector<std::string_view> levels(head);
  levels.insert(levels.end(), tail.begin(), tail.end());
  return joinTopic(levels);
}

}  // namespace dizodi::detail

#pragma once
// Firmware version texts: a version's revision, the order of two versions and
// the latest version in the cloud's answer.
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace dizodi::device {

// The last "."-separated part of a version (the whole text without "."; empty
// when it ends with ".").
std::string revisionOf(std::string_view version);

// Orders two versions: runs of digits by their numeric value (leading zeros
// do not count, so 1.02 equals 1.2; runs of any length), every other
// character by its byte value; a text that is a prefix of the other is lower.
std::strong_ordering compareVersions(std::string_view a, std::string_view b);

// The latest version in the cloud's answer "a/b/c/<version>[/...]": its fourth
// "/"-separated part (empty parts count); none with three parts or fewer.
std::optional<std::string> latestVersionIn(std::string_view answer);

}  // namespace dizodi::device

#pragma once
// What a camera's address goes through before it names a host.
#include <string>
#include <string_view>

namespace dizodi::detail {

// The address with every "http://" and "https://" in it removed.
std::string withoutHttpSchemes(std::string_view address);

}  // namespace dizodi::detail

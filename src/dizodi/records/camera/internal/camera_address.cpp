#include "dizodi/records/camera/internal/camera_address.h"

namespace dizodi::detail {

namespace {

std::string removeAll(std::string text, std::string_view what) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
  return text;
}

}  // namespace

std::string withoutHttpSchemes(std::string_view address) {
  return removeAll(removeAll(std::string(address), "http://"), "https://");
}

}  // namespace dizodi::detail

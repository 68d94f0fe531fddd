#include "dizodi/records/camera/camera_info.h"

#include <array>
#include <pugixml.hpp>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dizodi/core/json.h"
#include "dizodi/records/camera/internal/camera_address.h"

using dizodi::json::Json;
using dizodi::json::OrderedJson;

namespace {

using TextField = std::optional<std::string> KVXCameraInfo::*;

struct XmlField {
  std::string_view element;
  TextField field;
};

// The elements of the device-information answer that fill a field.
constexpr std::array kXmlFields{
    XmlField{"deviceName", &KVXCameraInfo::deviceName},
    XmlField{"model", &KVXCameraInfo::model},
    XmlField{"deviceID", &KVXCameraInfo::deviceID},
    XmlField{"deviceDescription", &KVXCameraInfo::deviceDescription},
    XmlField{"deviceLocation", &KVXCameraInfo::deviceLocation},
    XmlField{"systemContact", &KVXCameraInfo::systemContact},
    XmlField{"serialNumber", &KVXCameraInfo::serialNumber},
    XmlField{"macAddress", &KVXCameraInfo::macAddress},
    XmlField{"firmwareVersion", &KVXCameraInfo::firmwareVersion},
    XmlField{"firmwareReleasedDate", &KVXCameraInfo::firmwareReleasedDate},
    XmlField{"encoderVersion", &KVXCameraInfo::encoderVersion},
    XmlField{"encoderReleasedDate", &KVXCameraInfo::encoderReleasedDate},
    XmlField{"bootVersion", &KVXCameraInfo::bootVersion},
    XmlField{"bootReleasedDate", &KVXCameraInfo::bootReleasedDate},
    XmlField{"hardwareVersion", &KVXCameraInfo::hardwareVersion},
    XmlField{"deviceType", &KVXCameraInfo::deviceType},
    XmlField{"telecontrolID", &KVXCameraInfo::telecontrolID},
    XmlField{"firmwareVersionInfo", &KVXCameraInfo::firmwareVersionInfo},
};

// When a parse stops at an error, the elements on the document's last path
// (the root, its last child, that child's last child...) may still be open:
// their end tags were never read. Walking that path from the deepest element
// up, an element counts as ended only when its end tag stands in the text
// before the error; once one is open, everything above it is open too.
std::vector<pugi::xml_node> openElementsAtError(const pugi::xml_document& doc, std::string_view text,
                                                std::ptrdiff_t errorOffset) {
  std::vector<pugi::xml_node> path;
  for (pugi::xml_node n = doc.last_child(); n; n = n.last_child()) {
    if (n.type() == pugi::node_element) path.push_back(n);
  }
  std::vector<pugi::xml_node> open;
  std::size_t end = std::min<std::size_t>(text.size(), errorOffset < 0 ? 0 : errorOffset);
  std::size_t from = 0;
  bool rest_open = false;
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (!rest_open) {
      std::ptrdiff_t start = it->offset_debug();
      if (start >= 0 && static_cast<std::size_t>(start) > from) from = static_cast<std::size_t>(start);
      std::string tag = std::string("</") + it->name();
      std::size_t at = text.substr(0, end).find(tag, from);
      if (at != std::string_view::npos) {
        from = at + tag.size();
        continue;
      }
      rest_open = true;
    }
    open.push_back(*it);
  }
  return open;
}

// How deep elements may nest in the device-information answer (it needs two
// levels); a deeper document is refused as a whole.
constexpr std::size_t kMaxDepth = 64;

bool nestsTooDeep(const pugi::xml_document& doc) {
  // Depth-first without recursion, one step per node.
  std::vector<std::pair<pugi::xml_node, std::size_t>> stack;
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) stack.emplace_back(n, 1);
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (node.type() != pugi::node_element) continue;
    if (depth > kMaxDepth) return true;
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) stack.emplace_back(c, depth + 1);
  }
  return false;
}

}  // namespace

KVXCameraInfo::KVXCameraInfo(std::string_view data) {
  pugi::xml_document doc;
  // Whitespace-only text is character data too (indentation reaches the
  // fields); CDATA sections and comments are not collected.
  const unsigned flags = pugi::parse_default | pugi::parse_ws_pcdata;
  pugi::xml_parse_result result = doc.load_buffer(data.data(), data.size(), flags);
  if (nestsTooDeep(doc)) return;
  // The elements left open by a broken document, looked up in constant time.
  std::unordered_set<const void*> open;
  if (!result) {
    for (const auto& n : openElementsAtError(doc, data, result.offset)) open.insert(n.internal_object());
  }
  auto isOpen = [&](const pugi::xml_node& n) { return open.contains(n.internal_object()); };

  // Depth-first over the tree without recursion (documents may nest deeply):
  // text is collected in document order and each element's end comes after
  // its children.
  struct Frame {
    pugi::xml_node node;
    bool childrenDone;
  };
  // A document has one root element; anything after it is not XML.
  std::vector<Frame> stack;
  if (pugi::xml_node root = doc.first_child(); root) {
    while (root && root.type() != pugi::node_element) root = root.next_sibling();
    if (root) stack.push_back({root, false});
  }
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    switch (f.node.type()) {
      case pugi::node_pcdata:
        if (f.node.parent().type() == pugi::node_element) parserFoundCharacters(f.node.value());
        break;
      case pugi::node_element:
        if (f.childrenDone) {
          if (!isOpen(f.node)) parserDidEndElement(f.node.name());
        } else {
          stack.push_back({f.node, true});
          for (pugi::xml_node c = f.node.last_child(); c; c = c.previous_sibling()) stack.push_back({c, false});
        }
        break;
      default:
        break;
    }
  }
}

void KVXCameraInfo::parserFoundCharacters(std::string_view text) {
  for (char c : text)
    if (c != '\n') foundCharacters.push_back(c);
}

void KVXCameraInfo::parserDidEndElement(std::string_view name) {
  for (const auto& f : kXmlFields) {
    if (f.element == name) {
      this->*(f.field) = foundCharacters;
      break;
    }
  }
  foundCharacters.clear();
}

std::string KVXCameraInfo::debugDescription() const {
  std::string out = "KVXCameraInfo{";
  auto add = [&](std::string_view name, std::string_view value) {
    if (out.back() != '{') out += ", ";
    out.append(name).append("=").append(value);
  };
  for (const auto& f : kXmlFields) {
    if (const auto& v = this->*(f.field)) add(f.element, *v);
  }
  if (deviceLabel) add("deviceLabel", *deviceLabel);
  if (port) add("port", std::to_string(*port));
  // Secrets, or text that may carry them, are never shown.
  if (pwd) add("pwd", "<set>");
  if (url) add("url", "<set>");
  if (usrId) add("usrId", "<set>");
  if (linkingInfo) add("linkingInfo", "<set>");
  return out + "}";
}

const dizodi::json::FieldTable<KVXCameraInfo>& KVXCameraInfo::jsonFields() {
  using X = KVXCameraInfo;
  using dizodi::json::field;
  static const auto& table =
      *new dizodi::json::FieldTable<X>("KVXCameraInfo", {
                                                            field<&X::model>("model").lenient(),
                                                            field<&X::port>("port").lenient(),
                                                            field<&X::pwd>("pwd").lenient(),
                                                            field<&X::url>("url").lenient(),
                                                            field<&X::usrId>("usrId").lenient(),
                                                            field<&X::deviceType>("deviceType").lenient(),
                                                            field<&X::linkingInfo>("linkingInfo").lenient(),
                                                        });
  return table;
}

KVXCameraInfo KVXCameraInfo::fromJson(const Json& j) { return dizodi::json::readFields(j, jsonFields()); }

OrderedJson KVXCameraInfo::toJson() const { return dizodi::json::writeFields(*this, jsonFields()); }

namespace dizodi::detail {

namespace {

// Characters that stand for themselves in a URL's user name or password:
// the unreserved characters and the sub-delimiters.
bool isUserInfoChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

void appendUserInfo(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (isUserInfoChar(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

bool isPlainHost(std::string_view host) {
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7F) return false;  // white space and control characters
    if (c == '/' || c == '@' || c == '?' || c == '#') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> cameraStreamUrl(KVXCameraManufacturer manufacturer, std::string_view url, std::int64_t port,
                                           std::string_view username, std::string_view password) {
  switch (manufacturer) {
    case KVXCameraManufacturer::HIKVision:
      break;
  }
  std::string host = withoutHttpSchemes(url);
  if (!isPlainHost(host)) return std::nullopt;
  std::string out = "rtsp://";
  appendUserInfo(out, username);
  out += ':';
  appendUserInfo(out, password);
  out += '@';
  out += host;
  out += ':';
  out += std::to_string(port);
  out += "/Streaming/Channels/101";
  return out;
}

}  // namespace dizodi::detail

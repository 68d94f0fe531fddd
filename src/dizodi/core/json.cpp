#include "dizodi/core/json.h"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace dizodi::json {

DecodeError::DecodeError(std::string path, std::string reason)
    : std::runtime_error(path.empty() ? reason : path + ": " + reason),
      path_(std::move(path)),
      reason_(std::move(reason)) {}

DecodeError DecodeError::under(std::string_view key) const {
  std::string p(key);
  if (!path_.empty()) {
    if (path_.front() != '[') p += '.';
    p += path_;
  }
  return DecodeError(std::move(p), reason_);
}

DecodeError DecodeError::at(std::size_t index) const {
  std::string p = "[" + std::to_string(index) + "]";
  if (!path_.empty()) {
    if (path_.front() != '[') p += '.';
    p += path_;
  }
  return DecodeError(std::move(p), reason_);
}

void fail(std::string reason) { throw DecodeError({}, std::move(reason)); }

void requireObject(const Json& j) {
  if (!j.is_object()) fail("expected an object");
}

const Json* find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) fail("expected an object");
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

namespace {

// What the parser reports about text it cannot read, at byte `byte`.
DecodeError syntaxError(std::size_t byte) { return DecodeError("byte " + std::to_string(byte), "not valid JSON"); }

// Builds the tree of one value from parser events, as Json::parse does.
class TreeBuilder {
 public:
  bool building() const { return !open_.empty(); }

  void value(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else {
      place(std::move(v));
    }
  }
  void open(Json::value_t type) {
    if (open_.empty()) {
      root_ = Json(type);
      open_.push_back(&root_);
    } else {
      open_.push_back(place(Json(type)));
    }
  }
  void key(std::string& name) { slot_ = &(*open_.back())[std::move(name)]; }
  void close() { open_.pop_back(); }
  // The finished value; the builder starts over.
  Json take() { return std::exchange(root_, Json()); }

 private:
  Json* place(Json v) {
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  Json root_;
  std::vector<Json*> open_;
  Json* slot_ = nullptr;
};

// Parser events for a top-level list: each element's tree is built and handed
// on alone. After the first failure nothing more is built; the parser goes on
// only to find syntax errors, which take precedence.
class ListReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit ListReader(const std::function<void(const Json&)>& element) : element_(element) {}

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool v) { return scalar(Json(v)); }
  bool number_integer(number_integer_t v) { return scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return scalar(Json(v)); }
  bool string(string_t& v) { return scalar(Json(std::move(v))); }
  bool binary(binary_t& v) { return scalar(Json(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) {
    if (depth_ == 0) {
      depth_ = 1;  // the list itself
      return true;
    }
    return open(Json::value_t::array);
  }
  bool key(string_t& name) {
    if (building()) tree_.key(name);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() {
    if (depth_ == 1) {
      depth_ = 0;
      return true;
    }
    return close();
  }

  // A syntax error at its byte; anything else the parser refuses (a number
  // too large for a double) without a position, as parse() reports them.
  template <class Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception&) {
    if constexpr (std::is_same_v<Exception, Json::parse_error>) {
      syntax_ = syntaxError(position);
    } else {
      syntax_ = DecodeError({}, "not valid JSON");
    }
    return false;
  }

  // The outcome once the parser is done.
  void finish() const {
    if (syntax_) throw *syntax_;
    if (failure_) throw *failure_;
  }

 private:
  // Elements are built while no failure has been seen.
  bool building() const { return !failure_ && depth_ >= 2; }

  bool scalar(Json v) {
    if (depth_ == 0) {
      notAList();
    } else if (depth_ == 1) {
      if (!failure_) deliver(std::move(v));
    } else if (building()) {
      tree_.value(std::move(v));
    }
    return true;
  }

  bool open(Json::value_t type) {
    if (depth_ == 0) notAList();
    ++depth_;
    if (building()) tree_.open(type);
    return true;
  }

  bool close() {
    const bool built = building();
    --depth_;
    if (built) {
      tree_.close();
      if (depth_ == 1) deliver(tree_.take());
    }
    return true;
  }

  void deliver(Json item) {
    try {
      element_(item);
    } catch (const DecodeError& e) {
      failure_ = e;
    }
  }

  // The top-level value is no list: it is only checked for syntax.
  void notAList() {
    if (!failure_) failure_ = DecodeError({}, "expected a list");
  }

  const std::function<void(const Json&)>& element_;
  TreeBuilder tree_;
  int depth_ = 0;
  std::optional<DecodeError> failure_;
  std::optional<DecodeError> syntax_;
};

}  // namespace

Json parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    throw syntaxError(e.byte);
  } catch (const Json::exception&) {
    // Its message quotes the text (a number that does not fit): say less.
    throw DecodeError({}, "not valid JSON");
  }
}

OrderedJson encodeRaw(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return dizodi::detail::toValidUtf8(v.get_ref<const Json::string_t&>());
    case Json::value_t::array: {
      OrderedJson out = OrderedJson::array();
      for (const auto& item : v) out.push_back(encodeRaw(item));
      return out;
    }
    case Json::value_t::object: {
      OrderedJson out = OrderedJson::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[dizodi::detail::toValidUtf8(it.key())] = encodeRaw(it.value());
      return out;
    }
    default:
      return OrderedJson(v);
  }
}

DecodeError libraryFailure() { return DecodeError({}, "the value could not be read"); }

std::string dumpText(const Json& j, int indent) { return j.dump(indent, ' ', false, Json::error_handler_t::replace); }

std::string dumpText(const OrderedJson& j, int indent) {
  return j.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

namespace detail {

void forEachListElement(std::string_view text, const std::function<void(const Json&)>& element) {
  ListReader reader(element);
  Json::sax_parse(text.begin(), text.end(), &reader);
  reader.finish();
}

}  // namespace detail

}  // namespace dizodi::json

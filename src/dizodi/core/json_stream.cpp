#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "dizodi/core/json.h"

namespace dizodi::json {

namespace {

// Keys are told apart by their length and three of their characters; the
// table grows until its keys fall in slots of their own, so a lookup is
// mostly one slot and one comparison.
std::size_t hashKey(std::string_view key) {
  if (key.empty()) return 0;
  const auto at = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(key[i])); };
  return key.size() * 131 + at(0) * 31 + at(key.size() / 2) * 7 + at(key.size() - 1);
}

constexpr std::size_t kMostSlots = 1024;

std::uint64_t bit(int i) { return std::uint64_t{1} << i; }

}  // namespace

FieldTableBase::FieldTableBase(const char* record, std::vector<Field> fields)
    : record_(record), fields_(std::move(fields)) {
  if (fields_.size() > 64) throw std::logic_error("a field table holds at most 64 fields");
  std::size_t size = 8;
  while (size < 2 * fields_.size()) size *= 2;
  while (!placeKeys(size) && size < kMostSlots) size *= 2;
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].whenAbsent != WhenAbsent::absent) absentRules_ |= bit(static_cast<int>(i));
}

bool FieldTableBase::placeKeys(std::size_t size) {
  slots_.assign(size, -1);
  bool apart = true;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (find(fields_[i].key) >= 0) throw std::logic_error("a key twice in a field table");
    std::size_t s = hashKey(fields_[i].key) & (size - 1);
    if (slots_[s] >= 0) apart = false;
    while (slots_[s] >= 0) s = (s + 1) & (size - 1);
    slots_[s] = static_cast<std::int8_t>(i);
  }
  return apart;
}

int FieldTableBase::find(std::string_view key) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = hashKey(key) & mask;; s = (s + 1) & mask) {
    const int i = slots_[s];
    if (i < 0 || fields_[static_cast<std::size_t>(i)].key == key) return i;
  }
}

namespace detail {

// ---- a record from a tree ----

void readFieldsInto(void* record, const Json& j, const FieldTableBase& table) {
  requireObject(j);
  for (const Field& f : table.fields()) {
    const Json* v = json::find(j, f.key);
    if (!v) {
      if (f.whenAbsent == WhenAbsent::missing) throw DecodeError(std::string(f.key), "missing");
      if (f.whenAbsent == WhenAbsent::empty) f.ops.makeEmpty(record);
      continue;
    }
    try {
      f.ops.fromTree(record, *v);
    } catch (const DecodeError& e) {
      if (f.whenBad == WhenBad::fails) throw e.under(f.key);
      f.ops.clear(record);
      if (f.whenBad == WhenBad::logged) logLenientDrop(table.record(), f.key, e);
    }
  }
}

// ---- a record from events ----

void RecordReader::key(std::string& name) {
  current_ = table_.find(name);
  if (current_ < 0) return;
  // A repeated key: the last one counts.
  if (seen_ & bit(current_)) {
    seen_ &= ~bit(current_);
    current()->ops.clear(record_);
  }
  if (!bad_.empty()) std::erase_if(bad_, [&](const auto& b) { return b.first == current_; });
}

void RecordReader::value(Json&& v) {
  if (current_ < 0 || v.is_null()) return;
  seen_ |= bit(current_);
  current()->ops.value(record_, std::move(v));
}

void RecordReader::text(std::string& v) {
  if (current_ < 0) return;
  seen_ |= bit(current_);
  current()->ops.text(record_, v);
}

Opened RecordReader::open(bool object, EventStack& stack) {
  if (current_ < 0) return Opened::skipped;
  seen_ |= bit(current_);
  return current()->ops.open(record_, object, stack);
}

bool RecordReader::absorb(DecodeError& e) {
  current()->ops.clear(record_);
  bad_.emplace_back(current_, e);
  return true;
}

// As readFieldsInto would go through the keys: the first key in table order
// that is bad fails the record; the lenient ones before it are dropped.
void RecordReader::close() {
  const std::uint64_t rules = table_.absentRules();
  if (bad_.empty() && (seen_ & rules) == rules) return;
  std::sort(bad_.begin(), bad_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto bad = bad_.begin();
  const auto& fields = table_.fields();
  for (int i = 0; i < static_cast<int>(fields.size()); ++i) {
    const Field& f = fields[static_cast<std::size_t>(i)];
    if (bad != bad_.end() && bad->first == i) {
      if (f.whenBad == WhenBad::fails) throw bad->second.under(f.key);
      if (f.whenBad == WhenBad::logged) logLenientDrop(table_.record(), f.key, bad->second);
      ++bad;
    } else if (!(seen_ & bit(i))) {
      if (f.whenAbsent == WhenAbsent::missing) throw DecodeError(std::string(f.key), "missing");
      if (f.whenAbsent == WhenAbsent::empty) f.ops.makeEmpty(record_);
    }
  }
}

namespace {

// Builds the tree of one value from parser events, as Json::parse does.
class TreeBuilder {
 public:
  bool building() const { return !open_.empty(); }

  void value(Json v) { place(std::move(v)); }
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

// The parser's events handed to the readers on the stack. `depth_` counts the
// lists and objects open in the text; a reader's frame remembers the depth of
// its own. Events deeper than the top frame belong to a value that is skipped
// (an unknown key, or what follows a failure), unless a tree is being built.
class EventReader final : public EventStack {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  EventReader(Reader& document, std::size_t textBytes) : textBytes_(textBytes) {
    frames_.push_back({&document, 0, false});
  }
  ~EventReader() override {
    while (frames_.size() > 1) pop();
  }
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool v) { return scalar(Json(v)); }
  bool number_integer(number_integer_t v) { return scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return scalar(Json(v)); }
  bool binary(binary_t& v) { return scalar(Json(std::move(v))); }
  bool string(string_t& v) {
    if (tree_.building()) {
      tree_.value(Json(std::move(v)));
    } else if (depth_ == top().depth) {
      guarded([&] { top().reader->text(v); });
    }
    return true;
  }
  bool key(string_t& name) {
    if (tree_.building()) {
      tree_.key(name);
    } else if (depth_ == top().depth) {
      top().reader->key(name);
    }
    return true;
  }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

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

  void finish() const {
    if (syntax_) throw *syntax_;
  }

 private:
  struct Frame {
    Reader* reader;
    int depth;
    bool owned;  // built in storage_, destroyed on pop
  };
  struct alignas(std::max_align_t) FrameStorage {
    std::byte bytes[kFrameBytes];
  };

  Frame& top() { return frames_.back(); }

  std::size_t documentBytes() const override { return depth_ == 1 ? textBytes_ : 0; }

  void* storage() override {
    const std::size_t i = frames_.size();
    if (storage_.size() <= i) storage_.resize(i + 1);
    if (!storage_[i]) storage_[i] = std::make_unique<FrameStorage>();
    return storage_[i]->bytes;
  }
  void pushed(Reader* reader) override { frames_.push_back({reader, depth_, true}); }
  void pop() {
    if (top().owned) top().reader->~Reader();
    frames_.pop_back();
  }

  template <class F>
  void guarded(F&& f) {
    try {
      f();
    } catch (const DecodeError& e) {
      fail(e);
    }
  }

  // A value read by the top reader failed: the readers that cannot keep the
  // error fail in turn (the document always keeps it); the values they were
  // reading are skipped to their end.
  void fail(DecodeError e) {
    while (!top().reader->absorb(e)) pop();
  }

  bool scalar(Json v) {
    if (tree_.building()) {
      tree_.value(std::move(v));
    } else if (depth_ == top().depth) {
      guarded([&] { top().reader->value(std::move(v)); });
    }
    return true;
  }

  bool open(bool object) {
    const auto type = object ? Json::value_t::object : Json::value_t::array;
    const bool read = !tree_.building() && depth_ == top().depth;
    ++depth_;
    if (tree_.building()) {
      tree_.open(type);
    } else if (read) {
      guarded([&] {
        if (top().reader->open(object, *this) == Opened::tree) tree_.open(type);
      });
    }
    return true;
  }

  bool close() {
    --depth_;
    if (tree_.building()) {
      tree_.close();
      if (!tree_.building()) guarded([&] { top().reader->tree(tree_.take()); });
    } else if (depth_ + 1 == top().depth) {
      std::optional<DecodeError> failure;
      try {
        top().reader->close();
      } catch (const DecodeError& e) {
        failure = e;
      }
      pop();
      if (failure) fail(std::move(*failure));
    }
    return true;
  }

  std::vector<Frame> frames_;
  std::vector<std::unique_ptr<FrameStorage>> storage_;
  TreeBuilder tree_;
  int depth_ = 0;
  std::size_t textBytes_;
  std::optional<DecodeError> syntax_;
};

}  // namespace

void readEvents(std::string_view text, Reader& document) {
  EventReader reader(document, text.size());
  Json::sax_parse(text.begin(), text.end(), &reader);
  reader.finish();
}

}  // namespace detail

}  // namespace dizodi::json

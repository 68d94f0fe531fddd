#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "dizodi/core/internal/json_simple_text.h"
#include "dizodi/core/internal/json_tree_bytes.h"
#include "dizodi/core/json.h"
#include "dizodi/core/json_text.h"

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

template <class W>
W word(const char* p) {
  W w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Two keys of the same length, compared without a call up to 16 bytes: as
// two overlapping words each from 4 bytes on, byte by byte below.
[[gnu::always_inline]] inline bool sameKey(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  const char* x = a.data();
  const char* y = b.data();
  if (n >= 8 && n <= 16) {
    return word<std::uint64_t>(x) == word<std::uint64_t>(y) &&
           word<std::uint64_t>(x + n - 8) == word<std::uint64_t>(y + n - 8);
  }
  if (n >= 4 && n < 8) {
    return word<std::uint32_t>(x) == word<std::uint32_t>(y) &&
           word<std::uint32_t>(x + n - 4) == word<std::uint32_t>(y + n - 4);
  }
  if (n < 4) return n == 0 || (x[0] == y[0] && x[n / 2] == y[n / 2] && x[n - 1] == y[n - 1]);
  return a == b;
}

[[gnu::always_inline]] inline bool hasKey(const Field& f, std::string_view key) {
  return f.key.size() == key.size() && sameKey(f.key, key);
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
  firstGuesses_.resize(fields_.size() + 2);
  for (std::size_t i = 0; i < fields_.size(); ++i) firstGuesses_[i] = {fields_[i].key, static_cast<int>(i)};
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
    if (i < 0 || hasKey(fields_[static_cast<std::size_t>(i)], key)) return i;
  }
}

std::size_t EventStack::documentElementsHint() const {
  if (depth_ != 1) return 0;
  const std::size_t open = text_.find('[');
  const std::size_t first = text_.find_first_not_of(" \t\n\r", open + 1);
  if (open == std::string_view::npos || first == std::string_view::npos || text_[first] == ']') return 0;
  const std::size_t end = std::min(text_.size(), open + kHintBytes);
  std::size_t ended = 0;    // elements that ended within the stretch
  std::size_t lastEnd = 0;  // where the last of them ended
  std::size_t whole = 0;    // the count, when the list ends within the stretch
  int depth = 0;
  walkStructure(text_, first, [&](std::size_t i, char c) {
    if (i >= end) return false;
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth-- == 0) whole = ended + 1;
    } else if (depth == 0) {
      ++ended;
      lastEnd = i + 1;
    }
    return depth >= 0 && ended < kHintElements;
  });
  if (whole > 0) return whole;
  return ended == 0 ? 0 : (text_.size() - open) * ended / (lastEnd - open);
}

KeyOrder::Guess* EventStack::keptKeyOrder(const FieldTableBase& table) {
  for (std::size_t i = 0; i < nearKeyOrders_; ++i)
    if (nearKeyOrder_[i].first == &table) return nearKeyOrder_[i].second;
  if (far_)
    for (auto& [t, guesses] : far_->keyOrders)
      if (t == &table) return guesses.get();
  return nullptr;
}

KeyOrder::Guess* EventStack::ownKeyOrder(const FieldTableBase& table) {
  if (KeyOrder::Guess* kept = keptKeyOrder(table)) return kept;
  const std::size_t size = table.fields().size() + 2;
  if (nearKeyOrders_ < kNearKeyOrders && kNearGuesses - nearGuessesUsed_ >= size) {
    KeyOrder::Guess* guesses = reinterpret_cast<KeyOrder::Guess*>(nearGuesses_) + nearGuessesUsed_;
    std::uninitialized_copy_n(table.firstGuesses(), size, guesses);
    nearGuessesUsed_ += size;
    nearKeyOrder_[nearKeyOrders_++] = {&table, guesses};
    return guesses;
  }
  KeyOrder::Guess* guesses =
      far().keyOrders.emplace_back(&table, std::make_unique<KeyOrder::Guess[]>(size)).second.get();
  std::copy_n(table.firstGuesses(), size, guesses);
  return guesses;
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

OrderedJson writeFieldsOf(const void* record, const FieldTableBase& table) {
  OrderedJson out = OrderedJson::object();
  for (const bool late : {false, true})
    for (const Field& f : table.fields())
      if (f.late == late) f.ops.write(record, out, f.key);
  return out;
}

bool sameFieldsOf(const void* a, const void* b, const FieldTableBase& table) {
  return std::all_of(table.fields().begin(), table.fields().end(), [&](const Field& f) { return f.ops.same(a, b); });
}

// ---- a record from events ----

void RecordReader::key(std::string_view name) {
  // The common case kept short: the key guessed, met for the first time (so
  // with no bad value either).
  const KeyOrder::Guess& guess = order_.next[after_];
  if (guess.field >= 0 && guess.key.size() == name.size() && sameKey(guess.key, name) && !(seen_ & bit(guess.field))) {
    current_ = guess.field;
    after_ = static_cast<std::uint32_t>(guess.field) + 1;
    return;
  }
  otherKey(name);
}

void RecordReader::otherKey(std::string_view name) {
  const KeyOrder::Guess& guess = order_.next[after_];
  if (guess.field < 0 || guess.key != name) {
    current_ = table_.find(name);
    KeyOrder::Guess* kept = stack_.ownKeyOrder(table_);
    kept[after_] = {current_ < 0 ? std::string_view() : current()->key, current_};
    order_.next = kept;
  } else {
    current_ = guess.field;
  }
  after_ = static_cast<std::uint32_t>(current_ < 0 ? order_.afterUnknown : static_cast<std::size_t>(current_) + 1);
  if (current_ < 0) return;
  // A repeated key: the last one counts.
  if (seen_ & bit(current_)) {
    seen_ &= ~bit(current_);
    current()->ops.clear(record_);
  }
  if (!bad_.empty()) std::erase_if(bad_, [&](const auto& b) { return b.first == current_; });
}

bool RecordReader::refused(ValueKind kind) {
  if (!current()->ops.refused.refuses(kind)) return false;
  refuse();
  return true;
}

void RecordReader::refuse() {
  current()->ops.clear(record_);
  bad_.emplace_back(current_, DecodeError({}, current()->ops.refused.reason));
}

void RecordReader::value(Json&& v) {
  if (current_ < 0 || v.is_null()) return;
  seen_ |= bit(current_);
  if (!refused(kindOf(v))) current()->ops.value(record_, std::move(v));
}

void RecordReader::whole(WholeNumber n) {
  if (current_ < 0) return;
  seen_ |= bit(current_);
  if (!refused(ValueKind::whole)) current()->ops.whole(record_, n);
}

void RecordReader::text(const TextValue& v) {
  if (current_ < 0) return;
  seen_ |= bit(current_);
  if (!refused(ValueKind::text)) current()->ops.text(record_, v);
}

Opened RecordReader::open(bool object, EventStack& stack) {
  if (current_ < 0) return Opened::skipped;
  seen_ |= bit(current_);
  if (refused(object ? ValueKind::object : ValueKind::list)) return Opened::skipped;
  return current()->ops.open(record_, object, stack);
}

bool RecordReader::absorb(DecodeError& e) {
  current()->ops.clear(record_);
  bad_.emplace_back(current_, std::move(e));
  return true;
}

// As readFieldsInto would go through the keys: the first key in table order
// that is bad fails the record; the lenient ones before it are dropped. The
// failure is kept in bad_.
DecodeError* RecordReader::close() {
  const std::uint64_t rules = table_.absentRules();
  if (bad_.empty() && (seen_ & rules) == rules) return nullptr;
  std::sort(bad_.begin(), bad_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto bad = bad_.begin();
  const auto& fields = table_.fields();
  for (int i = 0; i < static_cast<int>(fields.size()); ++i) {
    const Field& f = fields[static_cast<std::size_t>(i)];
    if (bad != bad_.end() && bad->first == i) {
      if (f.whenBad == WhenBad::fails) {
        bad->second = bad->second.under(f.key);
        return &bad->second;
      }
      if (f.whenBad == WhenBad::logged) logLenientDrop(table_.record(), f.key, bad->second);
      ++bad;
    } else if (!(seen_ & bit(i))) {
      if (f.whenAbsent == WhenAbsent::missing)
        return &bad_.emplace_back(i, DecodeError(std::string(f.key), "missing")).second;
      if (f.whenAbsent == WhenAbsent::empty) f.ops.makeEmpty(record_);
    }
  }
  return nullptr;
}

namespace {

// Builds the tree of one value from parser events, as Json::parse does, and
// frees it itself: the JSON library's own teardown allocates as it frees (a
// stack of every list's and object's children), and a tree freed because
// memory ran out would then end the process.
class TreeBuilder {
 public:
  TreeBuilder() = default;
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;
  ~TreeBuilder() {
    if (!open_.empty() || !root_.is_null()) clear();
  }

  bool building() const { return !open_.empty(); }
  // Whether the next value goes into a list (the first value of all goes into none).
  bool inList() const { return !open_.empty() && open_.back()->is_array(); }

  void value(Json v) { place(std::move(v)); }
  void open(Json::value_t type) {
    if (open_.empty()) {
      root_ = Json(type);
      open_.push_back(&root_);
    } else {
      open_.push_back(place(Json(type)));
    }
  }
  void key(std::string& name) {
    slot_ = &(*open_.back())[std::move(name)];
    freeChildren(*slot_);  // a repeated key: its value before goes
  }
  void close() { open_.pop_back(); }
  // Hands the finished value to `use` (which may move it away), then frees
  // what is left of it; the builder starts over.
  template <class F>
  void hand(F&& use) {
    struct Freed {
      TreeBuilder& builder;
      ~Freed() { builder.clear(); }
    } freed{*this};
    use(std::move(root_));
  }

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

  static Json* lastChild(Json& v) {
    if (v.is_array()) {
      auto& items = v.get_ref<Json::array_t&>();
      return items.empty() ? nullptr : &items.back();
    }
    if (v.is_object()) {
      auto& entries = v.get_ref<Json::object_t&>();
      return entries.empty() ? nullptr : &std::prev(entries.end())->second;
    }
    return nullptr;
  }
  static void dropLastChild(Json& v) noexcept {
    if (v.is_array()) {
      v.get_ref<Json::array_t&>().pop_back();
    } else {
      auto& entries = v.get_ref<Json::object_t&>();
      entries.erase(std::prev(entries.end()));
    }
  }

  // Frees what `top` holds, leaf by leaf, last first; a list or object is
  // dropped once it is empty, which frees it without allocating. The way
  // down is kept on open_, above what it holds: while the values were built
  // it held as much, so its room suffices and nothing is allocated.
  void freeChildren(Json& top) noexcept {
    const std::size_t base = open_.size();
    Json* at = &top;
    for (;;) {
      Json* last = lastChild(*at);
      if (!last) {
        if (open_.size() == base) return;
        open_.pop_back();
        at = open_.size() == base ? &top : open_.back();
      } else if (lastChild(*last)) {
        open_.push_back(last);
        at = last;
      } else {
        dropLastChild(*at);
      }
    }
  }
  void clear() noexcept {
    open_.clear();
    freeChildren(root_);
    root_ = Json();
    slot_ = nullptr;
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

  EventReader(Reader& document, std::string_view text, std::size_t decodeLimit)
      : EventStack(document, text, decodeLimit) {}

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool v) { return scalar(Json(v)); }
  bool number_integer(number_integer_t v) { return whole({static_cast<std::uint64_t>(v), true}); }
  bool number_unsigned(number_unsigned_t v) { return whole({v, false}); }
  bool number_float(number_float_t v, const string_t&) { return scalar(Json(v)); }
  bool binary(binary_t& v) { return scalar(Json(std::move(v))); }
  bool string(string_t& v) { return text(TextValue(v)); }
  bool key(string_t& name) {
    if (tree_.building()) {
      treeKey(name);
    } else if (depth_ == top().depth) {
      top().reader->key(name);
    }
    return true;
  }
  // A key and a text as the quick reader hands them: characters in the text.
  bool keyChars(std::string_view name) {
    if (tree_.building()) {
      treeKeyChars(name);
    } else if (depth_ == top().depth) {
      top().reader->key(name);
    }
    return true;
  }
  bool textChars(std::string_view v) { return text(TextValue(v)); }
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
  Frame& top() { return top_; }

  // What is read by the top reader is read from here; what goes into a tree
  // and what fails, kept out of the way, from the helpers below them.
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
  [[gnu::noinline]] void fail(DecodeError e) {
    while (!top().reader->absorb(e)) pop();
  }

  bool text(const TextValue& v) {
    if (tree_.building()) {
      treeText(v);
    } else if (depth_ == top().depth) {
      guarded([&] { top().reader->text(v); });
    }
    return true;
  }

  bool scalar(Json v) {
    if (tree_.building()) {
      treeValue(std::move(v));
    } else if (depth_ == top().depth) {
      guarded([&] { top().reader->value(std::move(v)); });
    }
    return true;
  }

  bool whole(WholeNumber n) {
    if (tree_.building()) {
      treeValue(n.json());
    } else if (depth_ == top().depth) {
      guarded([&] { top().reader->whole(n); });
    }
    return true;
  }

  bool open(bool object) {
    const bool read = !tree_.building() && depth_ == top().depth;
    ++depth_;
    if (tree_.building()) {
      treeOpen(object);
    } else if (read) {
      guarded([&] {
        if (top().reader->open(object, *this) == Opened::tree) treeOpen(object);
      });
    }
    return true;
  }

  bool close() {
    --depth_;
    if (tree_.building()) {
      treeClose();
    } else if (depth_ + 1 == top().depth) {
      DecodeError* failed;
      try {
        failed = top().reader->close();
      } catch (const DecodeError& e) {
        pop();
        fail(e);
        return true;
      }
      if (failed) {
        closeFailed(*failed);
      } else {
        pop();
      }
    }
    return true;
  }

  [[gnu::noinline]] void closeFailed(DecodeError& failed) {
    DecodeError failure = std::move(failed);  // held by the reader popped
    pop();
    fail(std::move(failure));
  }

  // A key's member is counted when it is made (a key that comes again is
  // counted again, its node kept); a list's element where it is placed; the
  // value's own blocks before it is placed.
  [[gnu::noinline]] void treeKey(std::string& name) {
    charge(treeMemberBytes(name));
    tree_.key(name);
  }
  [[gnu::noinline]] void treeKeyChars(std::string_view name) {
    std::string copy(name);
    treeKey(copy);
  }
  [[gnu::noinline]] void treeText(const TextValue& v) { treeValue(Json(v.take())); }
  [[gnu::noinline]] void treeValue(Json v) {
    charge(treeSlotBytes() + treeValueBytes(v));
    tree_.value(std::move(v));
  }
  [[gnu::noinline]] void treeOpen(bool object) {
    const Json::value_t type = object ? Json::value_t::object : Json::value_t::array;
    charge(treeSlotBytes() + treeValueBytes(Json(type)));
    tree_.open(type);
  }
  std::size_t treeSlotBytes() const { return tree_.inList() ? kTreeListSlotBytes : 0; }
  [[gnu::noinline]] void treeClose() {
    tree_.close();
    if (!tree_.building()) {
      guarded([&] { tree_.hand([&](Json&& v) { top().reader->tree(std::move(v)); }); });
    }
  }

  TreeBuilder tree_;
  std::optional<DecodeError> syntax_;
};

}  // namespace

void readEvents(std::string_view text, Reader& document, std::size_t decodeLimit) {
  EventReader reader(document, text, decodeLimit);
  try {
    // Small plain answers are read without the library's lexer.
    if (!saxSimpleText(text, reader)) Json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const EventStack::DecodeLimitReached&) {
    throw decodeLimitError();
  }
  reader.finish();
}

}  // namespace detail

}  // namespace dizodi::json

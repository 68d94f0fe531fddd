#pragma once
// Records read straight from the JSON parser's events, and the field tables
// that say how a record reads and writes its keys (included by core/json.h).
//
// A record's field table lists its keys in reading order, each with the member
// it fills and its rule (see Field). The same table drives both ways in:
//  - readFields: from a parsed tree, key by key in table order;
//  - the event reader: from the parser's events, no tree built. Unknown keys
//    and whatever follows a failure are passed over unread; a bad value is held
//    until the record ends, so the record fails (or drops and logs) exactly as
//    the tree reading does: the first bad key in table order, the last of a
//    repeated key, the same paths and reasons.
// Types without an event reader (records without a table, raw JSON) are built
// as a tree from the events and decoded by their Codec; the tree's values
// count against the decode limit as they are built, and the tree is freed
// without allocating (so a decode that runs out of memory ends as a failure).
// A value of a kind a field's or a map entry's type refuses whatever it holds
// (text where a number goes) is recorded as bad without throwing.
// And the way out, writeFields: the present fields in table order (those
// marked writtenLast after the others); a member that is not optional is
// always present.
//
// A record takes part by declaring
//   static const dizodi::json::FieldTable<R>& jsonFields();
// and defining fromJson as readFields(j, jsonFields()) and toJson as
// writeFields(*this, jsonFields()).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "dizodi/core/json.h"

namespace dizodi::json {

class EventStack;
class FieldTableBase;

// What the decode limit (kMaxDecodedBytes) counts for a map entry (a value of
// a JSON tree is counted by the library's decoder itself).
template <class Map>
inline constexpr std::size_t kMapEntryBytes = sizeof(typename Map::value_type) + 4 * sizeof(void*);

// The order in which the last record read with one field table met its keys:
// the records of a list mostly repeat it, so their keys are guessed and
// checked rather than looked up. next[0] is the first field, next[i + 1] the
// one after field i, next[afterUnknown] (one past the last field's) the one
// after an unknown key. Until a record of the table meets its keys in another
// order, the guesses are the table's own (its keys in table order); from
// then on they live in the EventStack, one slot per field and one more, for
// the text's whole decode.
struct KeyOrder {
  struct Guess {
    std::string_view key;  // the field's key, kept here to be compared at once
    int field = -1;        // -1: no guess
  };
  const Guess* next;
  std::size_t afterUnknown;
};

// What a reader did with a list or object that begins.
enum class Opened : std::uint8_t {
  pushed,   // pushed a reader for its contents
  skipped,  // its contents are passed over
  tree,     // build its tree and hand it to tree()
};

// The kinds of value the parser hands a reader; no codec refuses a null
// outright (an optional takes it).
enum class ValueKind : std::uint8_t { text, whole, floating, boolean, list, object, null };

// The kinds of value a type's codec refuses whatever they hold, one bit per
// ValueKind, and the reason it gives for each of them.
struct Refusal {
  std::uint8_t kinds = 0;
  const char* reason = nullptr;

  constexpr bool refuses(ValueKind kind) const { return (kinds >> static_cast<int>(kind)) & 1u; }
};

// What the codec of V refuses (defined below, with the record types).
template <class V>
constexpr Refusal refusalOf();

// A whole number as the parser reads it: signed when written with a minus
// sign, else unsigned, as a parsed tree holds it.
struct WholeNumber {
  std::uint64_t bits;
  bool isSigned;

  template <std::integral I>
  I as() const {
    return isSigned ? wholeAs<I>(static_cast<std::int64_t>(bits)) : wholeAs<I>(bits);
  }
  Json json() const { return isSigned ? Json(static_cast<std::int64_t>(bits)) : Json(bits); }
};

// The kind of a value handed over whole: a tree, or a value that is no text
// and no whole number.
inline ValueKind kindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return ValueKind::boolean;
    case Json::value_t::number_float:
      return ValueKind::floating;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return ValueKind::whole;
    case Json::value_t::array:
      return ValueKind::list;
    case Json::value_t::object:
      return ValueKind::object;
    case Json::value_t::string:
      return ValueKind::text;
    default:
      return ValueKind::null;
  }
}

// A text value handed to a reader: its characters, and the parser's own
// string of them when it made one, taken rather than copied again.
class TextValue {
 public:
  explicit TextValue(std::string_view chars) : chars_(chars) {}
  explicit TextValue(std::string& owned) : chars_(owned), owned_(&owned) {}
  std::string_view chars() const { return chars_; }
  // The characters as a string of their own (the parser's, when it made one).
  std::string take() const { return owned_ ? std::move(*owned_) : std::string(chars_); }

 private:
  std::string_view chars_;
  std::string* owned_ = nullptr;
};

// Reads the contents of one list or object (or, at the bottom, the document).
// Every event of a value inside it comes here; a failure is thrown as
// DecodeError and offered to the readers below with absorb().
class Reader {
 public:
  virtual ~Reader() = default;
  virtual void key(std::string_view /*name*/) {}
  // A value that is no text, list or object; or a tree built for this reader.
  virtual void value(Json&& v) = 0;
  // A whole number, the commonest value, is handed over without a tree.
  virtual void whole(WholeNumber n) { value(n.json()); }
  virtual void text(const TextValue& v) = 0;
  virtual Opened open(bool object, EventStack& stack) = 0;
  virtual void tree(Json&& v) { value(std::move(v)); }
  // The list or object ends: deferred checks. A failure found then is
  // returned (held by this reader until it is popped), not thrown.
  virtual DecodeError* close() { return nullptr; }
  // The value being read inside failed with `e`. True: this reader keeps the
  // error and reads on; false: this reader fails too, with `e` as rewritten.
  virtual bool absorb(DecodeError& e) = 0;
};

// The parser's events as the readers take them: a stack of readers, one per
// open list or object that is read; what is skipped or built as a tree has none.
class EventStack {
 public:
  EventStack(const EventStack&) = delete;
  EventStack& operator=(const EventStack&) = delete;

  // Pushes a reader for the list or object being opened.
  template <class R, class... Args>
  void push(Args&&... args) {
    static_assert(sizeof(R) <= kFrameBytes && alignof(R) <= alignof(std::max_align_t));
    Reader* reader = new (room(below_)) R(std::forward<Args>(args)...);
    if (below_ < kNearFrames) {
      nearBelow_[below_] = top_;
    } else {
      far().below.push_back(top_);
    }
    ++below_;
    top_ = {reader, depth_, true};
  }
  // Room for the elements of the lists of plain values being read, a word
  // each, one stretch per list on top of the stretches of the lists it is
  // inside.
  std::vector<std::uint64_t>& scratch() { return scratch_; }
  // The bytes of the whole text when the list or object being opened is the
  // whole document, else 0: a hint of how many elements may follow.
  std::size_t documentBytes() const { return depth_ == 1 ? text_.size() : 0; }
  // When the list being opened is the whole document, a guess of how many
  // elements it holds: the text's bytes over what its first elements take
  // (up to kHintElements of them, or kHintBytes of text); else 0, as when
  // none of them ends within that stretch.
  std::size_t documentElementsHint() const;
  // Counts `bytes` against what the text may decode to (kMaxDecodedBytes);
  // past it the decode ends (with decodeLimitError()), no reader absorbing it.
  void charge(std::size_t bytes) {
    if (bytes > decodeBytesLeft_) throw DecodeLimitReached{};
    decodeBytesLeft_ -= bytes;
  }
  std::size_t decodeBytesLeft() const { return decodeBytesLeft_; }
  // Thrown by charge(): not a DecodeError, so that it passes every reader.
  struct DecodeLimitReached {};
  // The key order of the records of `table` read so far in this text.
  KeyOrder keyOrder(const FieldTableBase& table);
  // The guesses of `table` this text keeps, to be changed: made from the
  // table's own when none are kept yet.
  KeyOrder::Guess* ownKeyOrder(const FieldTableBase& table);

 protected:
  struct Frame {
    Reader* reader;
    int depth;   // of the list or object it reads
    bool owned;  // built in a room of its own, destroyed on pop
  };

  EventStack(Reader& document, std::string_view text, std::size_t decodeLimit)
      : top_{&document, 0, false}, text_(text), decodeBytesLeft_(decodeLimit) {}
  ~EventStack() {
    while (below_ > 0) pop();
  }
  [[gnu::always_inline]] void pop() {
    if (top_.owned) top_.reader->~Reader();
    --below_;
    if (below_ < kNearFrames) {
      top_ = nearBelow_[below_];
    } else {
      top_ = far_->below.back();
      far_->below.pop_back();
    }
  }

  Frame top_;      // the reader of the innermost list or object read
  int depth_ = 0;  // lists and objects open in the text

 private:
  static constexpr std::size_t kFrameBytes = 96;
  struct alignas(std::max_align_t) Room {
    std::byte bytes[kFrameBytes];
  };
  // Most texts nest a few levels and read records of a few tables: their
  // readers, frames and key orders live in the stack itself, and only a
  // deeper or wider text allocates.
  static constexpr std::size_t kNearFrames = 8;
  static constexpr std::size_t kNearKeyOrders = 4;
  static constexpr std::size_t kNearGuesses = 48;

  // The room of the reader with `below` readers below it.
  std::byte* room(std::size_t below) {
    if (below < kNearFrames) return nearRooms_[below].bytes;
    const std::size_t at = below - kNearFrames;
    auto& rooms = far().rooms;
    if (rooms.size() <= at) rooms.resize(at + 1);
    if (!rooms[at]) rooms[at] = std::make_unique<Room>();
    return rooms[at]->bytes;
  }

  // The guesses of `table` this text keeps, or nullptr.
  KeyOrder::Guess* keptKeyOrder(const FieldTableBase& table);

  static constexpr std::size_t kHintElements = 32;
  static constexpr std::size_t kHintBytes = 64 * 1024;
  std::string_view text_;
  std::size_t decodeBytesLeft_;
  // The readers below the top one, the document first: the first
  // kNearFrames here, the rest in far_->below.
  std::size_t below_ = 0;
  Frame nearBelow_[kNearFrames];

  Room nearRooms_[kNearFrames];  // for the readers with fewer than kNearFrames below them

  std::vector<std::uint64_t> scratch_;
  // The key orders of the first tables met, in nearGuesses_ while it has
  // room; the others on the heap.
  std::size_t nearKeyOrders_ = 0;
  std::pair<const FieldTableBase*, KeyOrder::Guess*> nearKeyOrder_[kNearKeyOrders];
  std::size_t nearGuessesUsed_ = 0;
  alignas(KeyOrder::Guess) std::byte nearGuesses_[kNearGuesses * sizeof(KeyOrder::Guess)];  // made when used
  // What a deeper or wider text needs past the room above, made when first
  // needed.
  struct Far {
    std::vector<Frame> below;
    std::vector<std::unique_ptr<Room>> rooms;  // rooms[i] for the reader with kNearFrames + i below it
    std::vector<std::pair<const FieldTableBase*, std::unique_ptr<KeyOrder::Guess[]>>> keyOrders;
  };
  Far& far() {
    if (!far_) far_ = std::make_unique<Far>();
    return *far_;
  }
  std::unique_ptr<Far> far_;
};

namespace detail {
// What the parser reports about text it cannot read, at byte `byte`.
DecodeError syntaxError(std::size_t byte);

// Runs the parser over `text`, its events going to `document` (the reader of
// the one top-level value). Throws a syntax error as parse() reports it, and
// decodeLimitError() when the values take more than `decodeLimit` bytes.
void readEvents(std::string_view text, Reader& document, std::size_t decodeLimit);
}  // namespace detail

// How a T is filled from events. The default reads a list or object as a tree
// and decodes it with Codec<T>.
template <class T, class Enable = void>
struct Stream {
  static void value(T& out, Json&& v) { out = Codec<T>::decode(v); }
  static void text(T& out, const TextValue& v) { value(out, Json(v.take())); }
  static Opened open(T&, bool, EventStack&) { return Opened::tree; }
};

// Values that are never a list or an object: a list or object fails at once,
// with the reason the codec gives for one.
template <class T>
concept ScalarValue =
    std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_arithmetic_v<T> || RawEnum<T>;

template <ScalarValue T>
struct Stream<T> {
  static void value(T& out, Json&& v) { out = Codec<T>::decode(v); }
  static void whole(T& out, WholeNumber n) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      out = n.as<T>();
    } else {
      value(out, n.json());
    }
  }
  static void text(T& out, const TextValue& v) {
    if constexpr (std::is_same_v<T, std::string>) {
      out = v.take();
    } else {
      value(out, Json(v.take()));
    }
  }
  static Opened open(T& out, bool object, EventStack&) {
    value(out, Json(object ? Json::value_t::object : Json::value_t::array));
    return Opened::tree;  // not reached: no codec of a scalar takes a list or object
  }
};

template <>
struct Stream<Json> {
  static void value(Json& out, Json&& v) { out = std::move(v); }
  static void text(Json& out, const TextValue& v) { out = v.take(); }
  static Opened open(Json&, bool, EventStack&) { return Opened::tree; }
};

template <class T>
struct Stream<std::optional<T>> {
  static void value(std::optional<T>& out, Json&& v) {
    if (v.is_null()) {
      out.reset();
    } else {
      Stream<T>::value(out.emplace(), std::move(v));
    }
  }
  static void text(std::optional<T>& out, const TextValue& v) { Stream<T>::text(out.emplace(), v); }
  static void whole(std::optional<T>& out, WholeNumber n);
  static Opened open(std::optional<T>& out, bool object, EventStack& stack) {
    return Stream<T>::open(out.emplace(), object, stack);
  }
};

// A whole number into a T: straight for the types that read one, else
// through its tree.
template <class T>
void streamWhole(T& out, WholeNumber n) {
  if constexpr (requires { Stream<T>::whole(out, n); }) {
    Stream<T>::whole(out, n);
  } else {
    Stream<T>::value(out, n.json());
  }
}

template <class T>
void Stream<std::optional<T>>::whole(std::optional<T>& out, WholeNumber n) {
  streamWhole(out.emplace(), n);
}

template <class T>
class ListReader final : public Reader {
 public:
  // Each element counts against the decode limit. A list that is the whole
  // text starts with room for the elements its first ones let guess, with a
  // sixteenth more, whether its elements take more bytes as text than in
  // memory or fewer, and past it grows by a quarter. Without a guess it
  // starts with room for as many elements as the text would hold were each
  // as long as its record (no moves while it grows for records that take
  // more bytes as text than in memory, as most do), and past it the room
  // doubles. Room is never made for more elements than the limit leaves.
  ListReader(std::vector<T>& out, EventStack& stack) : out_(out), stack_(stack) {
    const std::size_t most = stack.decodeBytesLeft() / sizeof(T);
    const std::size_t hint = stack.documentBytes() > 0 ? stack.documentElementsHint() : 0;
    guessed_ = hint > 0;
    reserved_ = std::min(guessed_ ? hint + hint / 16 + 1 : stack.documentBytes() / sizeof(T), most);
    out_.reserve(reserved_);
  }
  void value(Json&& v) override { Stream<T>::value(next(), std::move(v)); }
  void whole(WholeNumber n) override { streamWhole(next(), n); }
  void text(const TextValue& v) override { Stream<T>::text(next(), v); }
  Opened open(bool object, EventStack& stack) override { return Stream<T>::open(next(), object, stack); }
  void tree(Json&& v) override { Stream<T>::value(out_.back(), std::move(v)); }
  bool absorb(DecodeError& e) override {
    e = e.at(out_.size() - 1);
    return false;
  }
  // Room left more than half unused (records that are long as text) is
  // given back; growing would not have left as much.
  DecodeError* close() override {
    if (reserved_ > 0 && out_.capacity() / 2 > out_.size()) out_.shrink_to_fit();
    return nullptr;
  }

 private:
  T& next() {
    stack_.charge(sizeof(T));
    if (out_.size() == out_.capacity()) {
      // Never past the room for all the limit leaves.
      const std::size_t size = out_.size();
      const std::size_t most = size + 1 + stack_.decodeBytesLeft() / sizeof(T);
      const std::size_t grown = guessed_ ? size + size / 4 + 4 : std::max<std::size_t>(2 * size, 4);
      out_.reserve(std::min(grown, most));
    }
    return out_.emplace_back();
  }

  std::vector<T>& out_;
  EventStack& stack_;
  std::size_t reserved_ = 0;
  bool guessed_ = false;  // the room was sized by documentElementsHint()
};

// Numbers and enums of up to a word, copied as bytes.
template <class T>
concept PlainValue =
    ScalarValue<T> && std::is_trivially_copyable_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= sizeof(std::uint64_t);

// A list of plain values gathers its elements in the stack's scratch room and
// stores them when it ends, in one allocation of the exact size.
template <PlainValue T>
class ListReader<T> final : public Reader {
 public:
  ListReader(std::vector<T>& out, EventStack& stack)
      : out_(out), stack_(stack), scratch_(stack.scratch()), mark_(scratch_.size()) {}
  ~ListReader() override { scratch_.resize(mark_); }
  ListReader(const ListReader&) = delete;
  ListReader& operator=(const ListReader&) = delete;

  void value(Json&& v) override {
    T t{};
    Stream<T>::value(t, std::move(v));
    append(t);
  }
  void whole(WholeNumber n) override {
    T t{};
    streamWhole(t, n);
    append(t);
  }
  void text(const TextValue& v) override {
    T t{};
    Stream<T>::text(t, v);
    append(t);
  }
  Opened open(bool object, EventStack& stack) override {
    T t{};
    return Stream<T>::open(t, object, stack);
  }
  bool absorb(DecodeError& e) override {
    e = e.at(count());
    return false;
  }
  DecodeError* close() override {
    out_.resize(count());
    for (std::size_t i = 0; i < out_.size(); ++i) std::memcpy(&out_[i], &scratch_[mark_ + i], sizeof(T));
    return nullptr;
  }

 private:
  std::size_t count() const { return scratch_.size() - mark_; }
  void append(const T& t) {
    stack_.charge(sizeof(T));
    std::uint64_t word = 0;
    std::memcpy(&word, &t, sizeof(T));
    scratch_.push_back(word);
  }

  std::vector<T>& out_;
  EventStack& stack_;
  std::vector<std::uint64_t>& scratch_;
  std::size_t mark_;
};

template <class T>
requires std::default_initializable<T>
struct Stream<std::vector<T>> {
  static void value(std::vector<T>& out, Json&& v) { out = Codec<std::vector<T>>::decode(v); }
  static void text(std::vector<T>&, const TextValue&) { fail("expected a list"); }
  static Opened open(std::vector<T>& out, bool object, EventStack& stack) {
    if (object) fail("expected a list");
    stack.push<ListReader<T>>(out, stack);
    return Opened::pushed;
  }
};

// A map keeps the last of a repeated key and fails, as the tree does, with
// the first bad entry in key order. A bad entry costs no throw where its
// value is of a kind T refuses, or a record that fails.
template <class T>
class MapReader final : public Reader {
 public:
  using Map = std::map<std::string, T>;
  MapReader(Map& out, EventStack& stack) : out_(out), stack_(stack) {}
  void key(std::string_view name) override {
    stack_.charge(kMapEntryBytes<Map>);
    auto [it, added] = out_.try_emplace(std::string(name));
    if (!added) {
      // A repeated key starts its value afresh (made anew rather than
      // assigned, which GCC 12 at -O2 wrongly calls maybe-uninitialized).
      it = out_.erase(it);
      it = out_.try_emplace(it, std::string(name));
      if (auto b = bad_.find(name); b != bad_.end()) bad_.erase(b);
    }
    current_ = it;
  }
  void value(Json&& v) override {
    if (!refused(kindOf(v))) Stream<T>::value(current_->second, std::move(v));
  }
  void whole(WholeNumber n) override {
    if (!refused(ValueKind::whole)) streamWhole(current_->second, n);
  }
  void text(const TextValue& v) override {
    if (!refused(ValueKind::text)) Stream<T>::text(current_->second, v);
  }
  Opened open(bool object, EventStack& stack) override {
    if (refused(object ? ValueKind::object : ValueKind::list)) return Opened::skipped;
    return Stream<T>::open(current_->second, object, stack);
  }
  bool absorb(DecodeError& e) override {
    bad_.insert_or_assign(current_->first, std::move(e));
    return true;
  }
  DecodeError* close() override {
    if (bad_.empty()) return nullptr;
    auto first = bad_.begin();
    first->second = first->second.under(first->first);
    return &first->second;
  }

 private:
  static constexpr Refusal kRefused = refusalOf<T>();

  // A value of a kind T refuses: the entry is bad, nothing thrown.
  bool refused(ValueKind kind) {
    if (!kRefused.refuses(kind)) return false;
    bad_.insert_or_assign(current_->first, DecodeError({}, kRefused.reason));
    return true;
  }

  Map& out_;
  EventStack& stack_;
  typename Map::iterator current_{};
  std::map<std::string, DecodeError, std::less<>> bad_;  // by key, the error inside its value
};

template <class T>
requires std::default_initializable<T>
struct Stream<std::map<std::string, T>> {
  using Map = std::map<std::string, T>;
  static void value(Map& out, Json&& v) { out = Codec<Map>::decode(v); }
  static void text(Map&, const TextValue&) { fail("expected an object"); }
  static Opened open(Map& out, bool object, EventStack& stack) {
    if (!object) fail("expected an object");
    stack.push<MapReader<T>>(out, stack);
    return Opened::pushed;
  }
};

// ---- field tables ----

// How a field reads when its key is absent or null.
enum class WhenAbsent : std::uint8_t {
  absent,   // the field is absent
  missing,  // the record fails: "missing"
  empty,    // the field holds the empty value
};

// How a field reads a value of the wrong kind.
enum class WhenBad : std::uint8_t {
  fails,    // the record fails, the path naming the key
  dropped,  // the field is absent
  logged,   // the field is absent, and the library's log says which key
};

// What a field does with its member, the record given untyped.
struct FieldOps {
  void (*clear)(void* record);
  void (*makeEmpty)(void* record);
  void (*fromTree)(void* record, const Json& v);
  void (*value)(void* record, Json&& v);
  void (*whole)(void* record, WholeNumber n);
  void (*text)(void* record, const TextValue& v);
  Opened (*open)(void* record, bool object, EventStack& stack);
  // Writes the member under `key` when it is present.
  void (*write)(const void* record, OrderedJson& out, std::string_view key);
  // Whether the member of two records would be written the same.
  bool (*same)(const void* a, const void* b);
  // The kinds of value the member's codec refuses outright.
  Refusal refused;
};

// One key of a record: the member it fills and its rules (by default an
// absent or null key gives an absent field, a bad value fails the record; the
// field is written in its place in the table).
struct Field {
  std::string_view key;
  FieldOps ops;
  WhenAbsent whenAbsent = WhenAbsent::absent;
  WhenBad whenBad = WhenBad::fails;
  bool late = false;  // written after the fields that are not

  constexpr Field required() const { return with(WhenAbsent::missing, whenBad); }
  constexpr Field emptyWhenAbsent() const { return with(WhenAbsent::empty, whenBad); }
  constexpr Field lenient() const { return with(whenAbsent, WhenBad::dropped); }
  constexpr Field lenientLogged() const { return with(whenAbsent, WhenBad::logged); }
  // Written after the fields not so marked (in table order among themselves),
  // for a record that writes its keys in an order other than it reads them.
  constexpr Field writtenLast() const {
    Field f = *this;
    f.late = true;
    return f;
  }

 private:
  constexpr Field with(WhenAbsent a, WhenBad b) const {
    Field f = *this;
    f.whenAbsent = a;
    f.whenBad = b;
    return f;
  }
};

// The fields of one record, and a lookup by key.
class FieldTableBase {
 public:
  // `record` names the record in the log lines of lenient keys.
  FieldTableBase(const char* record, std::vector<Field> fields);
  const char* record() const { return record_; }
  const std::vector<Field>& fields() const { return fields_; }
  // The position of `key` in fields(), or -1.
  int find(std::string_view key) const;
  // The fields whose absence does more than leave them absent, one bit each.
  std::uint64_t absentRules() const { return absentRules_; }
  // The key order of a text before it meets a record of the table (see
  // KeyOrder): its keys in table order.
  const KeyOrder::Guess* firstGuesses() const { return firstGuesses_.data(); }

 private:
  // Places every key in slots_ of `size`; true when no two keys share a slot.
  bool placeKeys(std::size_t size);

  const char* record_;
  std::vector<Field> fields_;
  std::vector<std::int8_t> slots_;  // open addressing over fields_, -1 empty
  std::uint64_t absentRules_ = 0;
  std::vector<KeyOrder::Guess> firstGuesses_;  // one per field and two more
};

inline KeyOrder EventStack::keyOrder(const FieldTableBase& table) {
  const KeyOrder::Guess* kept = nearKeyOrders_ == 0 && !far_ ? nullptr : keptKeyOrder(table);
  return {kept ? kept : table.firstGuesses(), table.fields().size() + 1};
}

template <class R>
class FieldTable : public FieldTableBase {
 public:
  using FieldTableBase::FieldTableBase;
};

template <class R>
concept FieldRecord = requires {
  { R::jsonFields() } -> std::same_as<const FieldTable<R>&>;
};

// Whether two values would be written as the same JSON, found without writing
// them: see sameEncoding below.
template <class V>
bool sameEncoding(const V& a, const V& b);

namespace detail {

// What a member does when filled: the value it holds when present.
template <class M>
struct Slot {  // a field that is always there
  using Value = M;
  static M& fill(M& m) { return m; }
  static void clear(M& m) { m = M{}; }
  static const M* held(const M& m) { return &m; }
};
template <class V>
struct Slot<std::optional<V>> {
  using Value = V;
  static V& fill(std::optional<V>& m) { return m.emplace(); }
  static void clear(std::optional<V>& m) { m.reset(); }
  static const V* held(const std::optional<V>& m) { return m ? &*m : nullptr; }
};
template <class V>
struct Slot<HeapOptional<V>> {
  using Value = V;
  static V& fill(HeapOptional<V>& m) { return m.emplace(); }
  static void clear(HeapOptional<V>& m) { m.reset(); }
  static const V* held(const HeapOptional<V>& m) { return m ? &*m : nullptr; }
};
template <class V>
struct Slot<std::shared_ptr<V>> {
  using Value = std::shared_ptr<V>;
  static std::shared_ptr<V>& fill(std::shared_ptr<V>& m) { return m; }
  static void clear(std::shared_ptr<V>& m) { m = nullptr; }
  static const std::shared_ptr<V>* held(const std::shared_ptr<V>& m) { return m ? &m : nullptr; }
};

template <class>
struct MemberOf;
template <class R, class M>
struct MemberOf<M R::*> {
  using Record = R;
  using Member = M;
};

template <auto Member>
struct MemberOps {
  using R = typename MemberOf<decltype(Member)>::Record;
  using M = typename MemberOf<decltype(Member)>::Member;
  using S = Slot<M>;
  using V = typename S::Value;
  static M& member(void* r) { return static_cast<R*>(r)->*Member; }

  static void clear(void* r) { S::clear(member(r)); }
  static void makeEmpty(void* r) { S::fill(member(r)); }
  static void fromTree(void* r, const Json& v) { S::fill(member(r)) = Codec<V>::decode(v); }
  static void value(void* r, Json&& v) { Stream<V>::value(S::fill(member(r)), std::move(v)); }
  static void whole(void* r, WholeNumber n) { streamWhole(S::fill(member(r)), n); }
  static void text(void* r, const TextValue& v) {
    if constexpr (std::is_same_v<M, std::optional<std::string>>) {
      member(r).emplace(v.take());
    } else {
      Stream<V>::text(S::fill(member(r)), v);
    }
  }
  static Opened open(void* r, bool object, EventStack& stack) {
    return Stream<V>::open(S::fill(member(r)), object, stack);
  }
  static void write(const void* r, OrderedJson& out, std::string_view key) {
    if (const V* v = S::held(static_cast<const R*>(r)->*Member)) out[std::string(key)] = Codec<V>::encode(*v);
  }
  static bool same(const void* a, const void* b) {
    const V* x = S::held(static_cast<const R*>(a)->*Member);
    const V* y = S::held(static_cast<const R*>(b)->*Member);
    return x && y ? sameEncoding(*x, *y) : x == y;
  }
  static constexpr Refusal refused() { return refusalOf<V>(); }
};

template <class>
struct IsVector : std::false_type {};
template <class E>
struct IsVector<std::vector<E>> : std::true_type {};
template <class>
struct IsTextMap : std::false_type {};
template <class E>
struct IsTextMap<std::map<std::string, E>> : std::true_type {};
template <class>
struct IsShared : std::false_type {};
template <class E>
struct IsShared<std::shared_ptr<E>> : std::true_type {};

// A member filled from a value of another type W, through `Convert(W)`. A W
// that is a list is read from events into a W, converted when the list ends;
// other lists and objects are read as trees.
template <auto Member, auto Convert, class W>
struct ConvertedOps : MemberOps<Member> {
  using Base = MemberOps<Member>;
  static void fromTree(void* r, const Json& v) { Base::S::fill(Base::member(r)) = Convert(Codec<W>::decode(v)); }
  static void value(void* r, Json&& v) { fromTree(r, v); }
  static void whole(void* r, WholeNumber n) { fromTree(r, n.json()); }
  static void text(void* r, const TextValue& v) { fromTree(r, Json(v.take())); }
  static Opened open(void* r, bool object, EventStack& stack);
  static constexpr Refusal refused() { return refusalOf<W>(); }
};

// The contents of the list read by ConvertedOps: read as W's own list reader
// reads them, stored through `Convert` at the end.
template <auto Member, auto Convert, class W>
class ConvertedListReader final : public Reader {
 public:
  ConvertedListReader(void* record, EventStack& stack) : record_(record), list_(read_, stack) {}
  void value(Json&& v) override { list_.value(std::move(v)); }
  void whole(WholeNumber n) override { list_.whole(n); }
  void text(const TextValue& v) override { list_.text(v); }
  Opened open(bool object, EventStack& stack) override { return list_.open(object, stack); }
  void tree(Json&& v) override { list_.tree(std::move(v)); }
  bool absorb(DecodeError& e) override { return list_.absorb(e); }
  DecodeError* close() override {
    list_.close();
    using Ops = ConvertedOps<Member, Convert, W>;
    Ops::S::fill(Ops::member(record_)) = Convert(read_);
    return nullptr;
  }

 private:
  void* record_;
  W read_;
  ListReader<typename W::value_type> list_;
};

template <auto Member, auto Convert, class W>
Opened ConvertedOps<Member, Convert, W>::open(void* r, bool object, EventStack& stack) {
  if constexpr (IsVector<W>::value) {
    if (object) fail("expected a list");
    stack.push<ConvertedListReader<Member, Convert, W>>(r, stack);
    return Opened::pushed;
  } else {
    return Opened::tree;
  }
}

template <class Ops>
constexpr FieldOps opsOf() {
  return {&Ops::clear, &Ops::makeEmpty, &Ops::fromTree, &Ops::value, &Ops::whole,
          &Ops::text,  &Ops::open,      &Ops::write,    &Ops::same,  Ops::refused()};
}

template <class>
struct ArgumentOf;
template <class Out, class In>
struct ArgumentOf<Out (*)(In)> {
  using type = std::remove_cvref_t<In>;
};

// Reads one record of a table from events.
class RecordReader final : public Reader {
 public:
  RecordReader(void* record, const FieldTableBase& table, EventStack& stack)
      : record_(record), table_(table), stack_(stack), order_(stack.keyOrder(table)) {}
  void key(std::string_view name) override;
  void value(Json&& v) override;
  void whole(WholeNumber n) override;
  void text(const TextValue& v) override;
  Opened open(bool object, EventStack& stack) override;
  bool absorb(DecodeError& e) override;
  DecodeError* close() override;

 private:
  const Field* current() const { return &table_.fields()[static_cast<std::size_t>(current_)]; }
  // A value of a kind the current field refuses: the field is bad, nothing thrown.
  [[gnu::always_inline]] inline bool refused(ValueKind kind);
  [[gnu::noinline]] void refuse();
  // A key that is not the one guessed, or met again, or after a bad value.
  [[gnu::noinline]] void otherKey(std::string_view name);

  void* record_;
  const FieldTableBase& table_;
  EventStack& stack_;
  KeyOrder order_;
  std::uint32_t after_ = 0;  // where in order_ the next key is guessed
  int current_ = -1;         // the field whose value comes next; -1: an unknown key
  std::uint64_t seen_ = 0;   // fields with a value that is not null, one bit each
  // Fields whose value was bad, with the error inside the value.
  std::vector<std::pair<int, DecodeError>> bad_;
};

// Reads the whole record from a tree, in table order.
void readFieldsInto(void* record, const Json& j, const FieldTableBase& table);

// Writes the present fields of the record, in table order (late ones last).
OrderedJson writeFieldsOf(const void* record, const FieldTableBase& table);
bool sameFieldsOf(const void* a, const void* b, const FieldTableBase& table);

// The reader of the one top-level value of a text: keeps the first failure.
class DocumentBase : public Reader {
 public:
  bool absorb(DecodeError& e) override {
    if (!failure_) failure_ = e;
    return true;
  }
  void finish() const {
    if (failure_) throw *failure_;
  }

 private:
  std::optional<DecodeError> failure_;
};

template <class T>
class DocumentReader final : public DocumentBase {
 public:
  explicit DocumentReader(T& out) : out_(out) {}
  void value(Json&& v) override { Stream<T>::value(out_, std::move(v)); }
  void whole(WholeNumber n) override { streamWhole(out_, n); }
  void text(const TextValue& v) override { Stream<T>::text(out_, v); }
  Opened open(bool object, EventStack& stack) override { return Stream<T>::open(out_, object, stack); }

 private:
  T& out_;
};

}  // namespace detail

// A field of the record that holds `Member`, read as the member's type.
template <auto Member>
constexpr Field field(std::string_view key) {
  return {key, detail::opsOf<detail::MemberOps<Member>>()};
}

// A field read as the argument type of `Convert` and stored as what it returns.
template <auto Member, auto Convert>
constexpr Field field(std::string_view key) {
  using W = typename detail::ArgumentOf<decltype(Convert)>::type;
  return {key, detail::opsOf<detail::ConvertedOps<Member, Convert, W>>()};
}

template <FieldRecord R>
R readFields(const Json& j, const FieldTable<R>& table) {
  R r;
  detail::readFieldsInto(&r, j, table);
  return r;
}

template <FieldRecord R>
OrderedJson writeFields(const R& r, const FieldTable<R>& table) {
  return detail::writeFieldsOf(&r, table);
}

// Whether two records would be written the same (writeFields), field by
// field: both absent, or both present and written the same.
template <FieldRecord R>
bool sameFields(const R& a, const R& b) {
  return detail::sameFieldsOf(&a, &b, R::jsonFields());
}

// Texts, numbers and Booleans compare as values (texts also as the valid
// UTF-8 they are written as), lists and maps element by element, records with
// a field table field by field (such a record writes its table), shared
// records through the pointer; anything else by its encoding.
template <class V>
bool sameEncoding(const V& a, const V& b) {
  if constexpr (FieldRecord<V>) {
    return sameFields(a, b);
  } else if constexpr (std::is_same_v<V, std::string>) {
    return a == b || dizodi::detail::toValidUtf8(a) == dizodi::detail::toValidUtf8(b);
  } else if constexpr (std::is_arithmetic_v<V>) {
    return a == b;
  } else if constexpr (detail::IsVector<V>::value) {
    using E = typename V::value_type;
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const E& x, const E& y) { return sameEncoding<E>(x, y); });
  } else if constexpr (detail::IsTextMap<V>::value) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
      return x.first == y.first && sameEncoding(x.second, y.second);
    });
  } else if constexpr (detail::IsShared<V>::value) {
    if (a == b) return true;
    return a && b ? sameEncoding<typename V::element_type>(*a, *b) : Codec<V>::encode(a) == Codec<V>::encode(b);
  } else {
    return Codec<V>::encode(a) == Codec<V>::encode(b);
  }
}

template <class V>
constexpr Refusal refusalOf() {
  constexpr auto all = static_cast<std::uint8_t>((1u << (static_cast<int>(ValueKind::object) + 1)) - 1);
  constexpr auto but = [](std::initializer_list<ValueKind> taken) {
    std::uint8_t kinds = all;
    for (ValueKind k : taken) kinds &= static_cast<std::uint8_t>(~(1u << static_cast<int>(k)));
    return kinds;
  };
  using K = ValueKind;
  if constexpr (std::is_same_v<V, std::string>) {
    return {but({K::text}), "expected text"};
  } else if constexpr (std::is_same_v<V, bool>) {
    return {but({K::boolean}), "expected a Boolean"};
  } else if constexpr (std::is_integral_v<V>) {
    return {but({K::whole, K::floating}), "expected an integer"};
  } else if constexpr (std::is_floating_point_v<V>) {
    return {but({K::whole, K::floating}), "expected a number"};
  } else if constexpr (RawEnum<V>) {
    using Raw = std::remove_cvref_t<RawOf<V>>;
    return refusalOf<std::conditional_t<std::is_same_v<Raw, std::string_view>, std::string, Raw>>();
  } else if constexpr (FieldRecord<V> || detail::IsTextMap<V>::value) {
    return {but({K::object}), "expected an object"};
  } else if constexpr (detail::IsVector<V>::value) {
    return {but({K::list}), "expected a list"};
  } else {
    return {};
  }
}

template <FieldRecord R>
struct Stream<R> {
  static void value(R& out, Json&& v) { out = R::fromJson(v); }
  static void text(R&, const TextValue&) { fail("expected an object"); }
  static Opened open(R& out, bool object, EventStack& stack) {
    if (!object) fail("expected an object");
    stack.push<detail::RecordReader>(&out, R::jsonFields(), stack);
    return Opened::pushed;
  }
};

template <FieldRecord R>
struct Stream<std::shared_ptr<R>> {
  static void value(std::shared_ptr<R>& out, Json&& v) { out = Codec<std::shared_ptr<R>>::decode(v); }
  static void text(std::shared_ptr<R>& out, const TextValue& v) { value(out, Json(v.take())); }
  static Opened open(std::shared_ptr<R>& out, bool object, EventStack& stack) {
    stack.charge(sizeof(R));
    out = std::make_shared<R>();
    return Stream<R>::open(*out, object, stack);
  }
};

// Decodes text read straight from the parser's events, throwing DecodeError:
// the same value and errors as decode(parse(text)), but for a text whose
// values take more than `decodeLimit` bytes (see kMaxDecodedBytes).
template <class T>
void decodeEventsInto(T& out, std::string_view text, std::size_t decodeLimit) {
  detail::DocumentReader<T> document(out);
  detail::readEvents(text, document, decodeLimit);
  document.finish();
}

template <class T>
T decodeEvents(std::string_view text, std::size_t decodeLimit) {
  T out{};
  decodeEventsInto(out, text, decodeLimit);
  return out;
}

}  // namespace dizodi::json

// JSON text to Lua values: parsing with a depth limit and exact numbers, the
// parser's error texts with line and column, and building the Lua value.
#include <rapidjson/document.h>
#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "memory_account.h"
#include "varnok/lua/json.h"
#include "varnok/lua/memory.h"
#include "varnok/lua/protected_call.h"
#include "varnok/lua/state.h"
#include "varnok/lua/stop.h"
#include "varnok/text/utf8.h"

namespace varnok::lua {

namespace {

// ---- Memory -------------------------------------------------------------------

// The base allocator of a document: malloc, with every block counted in the account of the
// state it is parsed for (none: not counted). It never refuses, since rapidjson does not
// check for a null block; the builder looks at the cap before each value instead. Each block
// carries its account and size in front: rapidjson frees with neither.
class CountingAllocator {
 public:
  static const bool kNeedFree = true;

  CountingAllocator() = default;
  explicit CountingAllocator(internal::MemoryAccount* account) : account_(account) {}

  void* Malloc(size_t size) {
    if (size == 0) return nullptr;
    auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
    if (header == nullptr) return nullptr;
    *header = Header{account_, size};
    if (account_ != nullptr) account_->add(size);
    return header + 1;
  }
  // In place where the system can (a large block moves by remapping, not copying): the
  // document's stack grows this way to hold every element of a long array.
  void* Realloc(void* original, size_t /*original_size*/, size_t new_size) {
    if (original == nullptr) return Malloc(new_size);
    if (new_size == 0) {
      Free(original);
      return nullptr;
    }
    Header* header = static_cast<Header*>(original) - 1;
    const Header old = *header;
    auto* moved = static_cast<Header*>(std::realloc(header, sizeof(Header) + new_size));
    if (moved == nullptr) return nullptr;
    moved->size = new_size;
    if (old.account != nullptr) {
      old.account->remove(old.size);
      old.account->add(new_size);
    }
    return moved + 1;
  }
  static void Free(void* block) {
    if (block == nullptr) return;
    Header* header = static_cast<Header*>(block) - 1;
    if (header->account != nullptr) header->account->remove(header->size);
    std::free(header);
  }

 private:
  struct alignas(16) Header {
    internal::MemoryAccount* account;
    size_t size;
  };

  internal::MemoryAccount* account_ = nullptr;
};

using Pool = rapidjson::MemoryPoolAllocator<CountingAllocator>;
// rapidjson's own chunk size (its constant is private).
constexpr size_t kPoolChunkBytes = size_t{64} << 10;
using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, Pool, CountingAllocator>;
using JsonValue = Document::ValueType;

}  // namespace

struct JsonDocument::Impl {
  explicit Impl(internal::MemoryAccount* account = nullptr) : base(account) {}

  CountingAllocator base;
  Pool pool{kPoolChunkBytes, &base};
  Document document{&pool, 1024, &base};
};

namespace {

// ---- Numbers ----------------------------------------------------------------

// The decimal exponent of the leading digit of a JSON number text (whose
// grammar the reader has checked), saturated; INT64_MIN for zero.
int64_t leading_exponent(std::string_view text) {
  size_t i = text[0] == '-' ? 1 : 0;
  const size_t integer_start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  int64_t position = 0;
  bool found = false;
  if (text[integer_start] != '0') {
    // The leading digit of an integer part with n digits has exponent n - 1: "1500" has four
    // digits, giving 3.
    position = static_cast<int64_t>(i - integer_start) - 1;
    found = true;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    int64_t fraction_digit = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      ++fraction_digit;
      if (!found && text[i] != '0') {
        // The first nonzero fraction digit sets the exponent: in "0.0025" it is the third digit,
        // giving -3.
        position = -fraction_digit;
        found = true;
      }
    }
  }
  // Returning before the exponent is read keeps "0e999" a zero, however large its exponent.
  if (!found) return INT64_MIN;
  int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      // The cap of 2^40 leaves ample room for the multiplication by 10, so a very long exponent
      // cannot overflow int64_t.
      exponent = std::min<int64_t>(exponent * 10 + (text[i] - '0'), int64_t{1} << 40);
    }
    if (negative) exponent = -exponent;
  }
  // For "0.0025e5" this is -3 + 5 = 2, matching 250 = 2.5e2.
  return position + exponent;
}

// Correctly rounded; false when the magnitude is beyond the double range.
// Values below the smallest subnormal round to a signed zero.
bool parse_number(std::string_view text, double& value) {
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec == std::errc()) return true;
  if (result.ec != std::errc::result_out_of_range) return false;
  // std::from_chars reports overflow and underflow with the same code, so the decimal exponent
  // tells them apart. "1e999" gives 999 and is refused; "-1e-999" gives -999 and becomes -0.0.
  if (leading_exponent(text) > 0) return false;
  value = text[0] == '-' ? -0.0 : 0.0;
  return true;
}

// ---- Reading ------------------------------------------------------------------

// A text read to its end without a look at the stop (its events are looked at): for
// documents, whose texts are short. Quicker than the stream below by about 15 % (2 KB events,
// `bench/lua/lua_json_bench`).
struct WholeTextStream : rapidjson::MemoryStream {
  WholeTextStream(std::string_view text, lua_State* /*L*/)
      : rapidjson::MemoryStream(text.data(), text.size()) {}
  bool stopped() const { return false; }
};

// The text as rapidjson's MemoryStream reads it, except that every kWindowBytes it looks at
// the stop request: a long string, number or run of spaces is read without any event in
// between. Once a stop is seen it reads as if the text ended there (the parser then fails,
// and stopped() tells why).
class StoppableStream {
 public:
  using Ch = char;
  static constexpr size_t kWindowBytes = size_t{64} << 10;

  StoppableStream(std::string_view text, lua_State* L)
      : begin_(text.data()), src_(text.data()), end_(text.data() + text.size()), L_(L) {
    window_end_ = std::min(end_, src_ + kWindowBytes);
  }

  Ch Peek() {
    if (src_ == window_end_ && !next_window()) return '\0';
    return *src_;
  }
  Ch Take() {
    if (src_ == window_end_ && !next_window()) return '\0';
    return *src_++;
  }
  size_t Tell() const { return static_cast<size_t>(src_ - begin_); }
  bool stopped() const { return stopped_; }

  // Writing is not supported (rapidjson's stream concept asks for these).
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

 private:
  [[gnu::noinline]] bool next_window() {
    if (src_ == end_ || stopped_) return false;
    if (stop_requested(L_)) {
      stopped_ = true;
      return false;
    }
    window_end_ = std::min(end_, src_ + kWindowBytes);
    return true;
  }

  const Ch* begin_;
  const Ch* src_;
  const Ch* end_;
  const Ch* window_end_;
  lua_State* L_;
  bool stopped_ = false;
};

enum class Fault { kNone, kTooDeep, kNumberOutOfRange, kInvalidString, kOutOfMemory, kStopped };

// Passes the reader's events on to a sink (the document, or the sizes of a text that is
// built straight into Lua), enforcing the depth limit, converting numbers exactly and
// rejecting strings that unescape to invalid UTF-8 (lone surrogates written as \u escapes).
template <class Sink>
class CheckedEvents {
 public:
  // With a state: counted against its cap and stopped by its stop request.
  CheckedEvents(Sink& sink, lua_State* L)
      : sink_(sink), L_(L), account_(L == nullptr ? nullptr : internal::account_of(L)) {}

  Fault fault() const { return fault_; }

  bool Null() { return room(0) && sink_.Null(); }
  bool Bool(bool value) { return room(0) && sink_.Bool(value); }
  bool Int(int value) { return room(0) && sink_.Double(value); }
  bool Uint(unsigned value) { return room(0) && sink_.Double(value); }
  bool Int64(int64_t value) { return room(0) && sink_.Double(static_cast<double>(value)); }
  bool Uint64(uint64_t value) { return room(0) && sink_.Double(static_cast<double>(value)); }
  bool Double(double value) { return room(0) && sink_.Double(value); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    double value = 0;
    if (!parse_number(std::string_view(text, length), value)) return fail(Fault::kNumberOutOfRange);
    return room(0) && sink_.Double(value);
  }
  bool String(const char* text, rapidjson::SizeType length, bool copy) {
    if (!room(length)) return false;
    // A long string is checked a piece at a time, with a look at the stop after each.
    const std::string_view string(text, length);
    const std::optional<bool> valid = L_ == nullptr || length < kLongStringBytes
                                          ? text::is_valid_utf8(string)
                                          : is_valid_utf8_unless_stopped(L_, string);
    if (!valid) return fail(Fault::kStopped);
    if (!*valid) return fail(Fault::kInvalidString);
    return sink_.String(text, length, copy);
  }
  bool Key(const char* text, rapidjson::SizeType length, bool copy) {
    return String(text, length, copy);
  }
  bool StartObject() { return room(0) && enter() && sink_.StartObject(); }
  bool EndObject(rapidjson::SizeType count) {
    --depth_;
    return room(0) && sink_.EndObject(count);
  }
  bool StartArray() { return room(0) && enter() && sink_.StartArray(); }
  bool EndArray(rapidjson::SizeType count) {
    --depth_;
    return room(0) && sink_.EndArray(count);
  }

 private:
  // Before each value: whether what the sink may allocate for it still fits under the cap,
  // and now and then whether a stop was asked for.
  bool room(size_t string_bytes) {
    if (L_ == nullptr) return true;
    if (++events_ % kEventsPerStopCheck == 0 && stop_requested(L_)) return fail(Fault::kStopped);
    if (account_ == nullptr) return true;
    return account_->admits(sink_.may_allocate(string_bytes)) || out_of_memory();
  }
  static constexpr size_t kEventsPerStopCheck = 4096;
  static constexpr size_t kLongStringBytes = size_t{64} << 10;

  bool enter() { return ++depth_ <= kMaxJsonDepth || fail(Fault::kTooDeep); }
  bool out_of_memory() { return fail(Fault::kOutOfMemory); }
  bool fail(Fault fault) {
    fault_ = fault;
    return false;
  }

  Sink& sink_;
  lua_State* L_;
  internal::MemoryAccount* account_;
  size_t events_ = 0;
  int depth_ = 0;
  Fault fault_ = Fault::kNone;
};

// The document as a sink; what a value may allocate is a chunk of the pool, its string, and
// the growth of the document's stack, which holds the values of the open arrays and objects.
class DocumentSink {
 public:
  explicit DocumentSink(Document& document) : document_(document) {}

  bool Null() { return document_.Null(); }
  bool Bool(bool value) { return document_.Bool(value); }
  bool Double(double value) { return document_.Double(value); }
  bool String(const char* text, rapidjson::SizeType length, bool copy) {
    return document_.String(text, length, copy);
  }
  bool StartObject() { return document_.StartObject(); }
  bool EndObject(rapidjson::SizeType count) { return document_.EndObject(count); }
  bool StartArray() { return document_.StartArray(); }
  bool EndArray(rapidjson::SizeType count) { return document_.EndArray(count); }

  size_t may_allocate(size_t string_bytes) const {
    return kPoolChunkBytes + string_bytes + 2 * document_.GetStackCapacity();
  }

 private:
  Document& document_;
};

// The element and member counts of a text's arrays and objects, in the order they open:
// what building it straight into Lua needs to make each table at its size at once. Counted
// in the state's account (none: not counted) while it lives.
class ContainerSizes {
 public:
  explicit ContainerSizes(internal::MemoryAccount* account) : account_(account) {
    open_.reserve(kMaxJsonDepth + 1);
  }
  ContainerSizes(const ContainerSizes&) = delete;
  ContainerSizes& operator=(const ContainerSizes&) = delete;
  ~ContainerSizes() {
    if (account_ != nullptr) account_->remove(sizes_.capacity() * sizeof(uint32_t));
  }

  bool Null() { return true; }
  bool Bool(bool) { return true; }
  bool Double(double) { return true; }
  bool String(const char*, rapidjson::SizeType, bool) { return true; }
  bool StartObject() { return open(); }
  bool EndObject(rapidjson::SizeType count) { return close(count); }
  bool StartArray() { return open(); }
  bool EndArray(rapidjson::SizeType count) { return close(count); }

  // The next growth of the list, when it is full.
  size_t may_allocate(size_t /*string_bytes*/) const {
    return sizes_.size() < sizes_.capacity() ? 0 : grown_capacity() * sizeof(uint32_t);
  }

  uint32_t operator[](size_t i) const { return sizes_[i]; }

 private:
  bool open() {
    if (sizes_.size() == sizes_.capacity()) {
      const size_t before = sizes_.capacity();
      sizes_.reserve(grown_capacity());
      if (account_ != nullptr) account_->add((sizes_.capacity() - before) * sizeof(uint32_t));
    }
    open_.push_back(sizes_.size());
    sizes_.push_back(0);
    return true;
  }
  bool close(rapidjson::SizeType count) {
    sizes_[open_.back()] = count;
    open_.pop_back();
    return true;
  }
  size_t grown_capacity() const { return std::max<size_t>(64, 2 * sizes_.capacity()); }

  internal::MemoryAccount* account_;
  std::vector<uint32_t> sizes_;
  std::vector<size_t> open_;  // at most kMaxJsonDepth
};

const char* describe(rapidjson::ParseErrorCode code, Fault fault) {
  switch (code) {
    case rapidjson::kParseErrorTermination:
      switch (fault) {
        case Fault::kTooDeep:
          return "arrays and objects nested more than 127 levels deep";
        case Fault::kNumberOutOfRange:
          return "number out of range";
        case Fault::kInvalidString:
          return "invalid UTF-16 surrogate in a string";
        case Fault::kOutOfMemory:
        case Fault::kStopped:
        case Fault::kNone:
          break;
      }
      return "parsing stopped";
    case rapidjson::kParseErrorDocumentEmpty:
    case rapidjson::kParseErrorValueInvalid:
      return "expected a value";
    case rapidjson::kParseErrorDocumentRootNotSingular:
      return "unexpected characters after the document";
    case rapidjson::kParseErrorObjectMissName:
      return "expected a member name in double quotes";
    case rapidjson::kParseErrorObjectMissColon:
      return "expected ':' after a member name";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return "expected ',' or '}' after an object member";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return "expected ',' or ']' after an array element";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
      return "invalid \\u escape in a string";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return "invalid UTF-16 surrogate in a string";
    case rapidjson::kParseErrorStringEscapeInvalid:
      return "invalid escape in a string";
    case rapidjson::kParseErrorStringMissQuotationMark:
      return "unterminated string";
    case rapidjson::kParseErrorStringInvalidEncoding:
      return "invalid UTF-8 in a string";
    case rapidjson::kParseErrorNumberTooBig:
      return "number out of range";
    case rapidjson::kParseErrorNumberMissFraction:
      return "expected a digit after the decimal point";
    case rapidjson::kParseErrorNumberMissExponent:
      return "expected a digit in the exponent";
    default:
      return "syntax error";
  }
}

// " at line <l> column <c>": lines and columns from 1, columns in characters.
std::string position_text(std::string_view text, size_t offset) {
  // An offset past the end is treated as the end, which keeps the loop within the text.
  offset = std::min(offset, text.size());
  size_t line = 1;
  size_t column = 1;
  for (size_t i = 0; i < offset; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ++line;
      column = 1;
    } else if ((byte & 0xC0) != 0x80) {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The reader reports a raw control character in a string as a bad escape.
const char* describe_at(std::string_view text, size_t offset, rapidjson::ParseErrorCode code,
                        Fault fault) {
  if (code == rapidjson::kParseErrorStringEscapeInvalid && offset < text.size() &&
      static_cast<unsigned char>(text[offset]) < 0x20) {
    return "unescaped control character in a string";
  }
  return describe(code, fault);
}

absl::Status parse_error(std::string_view text, const char* description, size_t offset) {
  return absl::InvalidArgumentError(description + position_text(text, offset));
}

// The checking read, with every check, and the building read of a text it passed.
constexpr unsigned kCheckingFlags = rapidjson::kParseIterativeFlag |
                                    rapidjson::kParseValidateEncodingFlag |
                                    rapidjson::kParseNumbersAsStringsFlag;
constexpr unsigned kBuildingFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;

// Runs `parse(reader, stream)` over `text` read by a Stream, which gives the fault its events met,
// and decides what the read came to: stopped, past the cap, a syntax error with its position,
// characters after the document, or fine.
template <class Stream, class Parse>
absl::Status read_json(std::string_view text, lua_State* L, Parse parse) {
  Stream stream(text, L);
  rapidjson::Reader reader;
  const Fault fault = parse(reader, stream);
  if (fault == Fault::kStopped || stream.stopped()) {
    return absl::CancelledError(std::string(kStopMessage));
  }
  if (fault == Fault::kOutOfMemory) {
    return absl::ResourceExhaustedError(std::string(kNotEnoughMemory));
  }
  if (reader.HasParseError()) {
    const size_t offset = reader.GetErrorOffset();
    return parse_error(text, describe_at(text, offset, reader.GetParseErrorCode(), fault), offset);
  }
  // The stream reads a NUL byte as the end of the text.
  if (stream.Tell() != text.size()) {
    return parse_error(text, "unexpected characters after the document", stream.Tell());
  }
  return absl::OkStatus();
}

// ---- Building the Lua value ---------------------------------------------------------

// Counts the values pushed, to look at the stop request every kValuesPerStopCheck.
struct PushCount {
  static constexpr size_t kValuesPerStopCheck = 4096;
  size_t values = 0;
};

void push_value(lua_State* L, const JsonValue& value, int marker, PushCount& count) {
  if (++count.values % PushCount::kValuesPerStopCheck == 0 && stop_requested(L)) raise_stop(L);
  switch (value.GetType()) {
    case rapidjson::kNullType:
      push_null(L);
      return;
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
      lua_pushboolean(L, value.GetBool());
      return;
    case rapidjson::kNumberType:
      lua_pushnumber(L, value.GetDouble());
      return;
    case rapidjson::kStringType:
      lua_pushlstring(L, value.GetString(), value.GetStringLength());
      return;
    case rapidjson::kArrayType: {
      lua_createtable(L, static_cast<int>(value.Size()), 0);
      int key = 1;
      for (const JsonValue& element : value.GetArray()) {
        push_value(L, element, marker, count);
        lua_rawseti(L, -2, key++);
      }
      lua_pushvalue(L, marker);
      lua_setmetatable(L, -2);
      return;
    }
    case rapidjson::kObjectType:
      lua_createtable(L, 0, static_cast<int>(value.MemberCount()));
      for (const auto& member : value.GetObject()) {
        lua_pushlstring(L, member.name.GetString(), member.name.GetStringLength());
        push_value(L, member.value, marker, count);
        lua_rawset(L, -3);
      }
      return;
  }
}

int push_document(lua_State* L) {
  const auto* value = static_cast<const JsonValue*>(lua_touserdata(L, 1));
  lua_pop(L, 1);
  // Two slots per level at most; the depth is bounded by the parser.
  if (!lua_checkstack(L, 2 * kMaxJsonDepth + 8)) luaL_error(L, "stack overflow");
  push_array_marker(L);
  PushCount count;
  push_value(L, *value, lua_gettop(L), count);
  return 1;
}

// Runs the function and its light userdata on the stack, protected, leaving the value it
// pushed.
absl::Status protected_push(lua_State* L) {
  const int failed = lua_pcall(L, 1, 1, 0);
  if (failed != 0) {
    std::string text = error_value_text(L, -1);
    lua_pop(L, 1);
    // Once a stop is repeated allocations fail too: that memory error is the stop's.
    if (stop_requested(L)) return absl::CancelledError(std::string(kStopMessage));
    if (failed == LUA_ERRMEM) return absl::ResourceExhaustedError(std::string(kNotEnoughMemory));
    return absl::InternalError("failed to convert JSON to a Lua value: " + text);
  }
  return absl::OkStatus();
}

// Builds the value of a text already checked straight onto the stack from the reader's
// events: each table made at its final size, arrays with the array marker. Looks at the stop
// every kValuesPerStopCheck values.
class LuaBuilder {
 public:
  LuaBuilder(lua_State* L, const ContainerSizes& sizes, int marker)
      : L_(L), sizes_(sizes), marker_(marker) {}

  bool stopped() const { return stopped_; }

  bool Null() {
    push_null(L_);
    return placed();
  }
  bool Bool(bool value) {
    lua_pushboolean(L_, value);
    return placed();
  }
  bool Int(int value) { return Double(value); }
  bool Uint(unsigned value) { return Double(value); }
  bool Int64(int64_t value) { return Double(static_cast<double>(value)); }
  bool Uint64(uint64_t value) { return Double(static_cast<double>(value)); }
  bool Double(double value) {
    lua_pushnumber(L_, value);
    return placed();
  }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    double value = 0;
    parse_number(std::string_view(text, length), value);
    return Double(value);
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    lua_pushlstring(L_, text, length);
    return placed();
  }
  // Stays on the stack under its value.
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    lua_pushlstring(L_, text, length);
    return true;
  }
  bool StartObject() {
    lua_createtable(L_, 0, static_cast<int>(sizes_[next_table_++]));
    next_index_[depth_++] = 0;
    return counted();
  }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    return placed();
  }
  bool StartArray() {
    lua_createtable(L_, static_cast<int>(sizes_[next_table_++]), 0);
    next_index_[depth_++] = 1;
    return counted();
  }
  bool EndArray(rapidjson::SizeType) {
    lua_pushvalue(L_, marker_);
    lua_setmetatable(L_, -2);
    --depth_;
    return placed();
  }

 private:
  static constexpr size_t kValuesPerStopCheck = 4096;

  // The value on top goes into the table under it: under the key pushed before it, or at
  // the array's next index. The whole value stays.
  bool placed() {
    if (depth_ > 0) {
      int& index = next_index_[depth_ - 1];
      if (index == 0) {
        lua_rawset(L_, -3);
      } else {
        lua_rawseti(L_, -2, index++);
      }
    }
    return counted();
  }
  bool counted() {
    if (++values_ % kValuesPerStopCheck != 0 || !stop_requested(L_)) return true;
    stopped_ = true;
    return false;
  }

  lua_State* L_;
  const ContainerSizes& sizes_;
  int marker_;
  size_t next_table_ = 0;
  // Per open table: the array's next index, 0 for an object.
  int next_index_[kMaxJsonDepth + 1] = {};
  int depth_ = 0;
  size_t values_ = 0;
  bool stopped_ = false;
};

// From this length on, json_to_lua builds without a document.
constexpr size_t kBuiltStraightFromBytes = size_t{1} << 20;

struct BuildJob {
  std::string_view text;
  const ContainerSizes* sizes;
};

// Called protected with a BuildJob as light userdata. The text has passed the checking read,
// so this read of it fails only when stopped.
int build_checked_text(lua_State* L) {
  const auto* job = static_cast<const BuildJob*>(lua_touserdata(L, 1));
  lua_pop(L, 1);
  // Two slots per level at most; the depth is bounded by the checking read.
  if (!lua_checkstack(L, 2 * kMaxJsonDepth + 8)) luaL_error(L, "stack overflow");
  push_array_marker(L);
  const int marker = lua_gettop(L);
  LuaBuilder builder(L, *job->sizes, marker);
  StoppableStream stream(job->text, L);
  rapidjson::Reader reader;
  reader.Parse<kBuildingFlags>(stream, builder);
  if (builder.stopped() || stream.stopped()) raise_stop(L);
  if (reader.HasParseError()) luaL_error(L, "the checked text failed to parse");
  return 1;
}

}  // namespace

// ---- JsonDocument ---------------------------------------------------------------------

JsonDocument::JsonDocument() : impl_(std::make_unique<Impl>()) { impl_->document.SetObject(); }
JsonDocument::JsonDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
// Destruction and moves are defined here, where Impl is complete, because the unique_ptr has to be
// able to delete it.
JsonDocument::~JsonDocument() = default;

JsonDocument::Kind JsonDocument::kind() const {
  switch (impl_->document.GetType()) {
    case rapidjson::kNullType:
      return Kind::kNull;
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
      return Kind::kBoolean;
    case rapidjson::kNumberType:
      return Kind::kNumber;
    case rapidjson::kStringType:
      return Kind::kString;
    case rapidjson::kArrayType:
      return Kind::kArray;
    case rapidjson::kObjectType:
      break;
  }
  return Kind::kObject;
}

absl::Status JsonDocument::set_string_member(std::string_view name, std::string_view value) {
  Document& document = impl_->document;
  if (document.IsNull()) document.SetObject();
  if (!document.IsObject()) {
    return absl::FailedPreconditionError("a member can only be added to a JSON object");
  }
  for (auto member = document.MemberBegin(); member != document.MemberEnd();) {
    const std::string_view member_name(member->name.GetString(), member->name.GetStringLength());
    member = member_name == name ? document.EraseMember(member) : member + 1;
  }
  auto& allocator = document.GetAllocator();
  document.AddMember(
      JsonValue(name.data(), static_cast<rapidjson::SizeType>(name.size()), allocator),
      JsonValue(value.data(), static_cast<rapidjson::SizeType>(value.size()), allocator),
      allocator);
  return absl::OkStatus();
}

// ---- Entry points ---------------------------------------------------------------

absl::StatusOr<JsonDocument> parse_json(std::string_view text) { return parse_json(text, nullptr); }

absl::StatusOr<JsonDocument> parse_json(std::string_view text, lua_State* L) {
  auto impl =
      std::make_unique<JsonDocument::Impl>(L == nullptr ? nullptr : internal::account_of(L));
  absl::Status read =
      read_json<WholeTextStream>(text, L, [&](rapidjson::Reader& reader, WholeTextStream& stream) {
        Fault fault = Fault::kNone;
        auto generate = [&](Document& document) {
          DocumentSink sink(document);
          CheckedEvents<DocumentSink> events(sink, L);
          reader.Parse<kCheckingFlags>(stream, events);
          fault = events.fault();
          return !reader.HasParseError();
        };
        impl->document.Populate(generate);
        return fault;
      });
  if (!read.ok()) return read;
  return JsonDocument(std::move(impl));
}

absl::Status push_json(lua_State* L, const JsonDocument& document) {
  lua_pushcfunction(L, push_document);
  lua_pushlightuserdata(L, &document.impl_->document);
  return protected_push(L);
}

// A short text is read once into a document, then pushed: the quickest for events and the
// like (`bench/lua/lua_json_bench`: 7.8 µs for 2 KB, against 13.7 µs checked then built).
// A long one is checked first, with the sizes of its tables noted, then built straight into
// Lua: no document is made, copied or freed, which for a long array took longer than a stop
// may wait (a 60 MB array's document held 480 MB). The tables are the script's memory either
// way: past the cap, or once the stop is repeated, their allocations fail inside the
// protected call.
absl::Status json_to_lua(lua_State* L, std::string_view text) {
  if (text.size() < kBuiltStraightFromBytes) {
    absl::StatusOr<JsonDocument> document = parse_json(text, L);
    if (!document.ok()) return document.status();
    internal::ScriptMemoryScope scope(L);
    return push_json(L, *document);
  }
  ContainerSizes sizes(internal::account_of(L));
  absl::Status checked =
      read_json<StoppableStream>(text, L, [&](rapidjson::Reader& reader, StoppableStream& stream) {
        CheckedEvents<ContainerSizes> events(sizes, L);
        reader.Parse<kCheckingFlags>(stream, events);
        return events.fault();
      });
  if (!checked.ok()) return checked;
  BuildJob job{text, &sizes};
  lua_pushcfunction(L, build_checked_text);
  lua_pushlightuserdata(L, &job);
  internal::ScriptMemoryScope scope(L);
  return protected_push(L);
}

}  // namespace varnok::lua

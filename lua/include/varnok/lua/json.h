// JSON and Lua values, both ways: the one implementation behind the event of a
// lambda call, its returned event and the script-side `json` module.
#pragma once

#include <lua.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace varnok::lua {

// ---- JSON to Lua --------------------------------------------------------------

// Arrays and objects may nest this deep; one level more is rejected.
inline constexpr int kMaxJsonDepth = 127;

// A parsed JSON document, independent of any Lua state.
class JsonDocument {
 public:
  enum class Kind { kNull, kBoolean, kNumber, kString, kArray, kObject };

  // An empty object.
  JsonDocument();
  JsonDocument(JsonDocument&&) noexcept;
  JsonDocument& operator=(JsonDocument&&) noexcept;
  ~JsonDocument();

  Kind kind() const;
  // Sets the member `name` of an object to the string `value`, replacing every
  // member of that name; a null document first becomes an empty object.
  // FAILED_PRECONDITION for any other kind of document.
  absl::Status set_string_member(std::string_view name, std::string_view value);

  struct Impl;

 private:
  explicit JsonDocument(std::unique_ptr<Impl> impl);
  friend absl::StatusOr<JsonDocument> parse_json(std::string_view text, lua_State* L);
  friend absl::Status push_json(lua_State* L, const JsonDocument& document);

  std::unique_ptr<Impl> impl_;
};

// Parses one JSON document: UTF-8 text, whitespace around it allowed, nothing
// else after it, nesting at most kMaxJsonDepth deep; numbers become doubles
// (correctly rounded; values beyond the double range are an error). Fails with
// INVALID_ARGUMENT whose message is a description of the fault followed by
// " at line <l> column <c>" (both from 1; the column counts characters), e.g.
// "expected a value at line 1 column 1" for an empty text.
absl::StatusOr<JsonDocument> parse_json(std::string_view text);
// The same for a script of `L` (nullptr: as above): the document counts toward L's memory
// cap, RESOURCE_EXHAUSTED kNotEnoughMemory once it would pass it, and the stop request
// (stop.h) is looked at every few thousand values, CANCELLED kStopMessage. The document must
// not outlive L.
absl::StatusOr<JsonDocument> parse_json(std::string_view text, lua_State* L);

// Pushes the Lua value of the document: objects become tables (of duplicate
// member names the last wins), arrays tables with elements at 1..n and the
// array marker as metatable, strings strings, numbers numbers, booleans
// booleans, null the null sentinel. Runs protected: RESOURCE_EXHAUSTED
// kNotEnoughMemory (nothing pushed) when Lua runs out of memory, CANCELLED
// kStopMessage once a stop is asked for (looked at every few thousand values).
absl::Status push_json(lua_State* L, const JsonDocument& document);

// Whether `text` is UTF-8, checked a piece at a time so that a stop request
// (stop.h) made meanwhile for a script of `L` is seen: nullopt once it is. For
// texts as large as a state's cap, whose check alone takes milliseconds.
std::optional<bool> is_valid_utf8_unless_stopped(lua_State* L, std::string_view text);

// parse_json (for L) and push_json in one, with the same results; the tables count as the
// script's memory (past the cap, RESOURCE_EXHAUSTED kNotEnoughMemory). A text of 1 MiB or
// more is built without a document: read once to be checked, then again into Lua tables,
// each made at its size; the stop request is looked at every few thousand values and every
// 64 KiB of text.
absl::Status json_to_lua(lua_State* L, std::string_view text);

// ---- Lua to JSON --------------------------------------------------------------

// Tables nested deeper than this are not encoded (an error, never a crash).
inline constexpr int kMaxEncodeDepth = 1000;

enum class TopLevel {
  // The value is a whole event (or what `json.encode` gets): nil, light
  // userdata (the null sentinel too), functions, threads and userdata give no
  // text; numbers are written plainly (format_plain_number: never an
  // exponent, "NaN", "inf", "-inf"); a table must encode to an object.
  kEvent,
  // The value is encoded as if it stood inside a table: arrays allowed,
  // numbers as in nested positions, NaN and infinities null, functions and
  // the like an error.
  kNested,
};

// Encodes the value at `index`. Tables: an array when the raw length is
// positive or the metatable is the array marker (elements 1..length, holes
// null, other keys ignored), else an object (string keys as they are, number
// keys as format_plain_number text, booleans "true"/"false"; members in
// ascending byte order of their names; of names that coincide one survives).
// Strings that are not UTF-8 become arrays of their byte values. Output is
// compact; only '"', '\\' and control characters are escaped.
// Failures (INVALID_ARGUMENT): a function, thread, userdata or light userdata
// other than the null sentinel inside a table; a key of another type or a
// string key that is not UTF-8; a table that contains itself; nesting deeper
// than kMaxEncodeDepth; at the top level in kEvent mode, a table that encodes
// to an array. INTERNAL when Lua runs out of memory. The text and the member
// lists are charged to the state's memory cap while the encoding runs (the text
// until it is returned): RESOURCE_EXHAUSTED kNotEnoughMemory when the cap
// refuses. The stop request (stop.h) is looked at every 64 KiB of text and
// every few thousand values: CANCELLED kStopMessage. The stack is unchanged.
absl::StatusOr<std::optional<std::string>> lua_to_json(lua_State* L, int index,
                                                       TopLevel mode = TopLevel::kEvent);

}  // namespace varnok::lua

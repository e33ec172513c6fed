// Lua values to JSON text: an iterative encoder (no recursion, so no depth of
// table can exhaust the C stack) with cycle detection and sorted members.
#include <algorithm>
#include <cmath>
#include <lua.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry.h"
#include "varnok/lua/json.h"
#include "varnok/lua/memory.h"
#include "varnok/lua/number_text.h"
#include "varnok/lua/protected_call.h"
#include "varnok/lua/state.h"
#include "varnok/lua/stop.h"
#include "varnok/text/utf8.h"

namespace varnok::lua {
namespace {

// ---- Output -------------------------------------------------------------------

// The text being written, with the memory it takes charged to the state before it grows, and
// the stop request looked at every kBytesPerStopCheck bytes: a value can hold strings as large
// as the state's cap, several times over. Once refused or stopped it drops what it is given,
// and the encoder gives up at its next check.
class Output {
 public:
  static constexpr size_t kBytesPerStopCheck = size_t{64} << 10;

  explicit Output(lua_State* L) : L_(L), memory_(L) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() { memory_.release(charged_); }

  void push_back(char c) { append(std::string_view(&c, 1)); }
  void append(std::string_view text) {
    if (failed()) return;
    if (text_.size() + text.size() > charged_ &&
        !grow(std::max({text_.size() + text.size(), 2 * charged_, size_t{256}}))) {
      return;
    }
    text_.append(text);
    unchecked_ += text.size();
    if (unchecked_ >= kBytesPerStopCheck) {
      unchecked_ = 0;
      check_stop();
    }
  }

  // Counts `more` bytes held for the encoding besides the text (member lists).
  bool charge(size_t more) {
    if (failed()) return false;
    if (!memory_.charge(more)) {
      refused_ = true;
      return false;
    }
    extra_ += more;
    charged_ += more;
    return true;
  }
  void release(size_t bytes) {
    bytes = std::min(bytes, extra_);
    memory_.release(bytes);
    extra_ -= bytes;
    charged_ -= bytes;
  }
  // Counts `steps` values or keys visited; asks for the stop every kStepsPerStopCheck.
  void step(size_t steps = 1) {
    unstepped_ += steps;
    if (unstepped_ >= kStepsPerStopCheck) {
      unstepped_ = 0;
      check_stop();
    }
  }
  void check_stop() {
    if (stop_requested(L_)) stopped_ = true;
  }
  lua_State* state() const { return L_; }

  bool failed() const { return refused_ || stopped_; }
  bool refused() const { return refused_; }
  bool stopped() const { return stopped_; }
  // The text; its charge stays until the Output is gone.
  std::string take() { return std::move(text_); }

 private:
  static constexpr size_t kStepsPerStopCheck = 4096;

  bool grow(size_t capacity) {
    const size_t text_charged = charged_ - extra_;
    if (capacity > text_charged && !memory_.charge(capacity - text_charged)) {
      refused_ = true;
      return false;
    }
    charged_ += capacity - text_charged;
    text_.reserve(capacity);
    return true;
  }

  lua_State* L_;
  HostMemory memory_;
  std::string text_;
  size_t charged_ = 0;  // the text's capacity and extra_
  size_t extra_ = 0;
  size_t unchecked_ = 0;
  size_t unstepped_ = 0;
  bool refused_ = false;
  bool stopped_ = false;
};

// Whether `text` is UTF-8; once the output has given up, any answer (the caller gives up
// too).
bool is_valid_utf8(Output& out, std::string_view text) {
  std::optional<bool> valid = is_valid_utf8_unless_stopped(out.state(), text);
  if (!valid) out.check_stop();
  return valid.value_or(true);
}

// ---- Text ---------------------------------------------------------------------

void append_string(Output& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    if (out.failed()) return;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// A string that is not UTF-8 cannot be a JSON string: it becomes its bytes.
void append_string_value(Output& out, std::string_view text) {
  if (is_valid_utf8(out, text)) {
    append_string(out, text);
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < text.size() && !out.failed(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(std::to_string(static_cast<unsigned char>(text[i])));
  }
  out.push_back(']');
}

// The value at index must already be a string: lua_tolstring would turn a number into a string in
// place, which upsets lua_next when that number is the current key. The view points into Lua's own
// memory, so it holds only while the string stays reachable, and its length keeps embedded zeros.
std::string_view string_at(lua_State* L, int index) {
  size_t length = 0;
  const char* data = lua_tolstring(L, index, &length);
  return std::string_view(data, length);
}

// ---- The encoder ----------------------------------------------------------------

struct Member {
  std::string name;
  int key_type = LUA_TNIL;  // LUA_TSTRING, LUA_TNUMBER or LUA_TBOOLEAN
  double number = 0;
  bool boolean = false;
};

struct Frame {
  int slot = 0;  // the table's stack slot
  bool is_array = false;
  size_t length = 0;
  size_t next = 0;
  std::vector<Member> members;
  size_t charged = 0;  // for members, released when the frame closes
};

// Nothing more to encode: the memory cap refused, or a stop was asked for.
struct GaveUp {};

class Encoder {
 public:
  Encoder(lua_State* L, Output& out) : L_(L), out_(out) {}
  ~Encoder() {
    for (const Frame& frame : frames_) out_.release(frame.charged);
  }

  // Encodes the value on top of the stack (popping it) and everything in it.
  // Returns an error text, or nothing on success (or when the output gave up).
  std::optional<std::string> encode_top() {
    if (auto error = begin_value()) return error;
    while (!frames_.empty() && !out_.failed()) {
      out_.step();
      const size_t depth = frames_.size() - 1;
      Frame& frame = frames_[depth];
      if (frame.is_array) {
        if (frame.next == frame.length) {
          close_frame(']');
          continue;
        }
        if (frame.next > 0) out_.push_back(',');
        lua_rawgeti(L_, frame.slot, static_cast<int>(++frame.next));
      } else {
        if (frame.next == frame.members.size()) {
          close_frame('}');
          continue;
        }
        if (frame.next > 0) out_.push_back(',');
        const Member& member = frame.members[frame.next++];
        append_string(out_, member.name);
        out_.push_back(':');
        push_key(member);
        lua_rawget(L_, frame.slot);
      }
      if (auto error = begin_value()) return error;
    }
    return std::nullopt;
  }

  // Whether the table on top encodes to an array.
  bool is_array(int index) const {
    // A nonzero length is enough, so {1, 2, x = 3} encodes as [1,2] and x is left out. An empty
    // table is an object unless it carries the marker.
    return lua_objlen(L_, index) > 0 || has_array_marker(L_, index);
  }

 private:
  // Writes the scalar on top (popping it) or opens the table on top (which
  // stays as its frame's slot).
  std::optional<std::string> begin_value() {
    switch (lua_type(L_, -1)) {
      case LUA_TNIL:
        out_.append("null");
        break;
      case LUA_TBOOLEAN:
        out_.append(lua_toboolean(L_, -1) ? "true" : "false");
        break;
      case LUA_TNUMBER: {
        const double value = lua_tonumber(L_, -1);
        if (std::isfinite(value)) {
          std::string number;
          append_json_number(number, value);
          out_.append(number);
        } else {
          out_.append("null");
        }
        break;
      }
      case LUA_TSTRING:
        append_string_value(out_, string_at(L_, -1));
        break;
      case LUA_TLIGHTUSERDATA:
        if (!is_null(L_, -1)) return unsupported("light userdata");
        out_.append("null");
        break;
      case LUA_TTABLE:
        return open_table();
      default:
        return unsupported(luaL_typename(L_, -1));
    }
    lua_pop(L_, 1);
    return std::nullopt;
  }

  std::optional<std::string> open_table() {
    const void* table = lua_topointer(L_, -1);
    if (std::find(path_.begin(), path_.end(), table) != path_.end()) {
      return "cannot encode a table that contains itself as JSON";
    }
    if (frames_.size() >= static_cast<size_t>(kMaxEncodeDepth)) {
      return "cannot encode tables nested more than " + std::to_string(kMaxEncodeDepth) +
             " levels deep as JSON";
    }
    if (!lua_checkstack(L_, 4)) return "cannot encode tables nested this deep as JSON";
    Frame frame;
    frame.slot = lua_gettop(L_);
    frame.is_array = is_array(-1);
    if (frame.is_array) {
      frame.length = lua_objlen(L_, -1);
      out_.push_back('[');
    } else {
      std::optional<std::string> error = collect_members(frame);
      if (error || out_.failed()) {
        out_.release(frame.charged);
        return error;
      }
      out_.push_back('{');
    }
    path_.push_back(table);
    frames_.push_back(std::move(frame));
    return std::nullopt;
  }

  std::optional<std::string> collect_members(Frame& frame) {
    lua_pushnil(L_);
    while (lua_next(L_, frame.slot) != 0) {
      lua_pop(L_, 1);
      // Each member is charged before it is copied: its slot (the vector may hold twice as
      // many) and its name.
      const size_t bytes =
          2 * sizeof(Member) + (lua_type(L_, -1) == LUA_TSTRING ? lua_objlen(L_, -1) : 0);
      out_.step();
      if (!out_.charge(bytes)) {
        lua_pop(L_, 1);
        return std::nullopt;
      }
      frame.charged += bytes;
      Member member;
      member.key_type = lua_type(L_, -1);
      switch (member.key_type) {
        case LUA_TSTRING:
          member.name = string_at(L_, -1);
          if (!is_valid_utf8(out_, member.name)) {
            lua_pop(L_, 1);
            return "cannot encode a table key that is not valid UTF-8 as a JSON member name";
          }
          break;
        case LUA_TNUMBER:
          member.number = lua_tonumber(L_, -1);
          member.name = format_plain_number(member.number);
          break;
        case LUA_TBOOLEAN:
          member.boolean = lua_toboolean(L_, -1);
          member.name = member.boolean ? "true" : "false";
          break;
        default: {
          std::string error = std::string("cannot encode a table key of type ") +
                              luaL_typename(L_, -1) + " as a JSON member name";
          lua_pop(L_, 1);
          return error;
        }
      }
      frame.members.push_back(std::move(member));
    }
    std::stable_sort(frame.members.begin(), frame.members.end(),
                     [](const Member& a, const Member& b) { return a.name < b.name; });
    // Keys that coincide as names (the string "1" and the number 1) give one member.
    frame.members.erase(
        std::unique(frame.members.begin(), frame.members.end(),
                    [](const Member& a, const Member& b) { return a.name == b.name; }),
        frame.members.end());
    return std::nullopt;
  }

  // A number is pushed from the stored double and not parsed back from its name, so the lookup
  // finds the very key that was collected: the string "1" and the number 1 are different keys to
  // Lua.
  void push_key(const Member& member) {
    switch (member.key_type) {
      case LUA_TSTRING:
        lua_pushlstring(L_, member.name.data(), member.name.size());
        break;
      case LUA_TNUMBER:
        lua_pushnumber(L_, member.number);
        break;
      default:
        lua_pushboolean(L_, member.boolean);
    }
  }

  void close_frame(char bracket) {
    out_.push_back(bracket);
    out_.release(frames_.back().charged);
    frames_.pop_back();
    path_.pop_back();
    lua_pop(L_, 1);
  }

  static std::string unsupported(std::string_view type) {
    return "cannot encode a Lua " + std::string(type) + " as JSON";
  }

  lua_State* L_;
  Output& out_;
  std::vector<Frame> frames_;
  std::vector<const void*> path_;  // tables being encoded, outermost first
};

// ---- Top level ----------------------------------------------------------------

struct Job {
  TopLevel mode = TopLevel::kEvent;
  std::optional<std::string> json;
  std::optional<std::string> error;
  bool refused = false;
  bool stopped = false;
};

// Runs the encoder over the value on top of the stack into the job.
void encode_into(lua_State* L, Job& job) {
  Output out(L);
  {
    Encoder encoder(L, out);
    job.error = encoder.encode_top();
  }
  job.refused = out.refused();
  job.stopped = out.stopped();
  if (!job.error && !out.failed()) job.json = out.take();
}

void encode_event(lua_State* L, Job& job) {
  switch (lua_type(L, 1)) {
    case LUA_TBOOLEAN:
      job.json = lua_toboolean(L, 1) ? "true" : "false";
      return;
    case LUA_TNUMBER:
      job.json = format_plain_number(lua_tonumber(L, 1));
      return;
    case LUA_TSTRING:
    case LUA_TTABLE:
      break;
    default:  // nil, light userdata, function, thread, userdata
      return;
  }
  if (lua_istable(L, 1) && (lua_objlen(L, 1) > 0 || has_array_marker(L, 1))) {
    job.error =
        "cannot encode a table that is a JSON array at the top level: an object is required";
    return;
  }
  lua_pushvalue(L, 1);
  encode_into(L, job);
}

int run_job(lua_State* L) {
  Job& job = *static_cast<Job*>(lua_touserdata(L, 2));
  if (job.mode == TopLevel::kEvent) {
    encode_event(L, job);
    return 0;
  }
  lua_pushvalue(L, 1);
  encode_into(L, job);
  return 0;
}

}  // namespace

// The pieces are cut before a byte that starts a character, so that they are valid exactly
// when the whole is.
std::optional<bool> is_valid_utf8_unless_stopped(lua_State* L, std::string_view text) {
  constexpr size_t kPiece = size_t{1} << 20;
  while (text.size() > kPiece) {
    size_t cut = kPiece;
    // A character is at most 4 bytes: more continuation bytes than that are invalid anyway.
    for (int i = 0;
         i < 4 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80;
         ++i) {
      ++cut;
    }
    if (!text::is_valid_utf8(text.substr(0, cut))) return false;
    text.remove_prefix(cut);
    if (stop_requested(L)) return std::nullopt;
  }
  return text::is_valid_utf8(text);
}

absl::StatusOr<std::optional<std::string>> lua_to_json(lua_State* L, int index, TopLevel mode) {
  index = internal::absolute_index(L, index);
  Job job;
  job.mode = mode;
  lua_pushcfunction(L, run_job);
  lua_pushvalue(L, index);
  lua_pushlightuserdata(L, &job);
  if (lua_pcall(L, 2, 0, 0) != 0) {
    std::string text = error_value_text(L, -1);
    lua_pop(L, 1);
    return absl::InternalError("failed to encode a Lua value as JSON: " + text);
  }
  if (job.stopped) return absl::CancelledError(std::string(kStopMessage));
  if (job.refused) return absl::ResourceExhaustedError(std::string(kNotEnoughMemory));
  if (job.error) return absl::InvalidArgumentError(*job.error);
  return std::move(job.json);
}

}  // namespace varnok::lua

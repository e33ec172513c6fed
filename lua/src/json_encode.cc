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
#include "varnok/lua/number_text.h"
#include "varnok/lua/protected_call.h"
#include "varnok/lua/state.h"
#include "varnok/text/utf8.h"

namespace varnok::lua {
namespace {

// ---- Text ---------------------------------------------------------------------

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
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
void append_string_value(std::string& out, std::string_view text) {
  if (text::is_valid_utf8(text)) {
    append_string(out, text);
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < text.size(); ++i) {
    if (i > 0) out.push_back(',');
    // Going through unsigned char keeps each byte in 0 to 255 even where char is signed: the bytes
    // FF 41 become [255,65].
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
  // How many elements or members have been started: it decides on the comma and is where work
  // resumes after a nested table closes.
  size_t next = 0;
  std::vector<Member> members;
};

class Encoder {
 public:
  Encoder(lua_State* L, std::string& out) : L_(L), out_(out) {}

  // Encodes the value on top of the stack (popping it) and everything in it.
  // Returns an error text, or nothing on success.
  std::optional<std::string> encode_top() {
    if (auto error = begin_value()) return error;
    while (!frames_.empty()) {
      const size_t depth = frames_.size() - 1;
      // This reference, and member below, hold only until begin_value, which may push a frame and
      // reallocate the vector. Nothing may read them after that call.
      Frame& frame = frames_[depth];
      if (frame.is_array) {
        if (frame.next == frame.length) {
          close_frame(']');
          continue;
        }
        if (frame.next > 0) out_.push_back(',');
        // next counts from 0 but Lua sequences from 1, so the increment comes first. The raw read
        // skips __index, and an empty slot within the length arrives as nil and is written as
        // null.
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
          append_json_number(out_, value);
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
    // Only tables still open count, so one reached twice side by side, as in {a = t, b = t}, is
    // written twice and is no cycle. Testing this before the depth limit gives a cycle its own
    // message.
    if (std::find(path_.begin(), path_.end(), table) != path_.end()) {
      return "cannot encode a table that contains itself as JSON";
    }
    if (frames_.size() >= static_cast<size_t>(kMaxEncodeDepth)) {
      return "cannot encode tables nested more than " + std::to_string(kMaxEncodeDepth) +
             " levels deep as JSON";
    }
    // Each open level keeps its table on the stack, and collecting members needs room for a key
    // and a value above it.
    if (!lua_checkstack(L_, 4)) return "cannot encode tables nested this deep as JSON";
    Frame frame;
    frame.slot = lua_gettop(L_);
    frame.is_array = is_array(-1);
    if (frame.is_array) {
      frame.length = lua_objlen(L_, -1);
      out_.push_back('[');
    } else {
      if (auto error = collect_members(frame)) return error;
      out_.push_back('{');
    }
    // path_ and frames_ grow together here and shrink together in close_frame, which also pops the
    // table's stack slot.
    path_.push_back(table);
    frames_.push_back(std::move(frame));
    return std::nullopt;
  }

  std::optional<std::string> collect_members(Frame& frame) {
    lua_pushnil(L_);
    while (lua_next(L_, frame.slot) != 0) {
      // Only the keys are gathered here. The value goes, but the key must stay on top, unchanged,
      // for the next lua_next.
      lua_pop(L_, 1);
      Member member;
      member.key_type = lua_type(L_, -1);
      switch (member.key_type) {
        case LUA_TSTRING:
          member.name = string_at(L_, -1);
          if (!text::is_valid_utf8(member.name)) {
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
    // Members are ordered by the bytes of their names instead of by table traversal. Sorting also
    // makes equal names neighbours, which std::unique needs, and being stable it keeps the one met
    // first in the traversal.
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
    frames_.pop_back();
    path_.pop_back();
    lua_pop(L_, 1);
  }

  static std::string unsupported(std::string_view type) {
    return "cannot encode a Lua " + std::string(type) + " as JSON";
  }

  lua_State* L_;
  std::string& out_;
  std::vector<Frame> frames_;
  std::vector<const void*> path_;  // tables being encoded, outermost first
};

// ---- Top level ----------------------------------------------------------------

struct Job {
  TopLevel mode = TopLevel::kEvent;
  std::optional<std::string> json;
  std::optional<std::string> error;
};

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
  std::string out;
  Encoder encoder(L, out);
  if (lua_istable(L, 1) && encoder.is_array(1)) {
    job.error =
        "cannot encode a table that is a JSON array at the top level: an object is required";
    return;
  }
  // encode_top takes its operand from the top and consumes it, but the Job pointer lies there now,
  // so a copy of the value goes above it.
  lua_pushvalue(L, 1);
  job.error = encoder.encode_top();
  if (!job.error) job.json = std::move(out);
}

int run_job(lua_State* L) {
  // lua_to_json puts the value at 1 and the Job at 2. Results travel through the Job, which
  // outlives the protected call.
  Job& job = *static_cast<Job*>(lua_touserdata(L, 2));
  if (job.mode == TopLevel::kEvent) {
    encode_event(L, job);
    return 0;
  }
  std::string out;
  Encoder encoder(L, out);
  lua_pushvalue(L, 1);
  job.error = encoder.encode_top();
  // A failed encoding leaves half-written text in out, so it is handed over only on success.
  // Tables still open on the stack after an error are dropped when this function returns no
  // results.
  if (!job.error) job.json = std::move(out);
  return 0;
}

}  // namespace

absl::StatusOr<std::optional<std::string>> lua_to_json(lua_State* L, int index, TopLevel mode) {
  // This must precede the pushes below: a relative index such as -1 would name run_job once that
  // is pushed.
  index = internal::absolute_index(L, index);
  Job job;
  job.mode = mode;
  lua_pushcfunction(L, run_job);
  lua_pushvalue(L, index);
  lua_pushlightuserdata(L, &job);
  // Lua API calls can raise, for example when memory runs out while a key is pushed, and the
  // protected call turns that into a status. Values the encoder refuses raise nothing and come
  // back in job.error.
  if (lua_pcall(L, 2, 0, 0) != 0) {
    std::string text = error_value_text(L, -1);
    lua_pop(L, 1);
    return absl::InternalError("failed to encode a Lua value as JSON: " + text);
  }
  if (job.error) return absl::InvalidArgumentError(*job.error);
  return std::move(job.json);
}

}  // namespace varnok::lua

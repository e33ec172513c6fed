// Checks of script-supplied values and the refusal texts of the peripheral classes.
#include "script_args.h"

#include <climits>
#include <cmath>
#include <cstdio>

#include "text.h"

namespace varnok::periphery::bindings {
namespace {

// Numbers as Lua's own messages show them.
std::string number_text(lua_Number value) {
  char text[32];
  // "%.14g" keeps 14 significant digits, so INT_MAX prints as 2147483647 and 1e15 as 1e+15. The
  // longest result, such as -1.2345678901234e-308, is 21 characters and fits the buffer.
  std::snprintf(text, sizeof text, "%.14g", value);
  return text;
}

}  // namespace

// Leaves the stack value as it is: lua_tolstring would turn a number into a string in place, so it
// is reached only for real strings. option_keys relies on this when it describes a key.
std::string describe(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TSTRING: {
      constexpr size_t kShown = 40;
      size_t size = 0;
      const char* text = lua_tolstring(L, index, &size);
      // The length check uses the full size, while the shown text ends at the first zero byte. A
      // string of 40 bytes is quoted, one of 41 is replaced by the placeholder.
      return size > kShown ? "\"(a long string)\"" : concat("\"", std::string_view(text), "\"");
    }
    case LUA_TNUMBER:
      return number_text(lua_tonumber(L, index));
    default:
      return luaL_typename(L, index);
  }
}

lua::Error failure(const absl::Status& status) { return lua::Error::message(message_of(status)); }

lua::Error failure(std::string_view text) { return lua::Error::message(text); }

lua::Error bad_argument(lua_State* L, std::string_view context, std::string_view what,
                        std::string_view expected, std::string_view given) {
  return lua::bad_argument(L, {lua::ArgumentWording::kNamed, 0, context, what},
                           lua::wrong_kind(lua::ArgumentWording::kNamed, expected, given));
}

lua::Result<lua_Integer> integer(lua_State* L, int index, std::string_view context,
                                 std::string_view what, lua_Integer min, lua_Integer max) {
  if (lua_type(L, index) == LUA_TNUMBER) {
    const lua_Number n = lua_tonumber(L, index);
    if (n >= static_cast<lua_Number>(min) && n <= static_cast<lua_Number>(max) &&
        n == std::floor(n)) {
      return static_cast<lua_Integer>(n);
    }
  }
  return bad_argument(L, context, what,
                      concat("an integer from ", number_text(static_cast<lua_Number>(min)), " to ",
                             number_text(static_cast<lua_Number>(max))),
                      describe(L, index));
}

lua::Result<std::string_view> string(lua_State* L, int index, std::string_view context,
                                     std::string_view what) {
  if (lua_type(L, index) != LUA_TSTRING) {
    return bad_argument(L, context, what, "a string", luaL_typename(L, index));
  }
  size_t size = 0;
  const char* text = lua_tolstring(L, index, &size);
  return std::string_view(text, size);
}

lua::Result<bool> boolean(lua_State* L, int index, std::string_view context,
                          std::string_view what) {
  if (lua_type(L, index) != LUA_TBOOLEAN) {
    return bad_argument(L, context, what, "a boolean", luaL_typename(L, index));
  }
  return lua_toboolean(L, index) != 0;
}

lua::Result<int> timeout(lua_State* L, int index, std::string_view context) {
  if (lua_isnoneornil(L, index)) return -1;
  if (lua_type(L, index) != LUA_TNUMBER || std::isnan(lua_tonumber(L, index))) {
    return bad_argument(L, context, "timeout", "a number of milliseconds or nil",
                        describe(L, index));
  }
  const lua_Number ms = lua_tonumber(L, index);
  if (ms < 0) return -1;
  if (ms >= static_cast<lua_Number>(INT_MAX)) return INT_MAX;
  return static_cast<int>(std::ceil(ms));
}

lua::Status option_keys(lua_State* L, int index, std::string_view context,
                        std::initializer_list<std::string_view> allowed) {
  if (index < 0 && index > LUA_REGISTRYINDEX) index = lua_gettop(L) + index + 1;
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    lua_pop(L, 1);
    bool known = false;
    if (lua_type(L, -1) == LUA_TSTRING) {
      const std::string_view key = lua_tostring(L, -1);
      for (std::string_view name : allowed) known = known || key == name;
    }
    if (!known) {
      std::string text = concat(context, ": unknown option ", describe(L, -1));
      lua_pop(L, 1);
      return failure(text);
    }
  }
  return {};
}

lua::Error refuse(lua_State* L, const lua::Refusal& refusal) {
  using Reason = lua::Refusal::Reason;
  switch (refusal.reason) {
    case Reason::kNotSelf:
      return failure(concat(refusal.type, " ", refusal.member, ": expected the ", refusal.type,
                            " object as self, got ", std::string_view(luaL_typename(L, 1)),
                            " (call methods with ':')"));
    case Reason::kClosed:
      return failure(
          concat(refusal.type, " ", refusal.member, ": the ", refusal.type, " is closed"));
    case Reason::kReadOnly:
      return failure(concat(refusal.type, ": property '", refusal.member, "' is read-only"));
    case Reason::kNoSuchField:
      break;
  }
  // For a field access, index 2 holds the key the script used; a key that is not a string gets its
  // own text instead of a name.
  if (lua_type(L, 2) != LUA_TSTRING) {
    return failure(concat(refusal.type, ": properties have string names"));
  }
  return failure(concat(refusal.type, ": no property '", refusal.member, "'"));
}

}  // namespace varnok::periphery::bindings

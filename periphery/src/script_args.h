// Checks of script-supplied values for the peripheral classes, with their error texts in the
// named wording of lua/argument_error.h ("<context>: <what> must be ... (got ...)"), and the
// classes' refusal texts. Every check returns its failure; the binding layer raises it.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <lua.hpp>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "varnok/lua/argument_error.h"
#include "varnok/lua/error.h"
#include "varnok/lua/userdata.h"

namespace varnok::periphery::bindings {

template <class E>
struct Choice {
  const char* name;
  E value;
};

// A short description of the value at `index` for error messages.
std::string describe(lua_State* L, int index);

// A failure of the device layer as the script sees it: its message, with the script position.
lua::Error failure(const absl::Status& status);
// A failure text of these classes, with the script position.
lua::Error failure(std::string_view text);

// "<context>: <what> must be <expected> (got <given>)".
lua::Error bad_argument(lua_State* L, std::string_view context, std::string_view what,
                        std::string_view expected, std::string_view given);

lua::Result<lua_Integer> integer(lua_State* L, int index, std::string_view context,
                                 std::string_view what, lua_Integer min, lua_Integer max);
// The string stays valid while the value stays on the stack.
lua::Result<std::string_view> string(lua_State* L, int index, std::string_view context,
                                     std::string_view what);
lua::Result<bool> boolean(lua_State* L, int index, std::string_view context, std::string_view what);
// A timeout in milliseconds: nil or a negative number wait without limit (-1), larger values
// are capped at INT_MAX.
lua::Result<int> timeout(lua_State* L, int index, std::string_view context);
// Ok unless the table at `index` has a key that is not one of `allowed`.
lua::Status option_keys(lua_State* L, int index, std::string_view context,
                        std::initializer_list<std::string_view> allowed);

template <class E, size_t N>
lua::Result<E> choice(lua_State* L, int index, std::string_view context, std::string_view what,
                      const Choice<E> (&choices)[N]) {
  if (lua_type(L, index) == LUA_TSTRING) {
    const std::string_view given = lua_tostring(L, index);
    for (const Choice<E>& option : choices) {
      if (given == option.name) return option.value;
    }
  }
  std::string names = "one of ";
  for (size_t i = 0; i < N; ++i) {
    names.append(i > 0 ? ", \"" : "\"").append(choices[i].name).append("\"");
  }
  return bad_argument(L, context, what, names, describe(L, index));
}

template <class E, size_t N>
const char* choice_name(E value, const Choice<E> (&choices)[N]) {
  for (const Choice<E>& option : choices) {
    if (option.value == value) return option.name;
  }
  return "?";
}

// The refusal texts of the peripheral classes: "<Class> <member>: expected the <Class> object
// as self, got <type> (call methods with ':')", "<Class> <member>: the <Class> is closed",
// "<Class>: property '<key>' is read-only", "<Class>: no property '<key>'".
lua::Error refuse(lua_State* L, const lua::Refusal& refusal);

}  // namespace varnok::periphery::bindings

// Checks of script-supplied arguments. Every failure is a Lua error of the form
// "<context>: <what> must be ... (got ...)"; values are bounded before any C++ code sees them.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <lua.hpp>
#include <string_view>

namespace varnok::periphery::lua {

template <class E>
struct Choice {
  const char* name;
  E value;
};

// Pushes a short description of the value at `index` for error messages.
void push_description(lua_State* L, int index);

lua_Integer check_integer(lua_State* L, int index, const char* context, const char* what,
                          lua_Integer min, lua_Integer max);
std::string_view check_string(lua_State* L, int index, const char* context, const char* what);
bool check_boolean(lua_State* L, int index, const char* context, const char* what);
// A timeout in milliseconds: nil or a negative number wait without limit (-1), larger values
// are capped at INT_MAX.
int check_timeout(lua_State* L, int index, const char* context);

// Raises unless the table at `index` has only string keys from `allowed`.
void check_option_keys(lua_State* L, int index, const char* context,
                       std::initializer_list<const char*> allowed);

int raise_choice(lua_State* L, int index, const char* context, const char* what,
                 const char* const* names, size_t count);

template <class E, size_t N>
E check_choice(lua_State* L, int index, const char* context, const char* what,
               const Choice<E> (&choices)[N]) {
  if (lua_type(L, index) == LUA_TSTRING) {
    std::string_view given = lua_tostring(L, index);
    for (const Choice<E>& choice : choices) {
      if (given == choice.name) return choice.value;
    }
  }
  const char* names[N];
  for (size_t i = 0; i < N; ++i) names[i] = choices[i].name;
  raise_choice(L, index, context, what, names, N);
  return choices[0].value;  // not reached
}

template <class E, size_t N>
const char* choice_name(E value, const Choice<E> (&choices)[N]) {
  for (const Choice<E>& choice : choices) {
    if (choice.value == value) return choice.name;
  }
  return "?";
}

}  // namespace varnok::periphery::lua

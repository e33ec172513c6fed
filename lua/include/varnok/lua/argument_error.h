// Argument errors of the host functions: the one place where their texts are made.
//
// Three wordings are kept, because the scripts of each library have always seen theirs:
//   kLayer       "bad argument #<position> to `<function>`: <cause>", an error object with
//                the traceback (Error::bad_argument): host functions and userdata types, Args.
//   kLuaLibrary  "bad argument #<position> to '<name>' (<cause>)", a string with the script
//                position in front, the function named from its call site as luaL_argerror
//                names it: a method call does not count its self, and a bad self reads
//                "calling '<name>' on bad self (<cause>)". The `wasmer` module.
//   kNamed       "<function>: <argument> <cause>", a string with the script position in
//                front, e.g. "Serial read: length must be an integer from 0 to 1048576
//                (got -1)". The `periphery` module.
#pragma once

#include <lua.hpp>
#include <string>
#include <string_view>

#include "varnok/lua/error.h"

namespace varnok::lua {

enum class ArgumentWording { kLayer, kLuaLibrary, kNamed };

// Which argument was bad. `position` counts from 1 (a method's self is 1), for kLayer and
// kLuaLibrary; `function` is "Type.method" or the function's name for kLayer, the operation
// ("Serial read") for kNamed, and unused for kLuaLibrary; `argument` names the argument (or
// option) for kNamed.
struct ArgumentSite {
  ArgumentWording wording;
  int position = 0;
  std::string_view function = {};
  std::string_view argument = {};
};

Error bad_argument(lua_State* L, const ArgumentSite& site, std::string_view cause);

// The cause for a value of the wrong kind, in the phrasing of `wording`:
//   kLayer       "error converting Lua <given> to <expected>"
//   kLuaLibrary  "<expected> expected, got <given>"
//   kNamed       "must be <expected> (got <given>)"
std::string wrong_kind(ArgumentWording wording, std::string_view expected, std::string_view given);

}  // namespace varnok::lua

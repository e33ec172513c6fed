// The texts of argument errors, in the three wordings of argument_error.h.
#include "varnok/lua/argument_error.h"

#include <cstring>

#include "varnok/text/concat.h"

namespace varnok::lua {
namespace {

// As luaL_argerror words it: the function as the call site names it, and for a method call
// the position without self.
Error lua_library_bad_argument(lua_State* L, int position, std::string_view cause) {
  lua_Debug ar;
  if (!lua_getstack(L, 0, &ar)) {
    return Error::message(text::concat("bad argument #", position, " (", cause, ")"));
  }
  lua_getinfo(L, "n", &ar);
  const char* name = ar.name != nullptr ? ar.name : "?";
  if (ar.namewhat != nullptr && std::strcmp(ar.namewhat, "method") == 0) {
    --position;
    if (position == 0) {
      return Error::message(text::concat("calling '", name, "' on bad self (", cause, ")"));
    }
  }
  return Error::message(text::concat("bad argument #", position, " to '", name, "' (", cause, ")"));
}

}  // namespace

Error bad_argument(lua_State* L, const ArgumentSite& site, std::string_view cause) {
  switch (site.wording) {
    case ArgumentWording::kLayer:
      return Error::bad_argument(site.position, site.function, cause);
    case ArgumentWording::kLuaLibrary:
      return lua_library_bad_argument(L, site.position, cause);
    case ArgumentWording::kNamed:
      break;
  }
  return Error::message(text::concat(site.function, ": ", site.argument, " ", cause));
}

std::string wrong_kind(ArgumentWording wording, std::string_view expected, std::string_view given) {
  switch (wording) {
    case ArgumentWording::kLayer:
      return Error::conversion(given, expected).text();
    case ArgumentWording::kLuaLibrary:
      return text::concat(expected, " expected, got ", given);
    case ArgumentWording::kNamed:
      break;
  }
  return text::concat("must be ", expected, " (got ", given, ")");
}

}  // namespace varnok::lua

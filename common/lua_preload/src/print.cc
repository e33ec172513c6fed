// `print`: script output as log records instead of standard output, written only when the
// service asks for it.
#include <cinttypes>
#include <cstdio>

#include "modules.h"
#include "varnok/logging/log.h"
#include "varnok/lua/host_function.h"
#include "varnok/lua/number_text.h"
#include "varnok/lua/protected_call.h"
#include "varnok/lua/state.h"
#include "varnok/lua_preload/lua_preload.h"

namespace varnok::lua_preload {
namespace {

// Turns the arguments of a script's `print` into one line of text and logs it if the state's
// options ask for that. Each argument is converted by its Lua type, and the first failure ends the
// call with its error. The options sit in the registry under one key, which push_print fills with
// false and set_print_options later points at the caller's struct.
std::string address_text(const char* type, const void* address) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s: %p", type, address);
  return buffer;
}

// `index` must be a positive stack position, since the metafield pushed first would shift a
// relative one. Each path pops what it pushed, so print_args can go on to the next argument.
lua::Result<std::string> tostring_text(lua_State* L, int index) {
  if (!luaL_getmetafield(L, index, "__tostring")) {
    return address_text(luaL_typename(L, index), lua_topointer(L, index));
  }
  lua_pushvalue(L, index);
  // Called protected, so a script error comes back as a value and print_args, with its partly
  // joined text, returns normally.
  if (lua_pcall(L, 1, 1, 0) != 0) {
    std::string text = lua::error_value_text(L, -1);
    lua_pop(L, 1);
    return lua::Error::lua(std::move(text));
  }
  // A strict type test: a number is refused here, although Lua would convert it to a string
  // elsewhere.
  if (lua_type(L, -1) != LUA_TSTRING) {
    lua_pop(L, 1);
    return lua::Error::runtime("'__tostring' must return a string");
  }
  lua::Result<std::string> text = lua::to_utf8_string(L, -1);
  lua_pop(L, 1);
  return text;
}

lua::Result<std::string> argument_text(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TNIL:
      return std::string("nil");
    case LUA_TBOOLEAN:
      return std::string(lua_toboolean(L, index) ? "true" : "false");
    case LUA_TLIGHTUSERDATA:
      if (lua::is_null(L, index)) return std::string("null");
      {
        char buffer[48];
        std::snprintf(buffer, sizeof buffer, "lightuserdata: 0x%" PRIxPTR,
                      reinterpret_cast<uintptr_t>(lua_touserdata(L, index)));
        return std::string(buffer);
      }
    case LUA_TNUMBER:
      return lua::format_plain_number(lua_tonumber(L, index));
    case LUA_TSTRING:
      return lua::to_utf8_string(L, index);
    default:
      return tostring_text(L, index);
  }
}

// The registry key of the call's print options (a light userdata, false when there are none).
constexpr char kPrintOptionsKey = 0;

const PrintOptions* print_options(lua_State* L) {
  // The key is the address of the constant, not its value, which keeps it distinct from other
  // registry keys.
  lua_pushlightuserdata(L, const_cast<char*>(&kPrintOptionsKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  // False and a missing entry both give a null pointer here.
  const auto* options = static_cast<const PrintOptions*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return options;
}

lua::HostResult print(lua::Args& args) {
  lua_State* L = args.state();
  lua::Result<std::string> text = print_args(L);
  if (!text.ok()) return std::move(text).error();
  const PrintOptions* options = print_options(L);
  if (options == nullptr || !options->write) return 0;
  if (options->lambda_id.empty()) {
    log::emit(log::Level::kInfo, kLogTarget, text.value());
  } else {
    log::emit(log::Level::kInfo, kLogTarget, text.value(),
              {{"lambda_id", std::string(options->lambda_id)}});
  }
  return 0;
}

void set_options_value(lua_State* L, const PrintOptions* options) {
  lua_pushlightuserdata(L, const_cast<char*>(&kPrintOptionsKey));
  if (options != nullptr) {
    lua_pushlightuserdata(L, const_cast<PrintOptions*>(options));
  } else {
    // False rather than nil, because assigning nil would leave no entry in the registry.
    lua_pushboolean(L, 0);
  }
  lua_rawset(L, LUA_REGISTRYINDEX);
}

constexpr lua::HostFunction kPrint{"print", &print};

}  // namespace

lua::Result<std::string> print_args(lua_State* L) {
  std::string joined;
  int count = lua_gettop(L);
  for (int index = 1; index <= count; ++index) {
    lua::Result<std::string> text = argument_text(L, index);
    if (!text.ok()) return std::move(text).error();
    // The tab goes before each argument but the first: `print("a", nil, true)` gives a, nil and
    // true with two tabs. No arguments give an empty text.
    if (index > 1) joined.push_back('\t');
    joined.append(text.value());
  }
  return joined;
}

void push_print(lua_State* L) {
  // The options' key has its place in the registry before any call sets them.
  set_options_value(L, nullptr);
  lua::push_function(L, kPrint);
}

void set_print_options(lua_State* L, const PrintOptions& options) {
  set_options_value(L, &options);
}

}  // namespace varnok::lua_preload

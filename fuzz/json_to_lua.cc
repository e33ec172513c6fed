// Fuzz target: JSON text to Lua values. A document that parses is pushed into a state, and
// its Lua value encodes back to JSON that parses and encodes to the same text again.
#include <cstddef>
#include <cstdint>
#include <lua.hpp>
#include <string_view>

#include "fuzz_input.h"
#include "varnok/lua/json.h"
#include "varnok/lua/state.h"

namespace {

using varnok::lua::TopLevel;

// The JSON text of the value that `text` parses to, as the nested encoder writes it.
std::optional<std::string> reencode(lua_State* L, std::string_view text) {
  if (!varnok::lua::json_to_lua(L, text).ok()) return std::nullopt;
  const auto json = varnok::lua::lua_to_json(L, -1, TopLevel::kNested);
  lua_pop(L, 1);
  if (!json.ok() || !json->has_value()) varnok::fuzz::fail_property();
  return **json;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  varnok::lua::State state(luaL_newstate());
  lua_State* L = state.get();
  const std::optional<std::string> first = reencode(L, text);
  if (!first) return 0;
  const std::optional<std::string> second = reencode(L, *first);
  if (second != first) varnok::fuzz::fail_property();
  if (lua_gettop(L) != 0) varnok::fuzz::fail_property();
  return 0;
}

// Fuzz target: Lua values to JSON, for tables built from the input (shared parts, cycles,
// deep nesting, values JSON cannot hold). The encoder leaves the stack as it was, and what it
// writes is JSON that parses (unless nested deeper than the reader allows).
#include <cstddef>
#include <cstdint>
#include <lua.hpp>

#include "absl/strings/match.h"
#include "fuzz_input.h"
#include "lua_value_builder.h"
#include "varnok/lua/json.h"
#include "varnok/lua/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using varnok::lua::TopLevel;
  varnok::lua::State state(luaL_newstate());
  lua_State* L = state.get();
  varnok::fuzz::FuzzInput input(data, size);
  varnok::fuzz::build_lua_values(L, input);
  const int top = lua_gettop(L);
  for (int index = 1; index <= top; ++index) {
    for (TopLevel mode : {TopLevel::kEvent, TopLevel::kNested}) {
      const auto json = varnok::lua::lua_to_json(L, index, mode);
      if (lua_gettop(L) != top) varnok::fuzz::fail_property();
      if (!json.ok() || !json->has_value()) continue;
      // A whole event that is a number is written plainly ("NaN", "inf"), not as JSON.
      if (mode == TopLevel::kEvent && !lua_istable(L, index)) continue;
      // The reader stops at a shallower depth than the writer; anything else must read back.
      const auto parsed = varnok::lua::parse_json(**json);
      if (!parsed.ok() && !absl::StrContains(parsed.status().message(), "levels deep")) {
        varnok::fuzz::fail_property();
      }
    }
  }
  return 0;
}

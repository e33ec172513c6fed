// Fuzz target: the conversion of a Lua table into template values, for tables built from the
// input (shared parts, cycles, deep nesting, unsupported values). It ends in a value or an
// error and leaves the stack as it was; a value it makes renders through a template.
#include "varnok/context_value/context_value.h"

#include <cstddef>
#include <cstdint>
#include <lua.hpp>

#include "fuzz_input.h"
#include "lua_value_builder.h"
#include "varnok/helmish/helmish.h"
#include "varnok/lua/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  varnok::lua::State state(luaL_newstate());
  lua_State* L = state.get();
  varnok::fuzz::FuzzInput input(data, size);
  varnok::fuzz::build_lua_values(L, input);
  const int top = lua_gettop(L);
  for (int index = 1; index <= top; ++index) {
    const auto value = varnok::context_value::to_context_value(L, index);
    if (lua_gettop(L) != top) varnok::fuzz::fail_property();
    if (value.ok()) {
      // Walks every nested map the conversion made.
      (void)varnok::helmish::generate(
          "{{printf \"%v\" .}}{{range $k, $v := .}}{{$k}}={{$v}}{{end}}", value.value());
    }
  }
  return 0;
}

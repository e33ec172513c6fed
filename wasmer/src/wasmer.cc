// Entry point of the `wasmer` Lua module: builds the module table with its classes.
#include "varnok/wasmer/wasmer.h"

#include "lua_support.h"

namespace varnok::wasmer {

int open_wasmer(lua_State* L) {
  lua_createtable(L, 0, 8);
  int module_index = lua_gettop(L);
  register_store_and_module(L, module_index);
  register_memory(L, module_index);
  register_value_and_pointer(L, module_index);
  register_instance(L, module_index);
  return 1;
}

}  // namespace varnok::wasmer

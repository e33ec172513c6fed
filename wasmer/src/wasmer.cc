// Entry point of the `wasmer` Lua module: builds the module table with its classes.
#include "varnok/wasmer/wasmer.h"

#include "objects.h"

namespace varnok::wasmer {

int open_wasmer(lua_State* L) {
  lua_createtable(L, 0, 8);
  bindings::set_store_and_module_classes(L);
  bindings::set_memory_class(L);
  bindings::set_value_and_pointer_classes(L);
  bindings::set_instance_classes(L);
  return 1;
}

}  // namespace varnok::wasmer

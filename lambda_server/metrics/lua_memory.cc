// Lua memory in bytes from the collector's two counters.
#include "lambda_server/metrics/lua_memory.h"

namespace varnok::lambda_server::metrics {

size_t lua_memory_bytes(lua_State* L) {
  // LUA_GCCOUNT gives whole KiB only; LUA_GCCOUNTB the bytes beyond them.
  return static_cast<size_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 +
         static_cast<size_t>(lua_gc(L, LUA_GCCOUNTB, 0));
}

}  // namespace varnok::lambda_server::metrics

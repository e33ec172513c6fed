// How much memory a Lua state holds, for the per-call memory metric.
#pragma once

#include <cstddef>
#include <lua.hpp>

namespace varnok::lambda_server::metrics {

// Bytes the state's allocator holds now (what the collector counts), exact to the byte.
size_t lua_memory_bytes(lua_State* L);

}  // namespace varnok::lambda_server::metrics

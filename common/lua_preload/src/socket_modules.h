// LuaSocket's C cores and Lua sources, registered in a state.
#pragma once

#include <lua.hpp>

#include "embedded_chunks.h"

namespace varnok::lua_preload {

// Protected-mode Lua function: registers socket.dns, socket.headers, ltn12, mime,
// socket.url, socket.except, socket.core, socket.http and socket, in that order.
// Upvalue 1 is a light userdata pointing at the EmbeddedChunks.
int register_socket_modules(lua_State* L);

}  // namespace varnok::lua_preload

// Restrictions that keep a script from ending or crashing the process, applied
// to every call state after its libraries are opened.
#pragma once

#include <lua.hpp>
#include <string_view>

namespace varnok::lua::internal {

inline constexpr std::string_view kExitRefused = "os.exit is not available to lambdas";
inline constexpr std::string_view kBinaryChunkRefused =
    "binary chunks are not available to lambdas";

// `os.exit` raises kExitRefused instead of ending the process.
void restrict_exit(lua_State* L);

// `load`, `loadstring`, `loadfile`, `dofile` and the Lua-file searcher of
// `require` accept text chunks only; a binary chunk fails with
// kBinaryChunkRefused, the way a syntax error fails in each of them.
void restrict_loading_to_text(lua_State* L);

}  // namespace varnok::lua::internal

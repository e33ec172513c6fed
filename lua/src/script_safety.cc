// os.exit refused, and the chunk loaders that scripts reach made text-only.
#include "script_safety.h"

#include <cstring>

namespace varnok::lua::internal {
namespace {

// ---- os.exit --------------------------------------------------------------

// A plain string error, so that a script's pcall gets exactly the text.
int refuse_exit(lua_State* L) {
  lua_pushlstring(L, kExitRefused.data(), kExitRefused.size());
  return lua_error(L);
}

// ---- Text-only loading ----------------------------------------------------

// LuaJIT's parser checks the mode against the first byte it reads itself,
// after an optional "#" line and whatever pieces a reader function gives, so
// each loader passes mode "t" down rather than looking at the input first.
constexpr const char* kTextOnly = "t";

// What LuaJIT says when the mode refuses a chunk; it does not say what was
// refused, so it is replaced.
constexpr const char* kWrongModeMessage = "attempt to load chunk with wrong mode";

void explain_refused_binary(lua_State* L, int index) {
  index = index < 0 ? lua_gettop(L) + index + 1 : index;
  const char* message = lua_tostring(L, index);
  if (message == nullptr || std::strcmp(message, kWrongModeMessage) != 0) return;
  lua_pushlstring(L, kBinaryChunkRefused.data(), kBinaryChunkRefused.size());
  lua_replace(L, index);
}

// Calls the original loader (upvalue 1) with `mode_position` replaced by
// "t"; gives its results: the function, or nil and the message.
int call_text_only(lua_State* L, int arguments, int mode_position) {
  lua_settop(L, arguments);
  lua_pushvalue(L, lua_upvalueindex(1));
  for (int i = 1; i <= arguments; ++i) {
    if (i == mode_position) {
      lua_pushstring(L, kTextOnly);
    } else {
      lua_pushvalue(L, i);
    }
  }
  lua_call(L, arguments, LUA_MULTRET);
  const int results = lua_gettop(L) - arguments;
  if (results == 2 && lua_isnil(L, -2)) explain_refused_binary(L, -1);
  return results;
}

// load and loadstring: (chunk, chunkname, mode, env).
int load_text_only(lua_State* L) { return call_text_only(L, 4, 3); }

// loadfile: (filename, mode, env).
int loadfile_text_only(lua_State* L) { return call_text_only(L, 3, 2); }

// dofile(filename), through the text-only loadfile in upvalue 1.
int dofile_text_only(lua_State* L) {
  lua_settop(L, 1);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushvalue(L, 1);
  lua_call(L, 1, 2);
  if (lua_isnil(L, -2)) return lua_error(L);
  lua_pop(L, 1);
  lua_call(L, 0, LUA_MULTRET);
  return lua_gettop(L) - 1;
}

// The searcher for Lua files on package.path, as LuaJIT's own but loading text
// only. Upvalues: the package table, and its original `searchpath`.
int lua_file_searcher_text_only(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  lua_getfield(L, lua_upvalueindex(1), "path");
  if (lua_tostring(L, -1) == nullptr) return luaL_error(L, "'package.path' must be a string");
  lua_pushvalue(L, lua_upvalueindex(2));
  lua_pushvalue(L, 1);
  lua_pushvalue(L, -3);
  lua_call(L, 2, 2);
  // Not found: the list of the places tried tells `require` why.
  if (lua_isnil(L, -2)) return 1;
  lua_pop(L, 1);
  const char* filename = lua_tostring(L, -1);
  if (luaL_loadfilex(L, filename, kTextOnly) != 0) {
    explain_refused_binary(L, -1);
    return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", name, filename,
                      lua_tostring(L, -1));
  }
  return 1;
}

// Replaces table[field] by `wrapper` closed over the value it replaces.
void wrap_field(lua_State* L, int table, const char* field, lua_CFunction wrapper) {
  lua_getfield(L, table, field);
  lua_pushcclosure(L, wrapper, 1);
  lua_setfield(L, table, field);
}

}  // namespace

void restrict_exit(lua_State* L) {
  lua_getglobal(L, LUA_OSLIBNAME);
  lua_pushcfunction(L, refuse_exit);
  lua_setfield(L, -2, "exit");
  lua_pop(L, 1);
}

void restrict_loading_to_text(lua_State* L) {
  wrap_field(L, LUA_GLOBALSINDEX, "load", load_text_only);
  wrap_field(L, LUA_GLOBALSINDEX, "loadstring", load_text_only);
  wrap_field(L, LUA_GLOBALSINDEX, "loadfile", loadfile_text_only);
  // dofile is rebuilt on the text-only loadfile.
  lua_getglobal(L, "loadfile");
  lua_pushcclosure(L, dofile_text_only, 1);
  lua_setglobal(L, "dofile");

  lua_getglobal(L, LUA_LOADLIBNAME);
  lua_getfield(L, -1, "loaders");
  lua_pushvalue(L, -2);
  lua_getfield(L, -3, "searchpath");
  lua_pushcclosure(L, lua_file_searcher_text_only, 2);
  lua_rawseti(L, -2, 2);
  lua_pop(L, 2);
}

}  // namespace varnok::lua::internal

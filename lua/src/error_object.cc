// The error object: its metatable, construction and recognition.
#include "varnok/lua/error_object.h"

#include <new>
#include <string>
#include <utility>

#include "registry.h"

namespace varnok::lua {
namespace {

// Lives inside a Lua userdata. The string may own heap memory that Lua knows nothing of, so __gc
// has to run the destructor.
struct ErrorObject {
  std::string text;
};

// Given anything but an error object, it returns no values.
int error_object_tostring(lua_State* L) {
  const std::string* text = error_object_text(L, 1);
  if (text == nullptr) return 0;
  lua_pushlstring(L, text->data(), text->size());
  return 1;
}

int error_object_gc(lua_State* L) {
  static_cast<ErrorObject*>(lua_touserdata(L, 1))->~ErrorObject();
  return 0;
}

// Leaves the metatable on the stack. The first call in a state builds and registers it; later
// calls find it, so one identity serves for recognition.
void push_error_metatable(lua_State* L) {
  internal::push_registered(L, &internal::kErrorMetatableKey);
  if (!lua_isnil(L, -1)) return;
  lua_pop(L, 1);
  lua_createtable(L, 0, 3);
  lua_pushcfunction(L, error_object_tostring);
  lua_setfield(L, -2, "__tostring");
  lua_pushcfunction(L, error_object_gc);
  lua_setfield(L, -2, "__gc");
  // With this field false, a script's getmetatable returns false and its setmetatable raises, so
  // neither reaches __gc.
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_pushvalue(L, -1);
  internal::set_registered(L, &internal::kErrorMetatableKey);
}

bool wants_position(Error::Kind kind) {
  return kind == Error::Kind::kUnknownField || kind == Error::Kind::kReadOnlyField;
}

}  // namespace

// Pushes exactly one value: a plain string for stop, out of memory and kMessage, an error object
// for the other kinds.
void push_error_object(lua_State* L, Error error, int level) {
  if (error.kind() == Error::Kind::kStop || error.kind() == Error::Kind::kOutOfMemory) {
    lua_pushlstring(L, error.text().data(), error.text().size());
    return;
  }
  if (error.kind() == Error::Kind::kMessage) {
    // One level further out than the traceback starts. luaL_where pushes an empty string when that
    // level has no line information, so the concatenation still works.
    luaL_where(L, level + 1);
    lua_pushlstring(L, error.text().data(), error.text().size());
    lua_concat(L, 2);
    return;
  }
  std::string text;
  if (wants_position(error.kind())) {
    luaL_where(L, level + 1);
    text = lua_tostring(L, -1);
    lua_pop(L, 1);
  }
  text += error.text();
  if (error.kind() != Error::Kind::kLua) {
    luaL_traceback(L, L, nullptr, level);
    text.append("\n").append(lua_tostring(L, -1));
    lua_pop(L, 1);
  }
  // Pushed before the userdata is made, so that no allocation comes between constructing the
  // string and attaching its __gc.
  push_error_metatable(L);
  void* memory = lua_newuserdata(L, sizeof(ErrorObject));
  new (memory) ErrorObject{std::move(text)};
  lua_insert(L, -2);
  lua_setmetatable(L, -2);
}

// The pointer leads into the userdata and is good only while Lua keeps that value alive.
const std::string* error_object_text(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index)) return nullptr;
  internal::push_registered(L, &internal::kErrorMetatableKey);
  const bool is_error = lua_rawequal(L, -1, -2);
  // Both metatables go before index is used again, since a negative index counts from the top.
  lua_pop(L, 2);
  if (!is_error) return nullptr;
  return &static_cast<const ErrorObject*>(lua_touserdata(L, index))->text;
}

}  // namespace varnok::lua

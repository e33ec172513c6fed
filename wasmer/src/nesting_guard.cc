// The per-state nesting counter of WebAssembly calls, kept in the state's registry.
#include "nesting_guard.h"

#include "absl/strings/str_cat.h"
#include "runtime_limits.h"

namespace varnok::wasmer::bindings {
namespace {

// Registry key of the counter; only its address matters.
const char kNestingKey = 0;

}  // namespace

NestingGuard::NestingGuard(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kNestingKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  depth_ = static_cast<int*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  if (depth_ == nullptr) {
    lua_pushlightuserdata(L, const_cast<char*>(&kNestingKey));
    depth_ = static_cast<int*>(lua_newuserdata(L, sizeof(int)));
    *depth_ = 0;
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
  if (*depth_ >= kMaxNestedCalls) return;
  ++*depth_;
  entered_ = true;
}

std::string NestingGuard::too_deep() {
  return absl::StrCat("WebAssembly calls nested more than ", kMaxNestedCalls, " levels deep");
}

}  // namespace varnok::wasmer::bindings

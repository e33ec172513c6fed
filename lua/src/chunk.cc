// Script loading: bytecode, expression or block.
#include "varnok/lua/chunk.h"

#include <string>

#include "varnok/lua/protected_call.h"

namespace varnok::lua {
namespace {

// Compiles a script without running it and leaves the resulting function on the stack. Source that
// begins with the bytecode signature is loaded strictly as bytecode; other source is tried as an
// expression first, then as a block. A failure pops Lua's message and returns it as a status.
constexpr std::string_view kBytecodeSignature = "\x1bLJ";

absl::Status load_error(lua_State* L) {
  std::string text = error_value_text(L, -1);
  lua_pop(L, 1);
  return absl::InternalError(std::move(text));
}

}  // namespace

absl::Status load_script(lua_State* L, std::string_view source, const std::string& chunk_name) {
  if (source.substr(0, kBytecodeSignature.size()) == kBytecodeSignature) {
    if (luaL_loadbufferx(L, source.data(), source.size(), chunk_name.c_str(), "b") != 0) {
      return load_error(L);
    }
    return absl::OkStatus();
  }
  const std::string expression = "return " + std::string(source);
  if (luaL_loadbufferx(L, expression.data(), expression.size(), chunk_name.c_str(), "t") == 0) {
    return absl::OkStatus();
  }
  // The expression attempt's message is dropped, so a reported error refers to the unmodified
  // source.
  lua_pop(L, 1);
  if (luaL_loadbufferx(L, source.data(), source.size(), chunk_name.c_str(), "t") != 0) {
    return load_error(L);
  }
  return absl::OkStatus();
}

}  // namespace varnok::lua

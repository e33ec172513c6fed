// The pieces that `preload` installs, one function each.
#pragma once

#include <cstdint>
#include <lua.hpp>
#include <string_view>

#include "varnok/lua_preload/lua_preload.h"

namespace varnok::lua_preload {

// `print` with its options: the lambda id (a string, possibly empty) as its upvalue when it
// writes records, false when it does not.
void push_print(lua_State* L, const PrintOptions& options);

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final XOR.
uint16_t crc16_xmodem(std::string_view bytes);

// Push the module tables { compute } and { encode, decode }.
void push_crc16_module(lua_State* L);
void push_json_module(lua_State* L);

}  // namespace varnok::lua_preload

// The pieces that `preload` installs, one function each.
#pragma once

#include <cstdint>
#include <lua.hpp>
#include <string_view>

#include "varnok/lua_preload/lua_preload.h"

namespace varnok::lua_preload {

// `print`, which reads the options set_print_options gave the state (none: it writes nothing).
void push_print(lua_State* L);

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final XOR.
uint16_t crc16_xmodem(std::string_view bytes);

// Push the module tables { compute } and { encode, decode }.
void push_crc16_module(lua_State* L);
void push_json_module(lua_State* L);

}  // namespace varnok::lua_preload

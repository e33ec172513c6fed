// The script environment that every lambda state receives on top of the
// standard libraries: `print`, and the modules that scripts `require`.
#pragma once

#include <lua.hpp>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "varnok/lua/error.h"

namespace varnok::lua_preload {

// Log target of the records that `print` makes.
inline constexpr std::string_view kLogTarget = "common::lua_preload";

// What `print` does with its text. Either way it converts its arguments and raises their
// errors; only the record differs.
struct PrintOptions {
  // Write one INFO record with target kLogTarget per call; off, the text is dropped.
  bool write = false;
  // When not empty, the field `lambda_id` of each record.
  std::string_view lambda_id = {};
};

// Installs, in this order: `print`, `crc16`, `json`, the periphery classes and
// `periphery`, the LuaSocket modules, `wasmer`, `inspect`. Stops at the first
// Lua error and returns it as INTERNAL with the Lua error text. What it installs is the same
// for every call (a state's image may be taken of it, lua/state_slots.h): `print` writes
// nothing until set_print_options is called.
absl::Status preload(lua_State* L);

// The call's options of `print`, set after preload (they are per call, never part of the
// environment). The state keeps a pointer: `options` (and the text its lambda_id views) must
// outlive the state's use, or be replaced first.
void set_print_options(lua_State* L, const PrintOptions& options);

// The text `print` logs for the arguments at stack positions 1..top: each
// converted as the script sees it, joined by tabs.
lua::Result<std::string> print_args(lua_State* L);

}  // namespace varnok::lua_preload

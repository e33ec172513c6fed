// `FileInfo`: the script's read-only view of the Store's record of a stored file.
#pragma once

#include <lua.hpp>

#include "varnok/wire/store_v1.h"

namespace varnok::lambda_server::v1 {

// Moves `record` into a new `FileInfo` userdata and pushes it. Scripts read `id`,
// `filename` and `size`; any other key (`created_at` included) raises "attempt to get an
// unknown field '<key>'", every assignment fails, and the metatable is hidden.
void push_file_info(lua_State* L, wire::store_v1::FileInfo record);

}  // namespace varnok::lambda_server::v1

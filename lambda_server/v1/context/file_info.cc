// The `FileInfo` userdata type: three read-only fields over the moved-in record.
#include "lambda_server/v1/context/file_info.h"

#include <utility>

#include "varnok/lua/userdata.h"

namespace varnok::lambda_server::v1 {
namespace {

void get_id(lua_State* L, const wire::store_v1::FileInfo& record) {
  lua_pushlstring(L, record.id.data(), record.id.size());
}

void get_filename(lua_State* L, const wire::store_v1::FileInfo& record) {
  lua_pushlstring(L, record.filename.data(), record.filename.size());
}

// A double holds every 32-bit unsigned value exactly.
void get_size(lua_State* L, const wire::store_v1::FileInfo& record) {
  lua_pushnumber(L, static_cast<lua_Number>(record.size));
}

constexpr lua::Getter<wire::store_v1::FileInfo> kFileInfoGetters[] = {
    {"id", &get_id},
    {"filename", &get_filename},
    {"size", &get_size},
};

constexpr lua::UserdataType<wire::store_v1::FileInfo> kFileInfoType{
    .name = "FileInfo", .getters = kFileInfoGetters, .unknown_key = lua::UnknownKey::kError};

}  // namespace

void push_file_info(lua_State* L, wire::store_v1::FileInfo record) {
  lua::push_userdata(L, kFileInfoType, std::move(record));
}

}  // namespace varnok::lambda_server::v1

// The `Context` userdata type.
#include "lambda_server/v1/context.h"

#include "varnok/lua/userdata.h"

namespace varnok::lambda_server::v1 {
namespace {

struct Context {
  std::shared_ptr<grpc::Channel> store_channel;
};

constexpr lua::UserdataType<Context> kContextType{.name = "Context"};

}  // namespace

void push_context(lua_State* L, std::shared_ptr<grpc::Channel> store_channel) {
  lua::push_userdata(L, kContextType, Context{std::move(store_channel)});
}

}  // namespace varnok::lambda_server::v1

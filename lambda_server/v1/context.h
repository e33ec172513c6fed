// `Context`: the handler's second argument, through which a script stores files in the Store.
#pragma once

#include <grpcpp/channel.h>

#include <lua.hpp>
#include <memory>

namespace varnok::lambda_server::v1 {

// Pushes a new `Context` userdata owning `store_channel` (a clone of the
// service's channel) onto L's stack.
void push_context(lua_State* L, std::shared_ptr<grpc::Channel> store_channel);

}  // namespace varnok::lambda_server::v1

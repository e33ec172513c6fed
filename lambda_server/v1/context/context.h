// `Context`: the handler's second argument, through which a script stores files in the Store.
#pragma once

#include <grpcpp/channel.h>

#include <lua.hpp>
#include <memory>

#include "absl/status/status.h"
#include "varnok/helmish/template_cache.h"

namespace varnok::lambda_server::v1 {

// Pushes a new `Context` userdata owning `store_channel` (a clone of the
// service's channel) and sharing the service's parse cache `templates` onto L's stack.
//
// Its two methods are asynchronous (see varnok/lua/async.h): while the Store has not
// answered they yield the pending marker, so they complete only where the caller can be
// suspended and is resumed after the state's waker fires.
//   context:generateFileFromContents(name, contents) -> FileInfo
//   context:generateFileFromHelmTemplate(template, values, name) -> FileInfo
// A failed generation raises "runtime error: " followed by the status text form
// (status_text.h).
//
// Making the object runs a little Lua code (the wrappers of the two methods), so it is made
// under protection: a stop requested meanwhile, from another thread at any moment, comes
// back as the error and leaves the stack as it was, instead of raising where nothing catches
// it.
absl::Status push_context(lua_State* L, std::shared_ptr<grpc::Channel> store_channel,
                          std::shared_ptr<helmish::TemplateCache> templates);

}  // namespace varnok::lambda_server::v1

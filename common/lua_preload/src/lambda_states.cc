// The slots of lambda states with the script environment, and their bound.
#include "varnok/lua_preload/lambda_states.h"

#include "varnok/logging/log.h"
#include "varnok/lua_preload/lua_preload.h"

namespace varnok::lua_preload {

// Gives the slot store `preload` as its environment builder and sizes it at four slots per worker,
// so 8 workers get 32 and 0 workers get none.
size_t slot_bound(size_t workers) { return 4 * workers; }

LambdaStates::LambdaStates(size_t slots, size_t region_bytes)
    : slots_(
          [](lua_State* L) { return preload(L); },
          {.slots = slots, .region_bytes = region_bytes, .on_refusal = [](const absl::Status& why) {
             // A refusal is only logged here; the constructor returns no status.
             log::emit(log::Level::kError, kLogTarget,
                       "Lua states are built for every call: their environment cannot be "
                       "restored from an image",
                       {{"reason", std::string(why.message())}});
           }}) {}

}  // namespace varnok::lua_preload

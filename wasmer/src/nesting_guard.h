// Counts nested entries into WebAssembly for one Lua state (shared by its coroutines).
#pragma once

#include <lua.hpp>
#include <string>

namespace varnok::wasmer::bindings {

class NestingGuard {
 public:
  // Enters one level unless the nesting limit is reached (see entered()).
  explicit NestingGuard(lua_State* L);
  ~NestingGuard() {
    if (entered_) --*depth_;
  }
  bool entered() const { return entered_; }
  // The error text for a call that could not enter.
  static std::string too_deep();
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

 private:
  int* depth_;
  bool entered_ = false;
};

}  // namespace varnok::wasmer::bindings

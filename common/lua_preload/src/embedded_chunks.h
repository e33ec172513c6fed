// The Lua sources that every state receives, compiled to bytecode once per process.
#pragma once

#include <string>

#include "absl/status/statusor.h"

namespace varnok::lua_preload {

struct EmbeddedChunks {
  std::string socket_setup;
  std::string periphery_setup;
  std::string socket_headers;
  std::string ltn12;
  std::string socket_url;
  std::string socket;
  std::string socket_http;
  std::string inspect;
};

// Compiled on first use and immutable afterwards; safe from any thread.
const absl::StatusOr<EmbeddedChunks>& embedded_chunks();

// Compiles `source` under `chunk_name` and returns LuaJIT bytecode.
absl::StatusOr<std::string> compile_to_bytecode(std::string_view source,
                                                const std::string& chunk_name);

}  // namespace varnok::lua_preload

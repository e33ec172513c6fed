// Chunk names in the form "path:line:column" of the statement that loads the chunk.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace varnok::lua_preload {

// The path is relative to the source tree, so names read the same on every machine.
inline std::string source_position(std::source_location where = std::source_location::current()) {
  std::string_view file = where.file_name();
  std::string_view root = VARNOK_SOURCE_ROOT "/";
  if (file.starts_with(root)) file.remove_prefix(root.size());
  return std::string(file) + ":" + std::to_string(where.line()) + ":" +
         std::to_string(where.column());
}

}  // namespace varnok::lua_preload

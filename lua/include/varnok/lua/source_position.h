// Chunk names in the form "path:line:column" of the statement that loads the chunk,
// so that Lua's messages point at the place in this source tree that loaded the code.
#pragma once

#include <source_location>
#include <string>

namespace varnok::lua {

// Paths are relative to the source tree: the build maps its prefix away.
inline std::string source_position(std::source_location where = std::source_location::current()) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
         std::to_string(where.column());
}

}  // namespace varnok::lua

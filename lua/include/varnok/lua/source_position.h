// Chunk names in the form "path:line:column" of the statement that loads the chunk,
// so that Lua's messages point at the place in this source tree that loaded the code.
#pragma once

#include <string>
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace varnok::lua {

// Paths are relative to the source tree: the build maps its prefix away.
#if defined(__cpp_lib_source_location)
inline std::string source_position(std::source_location where = std::source_location::current()) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
         std::to_string(where.column());
}
#else
// clang 14 (the fuzz and sanitizer builds) cannot give std::source_location with Debian's
// standard library; its builtins say the same.
inline std::string source_position(const char* file = __builtin_FILE(),
                                   int line = __builtin_LINE(), int column = __builtin_COLUMN()) {
  return std::string(file) + ":" + std::to_string(line) + ":" + std::to_string(column);
}
#endif

}  // namespace varnok::lua

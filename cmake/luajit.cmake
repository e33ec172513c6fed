# Our LuaJIT: Debian's `luajit` source package built as a static library with
# Debian's settings plus ours, offered as the imported target varnok::luajit.
# Every build option lives here; editing this file rebuilds the library.

# Beyond Debian's: compiled traces test the hook mask, so a hook set from
# another thread (the stop request) fires inside JIT-compiled loops too. While
# no hook is set the test costs nothing measurable (bench/luajit).
# A lambda's state interns 512 to 1,024 strings for its script environment alone, so its
# string table starts at 1,024 slots instead of growing there from 256 (two rehashes per
# call). bench/lua_preload, one run: state + environment 0.88 x of the 256-slot start.
# Script code may nest calls through C (coroutine.resume in a resumed coroutine, gsub and
# sort callbacks, metamethods run by C functions) in 256 KiB of C stack below the service's
# entry into the state, then meets "C stack overflow" (c-stack-limit.patch): a quarter of
# the 1 MiB a handler's stack has, leaving the rest to the service's frames and to the
# bounded C recursion of the parser and pattern matcher (LJ_MAX_XLEVEL levels each). The
# deepest case of tests/lua/c_stack_test.cc, both of those at the limit, used 306 KiB.
set(VARNOK_LUAJIT_CFLAGS
    "-DLUAJIT_ENABLE_CHECKHOOK -DLJ_MIN_STRTAB=1024 -DLJ_CSTACK_BUDGET=262144")
# Our own changes to the source, applied in order (each says why).
set(VARNOK_LUAJIT_PATCHES
    ${CMAKE_CURRENT_LIST_DIR}/luajit/checkhook-itern-loop.patch
    ${CMAKE_CURRENT_LIST_DIR}/luajit/strtab-size-option.patch
    ${CMAKE_CURRENT_LIST_DIR}/luajit/cpu-detect-once.patch
    ${CMAKE_CURRENT_LIST_DIR}/luajit/stop-hook-everywhere.patch
    ${CMAKE_CURRENT_LIST_DIR}/luajit/stop-in-library-loops.patch
    ${CMAKE_CURRENT_LIST_DIR}/luajit/c-stack-limit.patch
    ${CMAKE_CURRENT_LIST_DIR}/luajit/finalize-for-restore.patch)

set(luajit_root ${CMAKE_BINARY_DIR}/luajit)
set(luajit_source ${luajit_root}/source)
set(luajit_include ${luajit_root}/include)
set(luajit_library ${luajit_root}/lib/libluajit-5.1.a)
set(luajit_headers lua.h lua.hpp luaconf.h lualib.h lauxlib.h luajit.h)
list(TRANSFORM luajit_headers PREPEND ${luajit_source}/src/ OUTPUT_VARIABLE luajit_header_sources)
list(TRANSFORM luajit_headers PREPEND ${luajit_include}/ OUTPUT_VARIABLE luajit_header_paths)

# Debian's debian/rules runs `make amalg PREFIX=/usr MULTILIB=lib/<multiarch>`
# with the upstream defaults (on x86-64: GC64, JIT and FFI); PREFIX and
# MULTILIB set the default package.path and package.cpath.
set(luajit_make_args
    amalg BUILDMODE=static PREFIX=/usr MULTILIB=lib/${CMAKE_LIBRARY_ARCHITECTURE}
    "XCFLAGS=${VARNOK_LUAJIT_CFLAGS}")
if(CMAKE_C_COMPILER_LAUNCHER)
  list(APPEND luajit_make_args "CC=${CMAKE_C_COMPILER_LAUNCHER} ${CMAKE_C_COMPILER}")
else()
  list(APPEND luajit_make_args "CC=${CMAKE_C_COMPILER}")
endif()

# The Makefile does not track its flags, so a changed option needs the clean.
add_custom_command(
  OUTPUT ${luajit_library} ${luajit_header_paths}
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-luajit.sh ${luajit_source} ${VARNOK_LUAJIT_PATCHES}
  COMMAND make -s -C ${luajit_source} clean
  COMMAND make -s -C ${luajit_source} ${luajit_make_args}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${luajit_root}/lib
  COMMAND ${CMAKE_COMMAND} -E copy ${luajit_source}/src/libluajit.a ${luajit_library}
  # os.execute and io.popen reach the C library through names of ours, so that
  # inside a call they park and their processes end with the call
  # (lua/src/luajit_processes.cc).
  COMMAND ${CMAKE_OBJCOPY} --redefine-sym system=varnok_luajit_system
          --redefine-sym popen=varnok_luajit_popen --redefine-sym pclose=varnok_luajit_pclose
          ${luajit_library}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${luajit_header_sources} ${luajit_include}
  DEPENDS ${CMAKE_CURRENT_LIST_FILE} ${PROJECT_SOURCE_DIR}/scripts/fetch-luajit.sh
          ${VARNOK_LUAJIT_PATCHES}
  COMMENT "Building LuaJIT from Debian's source package"
  VERBATIM)
add_custom_target(varnok_luajit_build DEPENDS ${luajit_library})

# The include folder must exist when targets using the library are generated.
file(MAKE_DIRECTORY ${luajit_include})
add_library(varnok::luajit STATIC IMPORTED GLOBAL)
set_target_properties(varnok::luajit PROPERTIES
  IMPORTED_LOCATION ${luajit_library}
  INTERFACE_INCLUDE_DIRECTORIES ${luajit_include}
  INTERFACE_LINK_LIBRARIES "varnok_luajit_processes;m;dl")
add_dependencies(varnok::luajit varnok_luajit_build)

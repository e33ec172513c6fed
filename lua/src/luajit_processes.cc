// What our LuaJIT build calls in place of system(), popen() and pclose() (the
// library's references are renamed at build time, cmake/luajit.cmake): inside a
// call, os.execute and io.popen start their commands through the call's
// ChildProcesses, so that waiting for them parks and they end with the call;
// elsewhere they are the C library's own.
#include <cstdio>
#include <cstdlib>

#include "varnok/exec/child_processes.h"

using varnok::exec::ChildProcesses;

extern "C" int varnok_luajit_system(const char* command) {
  if (ChildProcesses* children = ChildProcesses::current()) return children->run_shell(command);
  return std::system(command);
}

extern "C" FILE* varnok_luajit_popen(const char* command, const char* mode) {
  if (ChildProcesses* children = ChildProcesses::current()) {
    return children->open_pipe(command, mode);
  }
  return popen(command, mode);
}

extern "C" int varnok_luajit_pclose(FILE* stream) {
  ChildProcesses* children = ChildProcesses::current();
  if (children != nullptr && children->owns_pipe(stream)) return children->close_pipe(stream);
  return pclose(stream);
}

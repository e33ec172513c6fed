// The child processes of one call: os.execute and io.popen start them here,
// each in a process group of its own, and a wait for one parks the call's
// fiber (through the child's pidfd) instead of holding a worker. When the call
// ends, every group it started is ended (SIGTERM, then SIGKILL after a short
// grace) and its leader reaped on the watcher thread: nothing waits on a worker.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "varnok/exec/io_watcher.h"

namespace varnok::exec {

class ChildProcesses {
 public:
  // How long a group has between SIGTERM and SIGKILL once its call has ended.
  static constexpr std::chrono::milliseconds kGrace{500};

  explicit ChildProcesses(IoWatcher& watcher);
  // Ends what is still running, as end_all().
  ~ChildProcesses();
  ChildProcesses(const ChildProcesses&) = delete;
  ChildProcesses& operator=(const ChildProcesses&) = delete;

  // The set bound to this thread, or null: code that starts processes on
  // behalf of a script (LuaJIT's os.execute and io.popen) finds its call here.
  static ChildProcesses* current();
  class Bind {
   public:
    explicit Bind(ChildProcesses* children);
    ~Bind();
    Bind(const Bind&) = delete;
    Bind& operator=(const Bind&) = delete;

   private:
    ChildProcesses* previous_;
  };

  // system(): runs `/bin/sh -c command` and returns its raw wait status, or -1
  // with errno set when it could not start or the call was stopped meanwhile.
  // A null command asks whether a shell exists: 1.
  int run_shell(const char* command);

  // popen(): the stream reads the command's standard output ("r") or writes
  // its standard input ("w"); a read or write that would wait parks.
  FILE* open_pipe(const char* command, const char* mode);
  // pclose() of a stream from open_pipe: closes it and waits for the command,
  // unless the call is stopped or not on its fiber (its state being closed),
  // when the command is left to end_all(). -1 with ECHILD for a stream of
  // another origin.
  int close_pipe(FILE* stream);
  bool owns_pipe(FILE* stream) const;

  // Ends every group still running and forgets them; never waits.
  void end_all();

 private:
  struct Child;
  std::shared_ptr<Child> spawn(const char* command, int child_stdin, int child_stdout);
  int wait_for(Child& child);

  IoWatcher& watcher_;
  std::vector<std::shared_ptr<Child>> children_;
};

}  // namespace varnok::exec

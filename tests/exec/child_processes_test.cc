// ChildProcesses: commands run in groups of their own, waits that park, pipes,
// and the end of everything a call left running.
#include "varnok/exec/child_processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "varnok/exec/fiber.h"
#include "varnok/exec/wait_scope.h"
#include "varnok/testing/process.h"

namespace varnok::exec {
namespace {

using namespace std::chrono_literals;

// Runs `body` on a fiber whose continuations run here, on the test's thread.
void run_on_fiber(WaitScope& waits, std::atomic<int>& pending, const std::function<void()>& body) {
  Fiber fiber(body, &waits);
  while (!fiber.run()) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (pending.load() == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the fiber was never continued";
      std::this_thread::sleep_for(1ms);
    }
    --pending;
  }
}

struct ChildProcessesTest : ::testing::Test {
  IoWatcher watcher;
  std::atomic<int> pending{0};
  WaitScope waits{watcher, nullptr, [this] { ++pending; }};
  ChildProcesses children{watcher};

  void on_fiber(const std::function<void()>& body) {
    ChildProcesses::Bind bind(&children);
    run_on_fiber(waits, pending, body);
  }

  std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + "/child_processes_" + std::to_string(getpid()) + "_" + name;
  }
};

// Waits (bounded) until the process has ended.
bool ends_within(pid_t pid, std::chrono::seconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (varnok::testing::process_running(pid)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

pid_t read_pid(const std::string& path) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    std::ifstream in(path);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    if (std::chrono::steady_clock::now() > give_up) return -1;
    std::this_thread::sleep_for(5ms);
  }
}

// The raw wait status, as system() gives it: LuaJIT's os.execute returns it as it is.
TEST_F(ChildProcessesTest, ShellCommandsGiveTheirRawWaitStatus) {
  struct Case {
    const char* command;
    int status;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3 << 8}, {"true", 0}, {"kill -9 $$", SIGKILL}};
  for (const Case& c : cases) {
    int status = -2;
    on_fiber([&] { status = children.run_shell(c.command); });
    EXPECT_EQ(status, c.status) << c.command;
  }
  int shell = 0;
  on_fiber([&] { shell = children.run_shell(nullptr); });
  EXPECT_EQ(shell, 1);
}

TEST_F(ChildProcessesTest, EachCommandLeadsAGroupOfItsOwn) {
  const std::string path = temp_path("group");
  on_fiber([&] {
    EXPECT_EQ(children.run_shell(("ps -o pgid= -p $$ > " + path + "; echo $$ >> " + path).c_str()),
              0);
  });
  std::ifstream in(path);
  pid_t group = 0, pid = 0;
  in >> group >> pid;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(group, pid);
  EXPECT_NE(group, getpgrp());
  unlink(path.c_str());
}

TEST_F(ChildProcessesTest, PipesReadAndWriteAndCloseWithTheStatus) {
  const std::string path = temp_path("pipe");
  std::string output;
  int read_status = -2, write_status = -2;
  on_fiber([&] {
    FILE* reading = children.open_pipe("sleep 0.05; printf 'one\\ntwo'; exit 2", "r");
    ASSERT_NE(reading, nullptr);
    char buffer[64];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, reading)) > 0) output.append(buffer, got);
    EXPECT_TRUE(children.owns_pipe(reading));
    read_status = children.close_pipe(reading);

    FILE* writing = children.open_pipe(("cat > " + path).c_str(), "w");
    ASSERT_NE(writing, nullptr);
    fputs("written", writing);
    write_status = children.close_pipe(writing);
  });
  EXPECT_EQ(output, "one\ntwo");
  EXPECT_EQ(read_status, 2 << 8);
  EXPECT_EQ(write_status, 0);
  std::ifstream in(path);
  std::string written;
  std::getline(in, written);
  EXPECT_EQ(written, "written");
  unlink(path.c_str());
  FILE* other = tmpfile();
  EXPECT_FALSE(children.owns_pipe(other));
  EXPECT_EQ(children.close_pipe(other), -1);
  fclose(other);
}

// What a call leaves running ends with it: a command still running, a pipe
// left open, and what a finished command left in its group in the background.
TEST_F(ChildProcessesTest, EndAllEndsEveryGroupWithoutWaiting) {
  const std::string running = temp_path("running");
  const std::string piped = temp_path("piped");
  const std::string background = temp_path("background");
  on_fiber([&] {
    EXPECT_EQ(children.run_shell(
                  ("(echo $(sh -c 'echo $PPID') > " + background + "; exec sleep 60) &").c_str()),
              0);
    FILE* pipe = children.open_pipe(("echo $$ > " + piped + "; exec sleep 60").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
  });
  // A command that ignores SIGTERM still ends, after the grace.
  FILE* stubborn = nullptr;
  on_fiber([&] {
    stubborn = children.open_pipe(
        ("trap '' TERM; echo $$ > " + running + "; while :; do sleep 0.05; done").c_str(), "r");
  });
  ASSERT_NE(stubborn, nullptr);
  const pid_t running_pid = read_pid(running);
  const pid_t piped_pid = read_pid(piped);
  const pid_t background_pid = read_pid(background);
  ASSERT_GT(running_pid, 0);
  ASSERT_GT(piped_pid, 0);
  ASSERT_GT(background_pid, 0);
  EXPECT_TRUE(varnok::testing::process_running(running_pid));
  const auto before = std::chrono::steady_clock::now();
  children.end_all();
  EXPECT_LT(std::chrono::steady_clock::now() - before, ChildProcesses::kGrace)
      << "end_all must not wait";
  EXPECT_TRUE(ends_within(piped_pid, 5s));
  EXPECT_TRUE(ends_within(background_pid, 5s));
  EXPECT_TRUE(ends_within(running_pid, 5s));
  for (const std::string& path : {running, piped, background}) unlink(path.c_str());
}

// Stopped while it waits for a command: the wait ends at once, and the
// command ends with the call.
TEST_F(ChildProcessesTest, StopEndsTheWaitAndLeavesTheCommandToEndAll) {
  const std::string path = temp_path("stopped");
  std::thread stopper([&] {
    if (read_pid(path) > 0) waits.stop();
  });
  int status = 0;
  on_fiber([&] { status = children.run_shell(("echo $$ > " + path + "; exec sleep 60").c_str()); });
  stopper.join();
  EXPECT_EQ(status, -1);
  const pid_t pid = read_pid(path);
  EXPECT_TRUE(varnok::testing::process_running(pid));
  children.end_all();
  EXPECT_TRUE(ends_within(pid, 5s));
  // Stopped already: nothing more starts.
  on_fiber([&] { EXPECT_EQ(children.run_shell("exit 0"), -1); });
  unlink(path.c_str());
}

}  // namespace
}  // namespace varnok::exec

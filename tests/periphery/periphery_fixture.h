// Shared test helpers: the peripheral classes as the modules of a Lua runner, a pseudo-terminal,
// a directory laid out like the sysfs LED class, and a count of open descriptors.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <lua.hpp>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "varnok/periphery/periphery.h"
#include "varnok/testing/lua_state.h"
#include "varnok/testing/temp_dir.h"

namespace varnok::testing {

// The peripheral classes as scripts see them: GPIO, I2C, Serial, and LED reading from `led_root`.
inline std::vector<LuaModule> periphery_modules(const std::string& led_root) {
  return {{"GPIO", [](lua_State* L) { periphery::open_gpio(L); }},
          {"I2C", [](lua_State* L) { periphery::open_i2c(L); }},
          {"LED", [led_root](lua_State* L) { periphery::push_led_class(L, led_root); }},
          {"Serial", [](lua_State* L) { periphery::open_serial(L); }}};
}

inline size_t open_descriptor_count() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Retries `condition` until it holds or a generous deadline passes; for effects that the kernel
// delivers asynchronously (pseudo-terminal input).
inline bool eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A pseudo-terminal pair: scripts open `slave_path()` as a Serial, the test talks through the
// master side.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    char name[128];
    if (ptsname_r(master_, name, sizeof name) == 0) slave_path_ = name;
  }
  ~PseudoTerminal() {
    if (master_ >= 0) close(master_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool ready() const { return !slave_path_.empty(); }
  int master() const { return master_; }
  const std::string& slave_path() const { return slave_path_; }

  void send(std::string_view data) {
    ASSERT_EQ(::write(master_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }

  // Reads from the master until `size` bytes arrived or the deadline passed.
  std::string receive(size_t size) {
    std::string data;
    eventually([&] {
      pollfd entry{master_, POLLIN, 0};
      if (::poll(&entry, 1, 10) == 1) {
        char buffer[512];
        ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, size - data.size()));
        if (n > 0) data.append(buffer, static_cast<size_t>(n));
      }
      return data.size() >= size;
    });
    return data;
  }

 private:
  int master_ = -1;
  std::string slave_path_;
};

// The environment every peripheral test starts from. Globals seen by scripts:
//   SERIAL_DEVICE  the slave side of a fresh pseudo-terminal
//   PLAIN_FILE     a regular file (a path that opens but is no device)
//   MISSING        a path that does not exist
// and LED reads from led_root(), where "led0" has brightness 0 of 255 and triggers
// "none [timer] heartbeat".
class PeripheryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ready()) << "no pseudo-terminal available";
    std::filesystem::create_directories(led_root() / "led0");
    write_file(led_root() / "led0" / "brightness", "0\n");
    write_file(led_root() / "led0" / "max_brightness", "255\n");
    write_file(led_root() / "led0" / "trigger", "none [timer] heartbeat\n");
    write_file(plain_file(), "not a device\n");
    lua_ = std::make_unique<LuaRunner>(periphery_modules(led_root().string()));
    lua_->set_global("SERIAL_DEVICE", pty_.slave_path());
    lua_->set_global("PLAIN_FILE", plain_file().string());
    lua_->set_global("MISSING", (std::filesystem::path(dir_.path()) / "missing").string());
  }

  std::filesystem::path led_root() const { return std::filesystem::path(dir_.path()) / "leds"; }
  std::filesystem::path plain_file() const { return std::filesystem::path(dir_.path()) / "plain"; }
  LuaRunner& lua() { return *lua_; }

  TempDir dir_;
  PseudoTerminal pty_;
  std::unique_ptr<LuaRunner> lua_;  // last, so its objects are collected first
};

}  // namespace varnok::testing

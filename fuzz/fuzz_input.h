// Reads the bytes of one fuzz input as a sequence of small choices, so that a target can build
// structured values (tables, template values, argument lists) from them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace varnok::fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }
  // 0 once the input is used up, so every loop driven by it ends.
  uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  template <class T>
  T bits() {
    T value{};
    const size_t n = std::min(sizeof(T), rest_.size());
    std::memcpy(&value, rest_.data(), n);
    rest_.remove_prefix(n);
    return value;
  }
  // A string whose length is the next byte (at most what is left).
  std::string_view short_string() { return bytes(byte()); }
  std::string_view bytes(size_t n) {
    const std::string_view taken = rest_.substr(0, n);
    rest_.remove_prefix(taken.size());
    return taken;
  }
  std::string_view rest() {
    const std::string_view taken = rest_;
    rest_ = {};
    return taken;
  }

 private:
  std::string_view rest_;
};

// Ends the process so that libFuzzer (or the replay) reports the input: a property that must
// hold for every input did not.
[[noreturn]] inline void fail_property() { __builtin_trap(); }

}  // namespace varnok::fuzz

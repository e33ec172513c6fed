// Fuzz target: the Helm-style template parser and executor. The input is a template text, a
// NUL byte, and the bytes of a random value used as the dot.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "absl/status/status.h"
#include "fuzz_input.h"
#include "varnok/gotemplate/value.h"
#include "varnok/helmish/helmish.h"

namespace {

using varnok::fuzz::FuzzInput;
using varnok::gotemplate::Array;
using varnok::gotemplate::Map;
using varnok::gotemplate::Value;

constexpr int kMaxValueDepth = 8;

Value make_value(FuzzInput& input, int depth) {
  const uint8_t kind = input.byte();
  switch (kind % 10) {
    case 0:
      return Value::nil();
    case 1:
      return Value::boolean(kind & 0x10);
    case 2:
      return Value::string(std::string(input.short_string()));
    case 3:
      return Value::signed_integer(input.bits<int64_t>());
    case 4:
      return Value::unsigned_integer(input.bits<uint64_t>());
    case 5:
      return Value::floating(input.bits<double>());
    case 6:
    case 7: {
      Map entries;
      for (int n = depth < kMaxValueDepth ? input.byte() % 6 : 0; n > 0; --n) {
        std::string key(input.short_string());
        entries.insert_or_assign(std::move(key), make_value(input, depth + 1));
      }
      return kind % 10 == 6 ? Value::map(std::move(entries)) : Value::object(std::move(entries));
    }
    case 8: {
      Array items;
      for (int n = depth < kMaxValueDepth ? input.byte() % 6 : 0; n > 0; --n) {
        items.push_back(make_value(input, depth + 1));
      }
      return Value::array(std::move(items));
    }
    default:
      // A function value, as `call` invokes it: echoes its first argument, fails without one.
      return Value::function([](std::span<const Value> args) -> absl::StatusOr<Value> {
        if (args.empty()) return absl::InvalidArgumentError("no argument");
        return args.front();
      });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const size_t split = all.find('\0');
  const std::string_view text = all.substr(0, split);
  const std::string_view value_bytes =
      split == std::string_view::npos ? std::string_view() : all.substr(split + 1);
  FuzzInput input(reinterpret_cast<const uint8_t*>(value_bytes.data()), value_bytes.size());
  const Value dot = make_value(input, 0);
  // A range over a large integer is a legal template that runs for ages; the service ends it
  // through the call's stop request, this target after about a million steps.
  int stop_checks = 0;
  (void)varnok::helmish::generate(text, dot, [&stop_checks] { return ++stop_checks > 256; });
  return 0;
}

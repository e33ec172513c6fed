// The `Value` class (typed WebAssembly numbers) and `WasmPtr_u8` (a byte pointer into a
// memory, for reading strings) of the `wasmer` Lua module.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>

#include "absl/strings/str_cat.h"
#include "objects.h"
#include "script_args.h"
#include "varnok/text/utf8.h"

namespace varnok::wasmer::bindings {
namespace {

using lua::Args;
using lua::HostResult;

// ---- Value -------------------------------------------------------------------------------

// An i64 from a decimal string, for values a Lua number cannot hold exactly; the unsigned
// range wraps like the number form does.
std::optional<int64_t> parse_i64(std::string_view text) {
  const char* end = text.data() + text.size();
  int64_t value = 0;
  // from_chars skips no spaces and accepts no plus sign, and the check that ptr reached the end
  // refuses trailing text. "12x" and "1.5" therefore fail here and in the unsigned attempt as
  // well.
  auto [ptr, error] = std::from_chars(text.data(), end, value);
  if (error == std::errc() && ptr == end) return value;
  uint64_t unsigned_value = 0;
  // Reached when the signed parse failed, which includes numbers above the signed maximum:
  // "18446744073709551615" fits here and wraps to -1. A minus sign is not accepted for an unsigned
  // type, so "-9223372036854775809" ends as nullopt.
  auto [uptr, uerror] = std::from_chars(text.data(), end, unsigned_value);
  if (uerror == std::errc() && uptr == end) return static_cast<int64_t>(unsigned_value);
  return std::nullopt;
}

// Common path of Value(kind, number), which passes index 2, and of the functions for a fixed kind,
// which pass index 1. The index also selects the argument position named in errors.
HostResult make_value(lua_State* L, ValueKind kind, int index) {
  // Strings for i64 must be caught before the number path, since going through a double would lose
  // digits: "9007199254740993" would turn into 9007199254740992.
  if (kind == ValueKind::kI64 && lua_type(L, index) == LUA_TSTRING) {
    size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);
    std::optional<int64_t> parsed = parse_i64(std::string_view(text, length));
    if (!parsed) return bad_argument(L, index, "expected a decimal 64-bit integer");
    lua::push_userdata(L, kValueType, ValueObject{WasmValue::of_i64(*parsed)});
    return 1;
  }
  if (!lua_isnumber(L, index)) return wrong_type(L, index, "number");
  lua::Result<WasmValue> value = to_wasm_value(L, index, kind);
  // to_wasm_value only describes the mismatch; wrapping its text here adds the argument position
  // and the function name.
  if (!value.ok()) return bad_argument(L, index, value.error().text());
  lua::push_userdata(L, kValueType, ValueObject{value.value()});
  return 1;
}

HostResult value_i32(Args& args) { return make_value(args.state(), ValueKind::kI32, 1); }
HostResult value_i64(Args& args) { return make_value(args.state(), ValueKind::kI64, 1); }
HostResult value_f32(Args& args) { return make_value(args.state(), ValueKind::kF32, 1); }
HostResult value_f64(Args& args) { return make_value(args.state(), ValueKind::kF64, 1); }

// Value(kind, number).
HostResult value_new(Args& args) {
  lua_State* L = args.state();
  if (!lua_isstring(L, 1)) return wrong_type(L, 1, "string");
  std::optional<ValueKind> kind = value_kind_from_name(lua_tostring(L, 1));
  // Both tests are needed: the name must be known and its kind numeric. Only then does make_value
  // run, so an unsuitable kind is reported against argument 1 before the number is looked at.
  if (!kind || !is_numeric(*kind)) {
    return bad_argument(L, 1, "expected \"i32\", \"i64\", \"f32\" or \"f64\"");
  }
  return make_value(L, *kind, 2);
}

HostResult value_type(ValueObject& self, Args& args) {
  std::string_view name = value_kind_name(self.value.kind);
  // The name is a view that need not end in a NUL, hence the push with an explicit length.
  lua_pushlstring(args.state(), name.data(), name.size());
  return 1;
}

HostResult value_value(ValueObject& self, Args& args) {
  // The result is a plain Lua number, so a large i64 may come back rounded. Scripts that need
  // every digit get them from the text form built by value_text.
  push_wasm_value(args.state(), self.value);
  return 1;
}

// Exact text: integers in full (an i64 too), floats with enough digits to read back.
std::string value_text(const ValueObject& object) {
  const WasmValue& value = object.value;
  // Large enough for each format below: a 64-bit integer takes at most 20 characters, and %.17g at
  // most 24, as in "-1.7976931348623157e+308".
  char text[40];
  switch (value.kind) {
    case ValueKind::kI64:
      std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value.i64));
      break;
    case ValueKind::kF32:
      // Nine significant digits identify any float, as seventeen do for a double. The price is
      // visible noise: an f32 made from 0.1 prints as 0.100000001.
      std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value.f32));
      break;
    case ValueKind::kF64:
      std::snprintf(text, sizeof text, "%.17g", value.f64);
      break;
    default:
      std::snprintf(text, sizeof text, "%d", static_cast<int>(value.i32));
      break;
  }
  return text;
}

bool value_equals(const ValueObject& a, const ValueObject& b) {
  // Kinds must match first, so an i32 holding 1 differs from an i64 holding 1. This also ensures
  // that the switch reads the same member from both sides.
  if (a.value.kind != b.value.kind) return false;
  switch (a.value.kind) {
    case ValueKind::kI64:
      return a.value.i64 == b.value.i64;
    case ValueKind::kF32:
      // Floating-point comparison applies to both float kinds: NaN is unequal to NaN, and 0.0
      // equals -0.0.
      return a.value.f32 == b.value.f32;
    case ValueKind::kF64:
      return a.value.f64 == b.value.f64;
    default:
      return a.value.i32 == b.value.i32;
  }
}

// ---- WasmPtr_u8 --------------------------------------------------------------------------

constexpr uint64_t kMaxOffset = 0xFFFFFFFF;
// Bytes examined per step while looking for a NUL terminator.
constexpr uint64_t kScanChunk = 4096;

HostResult pointer_new(Args& args) {
  // The limit makes the later cast to uint32_t lossless; 4294967296 is refused instead of wrapping
  // to 0. No memory is involved yet, so whether the offset lies inside one is found out only when
  // the pointer is used.
  lua::Result<uint64_t> offset = whole(args.state(), 1, kMaxOffset);
  if (!offset.ok()) return std::move(offset).error();
  lua::push_userdata(args.state(), kWasmPtrType,
                     WasmPtrObject{static_cast<uint32_t>(offset.value())});
  return 1;
}

HostResult pointer_offset(WasmPtrObject& self, Args& args) {
  lua_pushnumber(args.state(), self.offset);
  return 1;
}

// Position 2 is the first argument after the pointer itself. The methods that read memory fetch it
// through here, so they report a wrong or released memory alike.
lua::Result<MemoryObject*> memory_argument(lua_State* L) {
  return object(L, 2, kMemoryType, "the memory was released");
}

// The byte the pointer points at.
HostResult pointer_deref(WasmPtrObject& self, Args& args) {
  lua::Result<MemoryObject*> memory = memory_argument(args.state());
  if (!memory.ok()) return std::move(memory).error();
  absl::StatusOr<std::string> byte = memory.value()->memory->read(self.offset, 1);
  if (!byte.ok()) return failure(byte.status());
  // Without the cast to unsigned char, a byte such as 0xFF would come out as -1 on platforms where
  // char is signed.
  lua_pushnumber(args.state(), static_cast<unsigned char>((*byte)[0]));
  return 1;
}

// Last step of both string readers. A Lua string can hold any bytes, so the UTF-8 rule has to be
// enforced here; the explicit length keeps NUL bytes that lie inside a string read by length.
HostResult push_utf8(lua_State* L, uint32_t offset, const std::string& text) {
  if (std::optional<size_t> bad = text::find_invalid_utf8(text)) {
    return failure(
        absl::StrCat("the string at offset ", offset, " is not valid UTF-8 (byte ", *bad, ")"));
  }
  lua_pushlstring(L, text.data(), text.size());
  return 1;
}

// ptr:read_utf8_string(memory, length): `length` bytes, which must be valid UTF-8.
HostResult pointer_read_utf8_string(WasmPtrObject& self, Args& args) {
  lua_State* L = args.state();
  lua::Result<MemoryObject*> memory = memory_argument(L);
  if (!memory.ok()) return std::move(memory).error();
  lua::Result<uint64_t> length = whole(L, 3, kMaxOffset);
  if (!length.ok()) return std::move(length).error();
  // The length is not shortened to fit the memory. A read that fails is passed on as an error with
  // the status text, and no partial string is returned.
  absl::StatusOr<std::string> text = memory.value()->memory->read(self.offset, length.value());
  if (!text.ok()) return failure(text.status());
  return push_utf8(L, self.offset, *text);
}

// ptr:read_utf8_string_with_nul(memory): the bytes up to the next NUL, which must exist.
HostResult pointer_read_utf8_string_with_nul(WasmPtrObject& self, Args& args) {
  lua_State* L = args.state();
  lua::Result<MemoryObject*> found = memory_argument(L);
  if (!found.ok()) return std::move(found).error();
  Memory& memory = *found.value()->memory;
  const uint64_t size = memory.byte_size();
  // Without this check the loop would not run at all, and the caller would be told about a missing
  // NUL instead of a bad offset. An offset equal to the size is already outside.
  if (self.offset >= size) {
    return failure(absl::StrCat("out of bounds memory access: offset ", self.offset,
                                " in memory of ", size, " bytes"));
  }
  std::string text;
  // The 64-bit position cannot wrap as a 32-bit one could near the top of the address range. With
  // 65536 bytes and offset 61000, the first step reads 4096 bytes and the second only the
  // remaining 440.
  for (uint64_t at = self.offset; at < size; at += kScanChunk) {
    absl::StatusOr<std::string> chunk = memory.read(at, std::min(kScanChunk, size - at));
    if (!chunk.ok()) return failure(chunk.status());
    size_t nul = chunk->find('\0');
    // When no NUL was found, nul is npos and the whole chunk is appended; otherwise the text stops
    // just before the NUL.
    text.append(*chunk, 0, nul);
    // UTF-8 is checked on the joined text and not per chunk, because a character of several bytes
    // may straddle two chunks.
    if (nul != std::string::npos) return push_utf8(L, self.offset, text);
  }
  return failure(
      absl::StrCat("no NUL byte after offset ", self.offset, " before the end of memory"));
}

std::string pointer_text(const WasmPtrObject& object) {
  return absl::StrCat("WasmPtr_u8(", object.offset, ")");
}

// A pointer does not record a memory, so two pointers with the same offset are equal even if a
// script uses them with different memories.
bool pointer_equals(const WasmPtrObject& a, const WasmPtrObject& b) { return a.offset == b.offset; }

constexpr lua::Method<ValueObject> kValueMethods[] = {{.name = "type", .call = &value_type},
                                                      {.name = "value", .call = &value_value}};
// These take the number as their first argument and have no self, unlike the entries of
// kValueMethods, which work on an existing Value.
constexpr lua::HostFunction kValueFunctions[] = {
    {"i32", &value_i32}, {"i64", &value_i64}, {"f32", &value_f32}, {"f64", &value_f64}};
constexpr lua::ClassTable kValueClass{.name = "Value",
                                      .constructor = {"Value", &value_new},
                                      .functions = kValueFunctions,
                                      .with_new = true};

constexpr lua::Method<WasmPtrObject> kPointerMethods[] = {
    {.name = "offset", .call = &pointer_offset},
    {.name = "deref", .call = &pointer_deref},
    {.name = "read_utf8_string", .call = &pointer_read_utf8_string},
    {.name = "read_utf8_string_with_nul", .call = &pointer_read_utf8_string_with_nul},
};
constexpr lua::ClassTable kPointerClass{
    .name = "WasmPtr_u8", .constructor = {"WasmPtr_u8", &pointer_new}, .with_new = true};

}  // namespace

// This and kWasmPtrType stand outside the unnamed namespace because objects.h declares them
// extern. That earlier declaration also gives them external linkage, which a constexpr variable
// would otherwise lack.
constexpr lua::UserdataType<ValueObject> kValueType{.name = "wasmer.Value",
                                                    .methods = kValueMethods,
                                                    .tostring = &value_text,
                                                    .refuse = &refuse,
                                                    .equals = &value_equals,
                                                    .lua_refuses_assignment = true};
constexpr lua::UserdataType<WasmPtrObject> kWasmPtrType{.name = "wasmer.WasmPtr_u8",
                                                        .methods = kPointerMethods,
                                                        .tostring = &pointer_text,
                                                        .refuse = &refuse,
                                                        .equals = &pointer_equals,
                                                        .lua_refuses_assignment = true};

void set_value_and_pointer_classes(lua_State* L) {
  // Expects the module table on top of the stack. The class table is pushed above it, so index -2
  // is the module table, and lua_setfield pops the class table again before the next class is
  // added.
  lua::push_class(L, kValueClass, kValueType);
  lua_setfield(L, -2, "Value");
  lua::push_class(L, kPointerClass, kWasmPtrType);
  lua_setfield(L, -2, "WasmPtr_u8");
}

}  // namespace varnok::wasmer::bindings

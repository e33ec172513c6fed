// The `Value` class (typed WebAssembly numbers) and `WasmPtr_u8` (a byte pointer into a
// memory, for reading strings) of the `wasmer` Lua module.
#include <algorithm>
#include <charconv>
#include <cstdio>

#include "absl/strings/str_cat.h"
#include "lua_support.h"
#include "varnok/text/utf8.h"

namespace varnok::wasmer {

namespace {

// ---- Value -------------------------------------------------------------------------------

// An i64 from a decimal string, for values a Lua number cannot hold exactly; the unsigned
// range wraps like the number form does.
std::optional<int64_t> parse_i64(std::string_view text) {
  const char* end = text.data() + text.size();
  int64_t value = 0;
  auto [ptr, error] = std::from_chars(text.data(), end, value);
  if (error == std::errc() && ptr == end) return value;
  uint64_t unsigned_value = 0;
  auto [uptr, uerror] = std::from_chars(text.data(), end, unsigned_value);
  if (uerror == std::errc() && uptr == end) return static_cast<int64_t>(unsigned_value);
  return std::nullopt;
}

int make_value(lua_State* L, ValueKind kind, int index) {
  if (kind == ValueKind::kI64 && lua_type(L, index) == LUA_TSTRING) {
    size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);
    std::optional<int64_t> parsed = parse_i64(std::string_view(text, length));
    if (!parsed) luaL_argerror(L, index, "expected a decimal 64-bit integer");
    push_object<ValueObject>(L, kValueType, WasmValue::of_i64(*parsed));
    return 1;
  }
  luaL_checknumber(L, index);
  std::string problem;
  std::optional<WasmValue> value = to_wasm_value(L, index, kind, &problem);
  if (!value) luaL_argerror(L, index, problem.c_str());
  push_object<ValueObject>(L, kValueType, *value);
  return 1;
}

int value_i32(lua_State* L) { return make_value(L, ValueKind::kI32, 1); }
int value_i64(lua_State* L) { return make_value(L, ValueKind::kI64, 1); }
int value_f32(lua_State* L) { return make_value(L, ValueKind::kF32, 1); }
int value_f64(lua_State* L) { return make_value(L, ValueKind::kF64, 1); }

// Value(kind, number).
int value_new(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  std::optional<ValueKind> kind = value_kind_from_name(name);
  if (!kind || !is_numeric(*kind))
    luaL_argerror(L, 1, "expected \"i32\", \"i64\", \"f32\" or \"f64\"");
  return make_value(L, *kind, 2);
}

int value_type(lua_State* L) {
  std::string_view name = value_kind_name(check_object<ValueObject>(L, 1, kValueType)->value.kind);
  lua_pushlstring(L, name.data(), name.size());
  return 1;
}

int value_value(lua_State* L) {
  push_wasm_value(L, check_object<ValueObject>(L, 1, kValueType)->value);
  return 1;
}

// Exact text: integers in full (an i64 too), floats with enough digits to read back.
int value_tostring(lua_State* L) {
  const WasmValue& value = check_object<ValueObject>(L, 1, kValueType)->value;
  char text[40];
  switch (value.kind) {
    case ValueKind::kI64:
      std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value.i64));
      break;
    case ValueKind::kF32:
      std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value.f32));
      break;
    case ValueKind::kF64:
      std::snprintf(text, sizeof text, "%.17g", value.f64);
      break;
    default:
      std::snprintf(text, sizeof text, "%d", static_cast<int>(value.i32));
      break;
  }
  lua_pushstring(L, text);
  return 1;
}

int value_eq(lua_State* L) {
  const WasmValue& a = check_object<ValueObject>(L, 1, kValueType)->value;
  const WasmValue& b = check_object<ValueObject>(L, 2, kValueType)->value;
  bool equal = a.kind == b.kind;
  if (equal) {
    switch (a.kind) {
      case ValueKind::kI64:
        equal = a.i64 == b.i64;
        break;
      case ValueKind::kF32:
        equal = a.f32 == b.f32;
        break;
      case ValueKind::kF64:
        equal = a.f64 == b.f64;
        break;
      default:
        equal = a.i32 == b.i32;
        break;
    }
  }
  lua_pushboolean(L, equal);
  return 1;
}

// ---- WasmPtr_u8 --------------------------------------------------------------------------

constexpr uint64_t kMaxOffset = 0xFFFFFFFF;
// Bytes examined per step while looking for a NUL terminator.
constexpr uint64_t kScanChunk = 4096;

int pointer_new(lua_State* L) {
  uint64_t offset = check_whole(L, 1, kMaxOffset);
  push_object<WasmPtrObject>(L, kWasmPtrType, static_cast<uint32_t>(offset));
  return 1;
}

int pointer_offset(lua_State* L) {
  lua_pushnumber(L, check_object<WasmPtrObject>(L, 1, kWasmPtrType)->offset);
  return 1;
}

// The byte the pointer points at.
int pointer_deref(lua_State* L) {
  uint32_t offset = check_object<WasmPtrObject>(L, 1, kWasmPtrType)->offset;
  absl::StatusOr<std::string> byte = check_memory(L, 2).read(offset, 1);
  if (!byte.ok()) raise_status(L, byte.status());
  lua_pushnumber(L, static_cast<unsigned char>((*byte)[0]));
  return 1;
}

void push_utf8(lua_State* L, uint32_t offset, const std::string& text) {
  if (std::optional<size_t> bad = text::find_invalid_utf8(text)) {
    raise_error(
        L, absl::StrCat("the string at offset ", offset, " is not valid UTF-8 (byte ", *bad, ")"));
  }
  lua_pushlstring(L, text.data(), text.size());
}

// ptr:read_utf8_string(memory, length): `length` bytes, which must be valid UTF-8.
int pointer_read_utf8_string(lua_State* L) {
  uint32_t offset = check_object<WasmPtrObject>(L, 1, kWasmPtrType)->offset;
  Memory& memory = check_memory(L, 2);
  uint64_t length = check_whole(L, 3, kMaxOffset);
  absl::StatusOr<std::string> text = memory.read(offset, length);
  if (!text.ok()) raise_status(L, text.status());
  push_utf8(L, offset, *text);
  return 1;
}

// ptr:read_utf8_string_with_nul(memory): the bytes up to the next NUL, which must exist.
int pointer_read_utf8_string_with_nul(lua_State* L) {
  uint32_t offset = check_object<WasmPtrObject>(L, 1, kWasmPtrType)->offset;
  Memory& memory = check_memory(L, 2);
  uint64_t size = memory.byte_size();
  if (offset >= size) {
    raise_error(L, absl::StrCat("out of bounds memory access: offset ", offset, " in memory of ",
                                size, " bytes"));
  }
  std::string text;
  for (uint64_t at = offset; at < size; at += kScanChunk) {
    absl::StatusOr<std::string> chunk = memory.read(at, std::min(kScanChunk, size - at));
    if (!chunk.ok()) raise_status(L, chunk.status());
    size_t nul = chunk->find('\0');
    text.append(*chunk, 0, nul);
    if (nul != std::string::npos) {
      push_utf8(L, offset, text);
      return 1;
    }
  }
  raise_error(L, absl::StrCat("no NUL byte after offset ", offset, " before the end of memory"));
}

int pointer_tostring(lua_State* L) {
  char text[32];
  std::snprintf(text, sizeof text, "WasmPtr_u8(%u)",
                static_cast<unsigned>(check_object<WasmPtrObject>(L, 1, kWasmPtrType)->offset));
  lua_pushstring(L, text);
  return 1;
}

int pointer_eq(lua_State* L) {
  lua_pushboolean(L, check_object<WasmPtrObject>(L, 1, kWasmPtrType)->offset ==
                         check_object<WasmPtrObject>(L, 2, kWasmPtrType)->offset);
  return 1;
}

}  // namespace

void register_value_and_pointer(lua_State* L, int module_index) {
  static const luaL_Reg value_methods[] = {
      {"type", value_type}, {"value", value_value}, {nullptr, nullptr}};
  static const luaL_Reg value_meta[] = {
      {"__tostring", value_tostring}, {"__eq", value_eq}, {nullptr, nullptr}};
  static const luaL_Reg value_statics[] = {{"i32", value_i32},
                                           {"i64", value_i64},
                                           {"f32", value_f32},
                                           {"f64", value_f64},
                                           {nullptr, nullptr}};
  define_class(L, module_index, "Value", kValueType, value_methods, value_meta, value_statics,
               value_new);

  static const luaL_Reg pointer_methods[] = {
      {"offset", pointer_offset},
      {"deref", pointer_deref},
      {"read_utf8_string", pointer_read_utf8_string},
      {"read_utf8_string_with_nul", pointer_read_utf8_string_with_nul},
      {nullptr, nullptr}};
  static const luaL_Reg pointer_meta[] = {
      {"__tostring", pointer_tostring}, {"__eq", pointer_eq}, {nullptr, nullptr}};
  define_class(L, module_index, "WasmPtr_u8", kWasmPtrType, pointer_methods, pointer_meta, nullptr,
               pointer_new);
}

}  // namespace varnok::wasmer

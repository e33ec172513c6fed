// Shared pieces of the `wasmer` Lua bindings: errors, conversions, class registration.
#include "lua_support.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "absl/strings/str_cat.h"
#include "runtime_limits.h"

namespace varnok::wasmer {

namespace {

// Registry key of the per-state nesting counter; only its address matters.
const char kNestingKey = 0;

// These powers of two bound the integer ranges in number_to_wasm. Each is exactly representable as
// a double, so the comparisons with them involve no rounding.
constexpr double kTwo31 = 2147483648.0;
constexpr double kTwo32 = 4294967296.0;
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// NaN and the infinities count as not whole, which keeps them away from the integer casts that
// rely on this test. Negative zero passes and converts to 0.
bool is_whole(double d) { return std::isfinite(d) && std::floor(d) == d; }

// Rounds to the nearest float like the hardware does, without the undefined behaviour of
// casting a finite double beyond the float range.
float to_f32(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Halfway between the largest float and 2^128. From here on rounding goes to infinity, below it
  // back to the largest float: 3.4028235e38 becomes kMax, while -1e39 becomes negative infinity.
  constexpr double kOverflow = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
  if (std::isfinite(d) && std::fabs(d) > kMax) {
    double rounded = std::fabs(d) >= kOverflow ? std::numeric_limits<double>::infinity() : kMax;
    return static_cast<float>(std::copysign(rounded, d));
  }
  return static_cast<float>(d);
}

std::optional<WasmValue> number_to_wasm(double d, ValueKind kind) {
  switch (kind) {
    case ValueKind::kI32:
      // The range joins signed and unsigned i32, from -2^31 up to but not including 2^32. The
      // check must come before the casts, which are undefined for a double outside the target
      // type.
      if (!is_whole(d) || d < -kTwo31 || d >= kTwo32) return std::nullopt;
      // The upper half goes through uint32_t to keep its bit pattern: 3000000000 is stored as
      // -1294967296, and 4294967295 as -1.
      return WasmValue::of_i32(d >= kTwo31 ? static_cast<int32_t>(static_cast<uint32_t>(d))
                                           : static_cast<int32_t>(d));
    case ValueKind::kI64:
      if (!is_whole(d) || d < -kTwo63 || d >= kTwo64) return std::nullopt;
      return WasmValue::of_i64(d >= kTwo63 ? static_cast<int64_t>(static_cast<uint64_t>(d))
                                           : static_cast<int64_t>(d));
    case ValueKind::kF32:
      return WasmValue::of_f32(to_f32(d));
    case ValueKind::kF64:
      return WasmValue::of_f64(d);
    default:
      return std::nullopt;
  }
}

// __call of a class table: drops the class table and runs the constructor (upvalue 1).
int call_constructor(lua_State* L) {
  // For a call with arguments a and b the stack goes from (class, a, b) to (a, b) and then to
  // (constructor, a, b). The constructor therefore sees the same positions as when it is called
  // through `new`.
  lua_remove(L, 1);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  // lua_call has removed the function and its arguments, so whatever is left on the stack is
  // exactly the constructor's results.
  return lua_gettop(L);
}

// Fills the table on top of the stack. A null list counts as empty, so define_class can pass on
// its optional lists unchecked.
void set_functions(lua_State* L, const luaL_Reg* functions) {
  for (; functions != nullptr && functions->name != nullptr; ++functions) {
    lua_pushcfunction(L, functions->func);
    lua_setfield(L, -2, functions->name);
  }
}

}  // namespace

void raise_error(lua_State* L, std::string_view message) {
  luaL_where(L, 1);
  lua_pushlstring(L, message.data(), message.size());
  lua_concat(L, 2);
  lua_error(L);
  // lua_error never returns, but its declaration does not say so; this keeps the [[noreturn]]
  // promise for the compiler.
  __builtin_unreachable();
}

void raise_status(lua_State* L, const absl::Status& status) {
  raise_error(L, std::string_view(status.message().data(), status.message().size()));
}

uint64_t check_whole(lua_State* L, int index, uint64_t max) {
  // Numeric strings such as "12" are accepted here too, unlike in to_wasm_value, which looks at
  // the actual Lua type.
  double d = luaL_checknumber(L, index);
  if (!is_whole(d) || d < 0 || d > static_cast<double>(max)) {
    luaL_argerror(L, index, absl::StrCat("expected a whole number from 0 to ", max).c_str());
  }
  return static_cast<uint64_t>(d);
}

std::optional<WasmValue> to_wasm_value(lua_State* L, int index, ValueKind kind,
                                       std::string* problem) {
  if (lua_type(L, index) == LUA_TNUMBER) {
    double d = lua_tonumber(L, index);
    std::optional<WasmValue> value = number_to_wasm(d, kind);
    if (!value) {
      char text[32];
      std::snprintf(text, sizeof text, "%.17g", d);
      *problem = absl::StrCat("expected ", value_kind_name(kind), ", got the number ", text,
                              ", which it cannot hold");
    }
    return value;
  }
  if (const auto* object = test_object<ValueObject>(L, index, kValueType)) {
    // A Value of another kind is not converted. It falls through to the message below, for example
    // "expected i32, got Value(i64)".
    if (object->value.kind == kind) return object->value;
  }
  *problem =
      absl::StrCat("expected ", value_kind_name(kind), ", got ", describe_lua_value(L, index));
  return std::nullopt;
}

void push_wasm_value(lua_State* L, const WasmValue& value) {
  switch (value.kind) {
    case ValueKind::kI64:
      lua_pushnumber(L, static_cast<lua_Number>(value.i64));
      break;
    case ValueKind::kF32:
      lua_pushnumber(L, value.f32);
      break;
    case ValueKind::kF64:
      lua_pushnumber(L, value.f64);
      break;
    default:
      lua_pushnumber(L, value.i32);
      break;
  }
}

std::string describe_lua_value(lua_State* L, int index) {
  if (const auto* object = test_object<ValueObject>(L, index, kValueType)) {
    return absl::StrCat("Value(", value_kind_name(object->value.kind), ")");
  }
  return luaL_typename(L, index);
}

void define_class(lua_State* L, int module_index, const char* name, const char* type,
                  const luaL_Reg* methods, const luaL_Reg* metamethods, const luaL_Reg* statics,
                  lua_CFunction constructor) {
  // Makes a relative index absolute, because the pushes below would shift it: with 5 elements on
  // the stack, -1 becomes 5.
  module_index = module_index < 0 ? lua_gettop(L) + module_index + 1 : module_index;

  luaL_newmetatable(L, type);
  set_functions(L, metamethods);
  lua_getfield(L, -1, "__index");
  bool has_index = !lua_isnil(L, -1);
  lua_pop(L, 1);
  if (!has_index && methods != nullptr) {
    lua_newtable(L);
    set_functions(L, methods);
    lua_setfield(L, -2, "__index");
  }
  // Any value but nil hides the metatable: getmetatable in a script returns this false, and
  // setmetatable refuses to replace a protected metatable.
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_pop(L, 1);

  lua_newtable(L);  // the class table
  set_functions(L, methods);
  // Statics are set after the methods, so a static with the same name as a method replaces it in
  // the class table.
  set_functions(L, statics);
  if (constructor != nullptr) {
    lua_pushcfunction(L, constructor);
    lua_setfield(L, -2, "new");
    lua_newtable(L);
    lua_pushcfunction(L, constructor);
    lua_pushcclosure(L, call_constructor, 1);
    lua_setfield(L, -2, "__call");
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    lua_setmetatable(L, -2);
  }
  lua_setfield(L, module_index, name);
}

NestingGuard::NestingGuard(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kNestingKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
  depth_ = static_cast<int*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  if (depth_ == nullptr) {
    lua_pushlightuserdata(L, const_cast<char*>(&kNestingKey));
    // The registry owns this userdata, and Lua does not move it, so depth_ stays valid for as long
    // as the registry entry exists.
    depth_ = static_cast<int*>(lua_newuserdata(L, sizeof(int)));
    *depth_ = 0;
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
  // Returning early leaves entered_ false, so the destructor does not take back a level that was
  // never added. With a limit of 32, the 33rd nested guard is refused.
  if (*depth_ >= kMaxNestedCalls) return;
  ++*depth_;
  entered_ = true;
}

std::string NestingGuard::too_deep() {
  return absl::StrCat("WebAssembly calls nested more than ", kMaxNestedCalls, " levels deep");
}

}  // namespace varnok::wasmer

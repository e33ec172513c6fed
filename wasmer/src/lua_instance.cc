// The `Imports`, `Instance` and `Exports` classes of the `wasmer` Lua module: host functions
// written in Lua, instantiation, and calls into exported functions.
//
// Host functions run inside wabt's interpreter, so a Lua error must never unwind through it:
// each one runs under lua_cpcall and a failure comes back as a trap of the running call.
#include <cstring>

#include "absl/strings/str_cat.h"
#include "lua_support.h"
#include "runtime_limits.h"
#include "varnok/lua/host_function.h"
#include "varnok/lua/stop.h"

namespace varnok::wasmer {

namespace {

// Imports and Exports keep everything in their environment table.
struct ImportsObject {};
struct ExportsObject {};

// ---- Imports -----------------------------------------------------------------------------
// Environment: {[namespace] = {[name] = entry}}, where an entry is a Memory or a table
// {fn = function, params = {...}, results = {...}} (the signature is optional).

std::vector<ValueKind> read_kinds(lua_State* L, int table, const char* field) {
  std::vector<ValueKind> kinds;
  lua_getfield(L, table, field);
  if (!lua_isnil(L, -1)) {
    int list = lua_gettop(L);
    for (int i = 1;; ++i) {
      lua_rawgeti(L, list, i);
      if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        break;
      }
      const char* name = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
      std::optional<ValueKind> kind = value_kind_from_name(name);
      if (!kind || !is_numeric(*kind)) {
        raise_error(L, absl::StrCat("signature ", field, "[", i,
                                    "] must be \"i32\", \"i64\", \"f32\" or \"f64\""));
      }
      kinds.push_back(*kind);
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 1);
  return kinds;
}

void push_kind_list(lua_State* L, const std::vector<ValueKind>& kinds) {
  lua_createtable(L, static_cast<int>(kinds.size()), 0);
  for (size_t i = 0; i < kinds.size(); ++i) {
    std::string_view name = value_kind_name(kinds[i]);
    lua_pushlstring(L, name.data(), name.size());
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
}

// Stores one import (value at `value`, optional signature table at `signature`) into the
// namespace table on top of the stack.
void register_one(lua_State* L, int name, int value, int signature) {
  if (lua_type(L, name) != LUA_TSTRING) raise_error(L, "import names must be strings");
  lua_pushvalue(L, name);
  if (test_object<MemoryObject>(L, value, kMemoryType) != nullptr) {
    lua_pushvalue(L, value);
  } else if (lua_isfunction(L, value)) {
    lua_newtable(L);
    lua_pushvalue(L, value);
    lua_setfield(L, -2, "fn");
    if (signature != 0 && !lua_isnoneornil(L, signature)) {
      luaL_checktype(L, signature, LUA_TTABLE);
      // Copies, checked now, so later changes to the caller's table do not matter.
      push_kind_list(L, read_kinds(L, signature, "params"));
      lua_setfield(L, -2, "params");
      push_kind_list(L, read_kinds(L, signature, "results"));
      lua_setfield(L, -2, "results");
    }
  } else {
    raise_error(L, absl::StrCat("import ", lua_tostring(L, name),
                                " must be a function or a Memory, got ", luaL_typename(L, value)));
  }
  lua_rawset(L, -3);
}

int imports_new(lua_State* L) {
  push_object<ImportsObject>(L, kImportsType);
  lua_newtable(L);
  lua_setfenv(L, -2);
  return 1;
}

// imports:register(namespace, name, function_or_memory [, {params = {...}, results = {...}}])
// imports:register(namespace, {name = function_or_memory, ...})
int imports_register(lua_State* L) {
  check_object<ImportsObject>(L, 1, kImportsType);
  luaL_checkstring(L, 2);
  lua_settop(L, 5);  // arguments at fixed places, working values above
  lua_getfenv(L, 1);
  lua_pushvalue(L, 2);
  lua_rawget(L, -2);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, 2);
    lua_pushvalue(L, -2);
    lua_rawset(L, -4);
  }
  int space = lua_gettop(L);
  if (lua_istable(L, 3) && lua_isnoneornil(L, 4)) {
    lua_pushnil(L);
    while (lua_next(L, 3) != 0) {
      int top = lua_gettop(L);
      lua_pushvalue(L, space);
      register_one(L, top - 1, top, 0);
      lua_settop(L, top - 1);
    }
  } else {
    lua_pushvalue(L, space);
    register_one(L, 3, 4, 5);
  }
  lua_settop(L, 1);
  return 1;
}

// ---- host functions ----------------------------------------------------------------------

struct HostCall {
  const HostTable* table;
  int slot;
  const std::vector<WasmValue>* params;
  std::vector<WasmValue>* results;
};

// Runs under lua_cpcall: calls the Lua function and converts its results.
int run_host_function(lua_State* L) {
  auto* call = static_cast<HostCall*>(lua_touserdata(L, 1));
  if (call->table->ref == LUA_NOREF) return luaL_error(L, "the instance was released");
  luaL_checkstack(L, static_cast<int>(call->params->size()) + 4, "too many arguments");
  lua_rawgeti(L, LUA_REGISTRYINDEX, call->table->ref);
  lua_rawgeti(L, -1, call->slot);
  int function = lua_gettop(L);
  for (const WasmValue& param : *call->params) push_wasm_value(L, param);
  lua_call(L, static_cast<int>(call->params->size()), LUA_MULTRET);
  int returned = lua_gettop(L) - function + 1;
  std::vector<WasmValue>& results = *call->results;
  if (returned < static_cast<int>(results.size())) {
    return luaL_error(L, "returned %d values, expected %d", returned,
                      static_cast<int>(results.size()));
  }
  for (size_t i = 0; i < results.size(); ++i) {
    std::string problem;
    std::optional<WasmValue> value =
        to_wasm_value(L, function + static_cast<int>(i), results[i].kind, &problem);
    if (!value) {
      lua_pushfstring(L, "result %d: ", static_cast<int>(i + 1));
      lua_pushlstring(L, problem.data(), problem.size());
      lua_concat(L, 2);
      return lua_error(L);
    }
    results[i] = *value;
  }
  return 0;
}

HostFunction make_host_function(std::shared_ptr<HostTable> table, int slot, std::string name) {
  return [table = std::move(table), slot, name = std::move(name)](
             void* context, const std::vector<WasmValue>& params,
             std::vector<WasmValue>& results) -> absl::Status {
    auto* L = static_cast<lua_State*>(context);
    if (L == nullptr) {
      return absl::FailedPreconditionError(
          absl::StrCat("host function ", name, " called outside a Lua call"));
    }
    HostCall call{table.get(), slot, &params, &results};
    int top = lua_gettop(L);
    if (lua_cpcall(L, run_host_function, &call) == 0) return absl::OkStatus();
    std::string message =
        lua_type(L, -1) == LUA_TSTRING
            ? std::string(lua_tostring(L, -1))
            : absl::StrCat("(error object is a ", luaL_typename(L, -1), " value)");
    lua_settop(L, top);
    return absl::AbortedError(absl::StrCat("host function ", name, " failed: ", message));
  };
}

// ---- exported functions ------------------------------------------------------------------

bool stop_requested(void* context) { return lua::stop_requested(static_cast<lua_State*>(context)); }

// Calls function export `index` of the instance with the Lua arguments from `first_arg` up. Every
// C++ object of the call lives in here; call_export raises once they are gone.
lua::HostResult call_export_step(lua_State* L, InstanceObject* object, size_t index,
                                 int first_arg) {
  if (!object->instance) return lua::Error::message("the instance was released");
  std::shared_ptr<Instance> instance = object->instance;
  const ExternInfo& info = instance->exports()[index];
  const FuncSignature& signature = info.signature;
  int count = lua_gettop(L) - first_arg + 1;
  for (ValueKind kind : signature.params) {
    if (!is_numeric(kind)) {
      return lua::Error::message(absl::StrCat("function '", info.name, "' has the signature ",
                                              describe(signature),
                                              ", which cannot be called from Lua"));
    }
  }
  if (count != static_cast<int>(signature.params.size())) {
    return lua::Error::message(absl::StrCat("function '", info.name, "' ", describe(signature),
                                            " expects ", signature.params.size(),
                                            " arguments, got ", count));
  }
  std::vector<WasmValue> args;
  args.reserve(signature.params.size());
  for (size_t i = 0; i < signature.params.size(); ++i) {
    std::string problem;
    std::optional<WasmValue> value =
        to_wasm_value(L, first_arg + static_cast<int>(i), signature.params[i], &problem);
    if (!value) {
      return lua::Error::message(
          absl::StrCat("function '", info.name, "' argument ", i + 1, ": ", problem));
    }
    args.push_back(*value);
  }
  absl::StatusOr<std::vector<WasmValue>> results;
  {
    NestingGuard guard(L);
    if (!guard.entered()) return lua::Error::message(NestingGuard::too_deep());
    results = instance->call(index, args, L, StopCheck{&stop_requested, kSliceInstructions});
  }
  // A stop that came while a host function ran shows as its failure; either way the script
  // meets the stop error.
  if (lua::stop_requested(L)) return lua::Error::stop();
  if (!results.ok()) {
    const auto message = results.status().message();
    return lua::Error::message(std::string_view(message.data(), message.size()));
  }
  if (!lua_checkstack(L, static_cast<int>(results->size()))) {
    return lua::Error::message("stack overflow (too many results)");
  }
  for (const WasmValue& result : *results) push_wasm_value(L, result);
  return static_cast<int>(results->size());
}

int call_export(lua_State* L, InstanceObject* object, size_t index, int first_arg) {
  const int results = lua::settle(L, call_export_step(L, object, index, first_arg));
  return results < 0 ? lua_error(L) : results;
}

// An export as a Lua function: upvalue 1 the Instance, upvalue 2 the export index.
int exported_function(lua_State* L) {
  auto* object = static_cast<InstanceObject*>(lua_touserdata(L, lua_upvalueindex(1)));
  auto index = static_cast<size_t>(lua_tonumber(L, lua_upvalueindex(2)));
  return call_export(L, object, index, 1);
}

// ---- Exports -----------------------------------------------------------------------------
// Environment: {instance = Instance, entries = {[name] = function or Memory},
//               functions = {[name] = export index}, memories = {[name] = Memory},
//               first_memory = Memory or nil}.

void push_exports(lua_State* L, int instance_index, const Instance& instance) {
  push_object<ExportsObject>(L, kExportsType);
  lua_newtable(L);
  lua_pushvalue(L, instance_index);
  lua_setfield(L, -2, "instance");
  lua_newtable(L);
  lua_newtable(L);
  lua_newtable(L);
  int env = lua_gettop(L) - 3;
  int entries = env + 1;
  int functions = env + 2;
  int memories = env + 3;
  auto* object = static_cast<InstanceObject*>(lua_touserdata(L, instance_index));
  for (size_t i = 0; i < instance.exports().size(); ++i) {
    const ExternInfo& info = instance.exports()[i];
    if (info.kind == ExternKind::kFunction) {
      lua_pushlstring(L, info.name.data(), info.name.size());
      lua_pushvalue(L, instance_index);
      lua_pushnumber(L, static_cast<lua_Number>(i));
      lua_pushcclosure(L, exported_function, 2);
      lua_rawset(L, entries);
      lua_pushlstring(L, info.name.data(), info.name.size());
      lua_pushnumber(L, static_cast<lua_Number>(i));
      lua_rawset(L, functions);
    } else if (info.kind == ExternKind::kMemory) {
      absl::StatusOr<std::shared_ptr<Memory>> memory = object->instance->memory(i);
      if (!memory.ok()) raise_status(L, memory.status());
      lua_pushlstring(L, info.name.data(), info.name.size());
      push_object<MemoryObject>(L, kMemoryType, *std::move(memory));
      lua_pushvalue(L, -2);
      lua_pushvalue(L, -2);
      lua_rawset(L, entries);
      lua_getfield(L, env, "first_memory");
      if (lua_isnil(L, -1)) {
        lua_pushvalue(L, -2);
        lua_setfield(L, env, "first_memory");
      }
      lua_pop(L, 1);
      lua_rawset(L, memories);
    }
  }
  lua_setfield(L, env, "memories");
  lua_setfield(L, env, "functions");
  lua_setfield(L, env, "entries");
  lua_setfenv(L, -2);
}

// Export names come first, then the methods: `exports.memory` is a memory exported as
// "memory"; the class functions (wasmer.Exports.call, ...) always reach the methods.
int exports_index(lua_State* L) {
  check_object<ExportsObject>(L, 1, kExportsType);
  lua_getfenv(L, 1);
  lua_getfield(L, -1, "entries");
  lua_pushvalue(L, 2);
  lua_rawget(L, -2);
  if (!lua_isnil(L, -1)) return 1;
  lua_pop(L, 3);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushvalue(L, 2);
  lua_rawget(L, -2);
  return 1;
}

int exports_newindex(lua_State* L) {
  check_object<ExportsObject>(L, 1, kExportsType);
  raise_error(L, "exports are read-only");
}

// exports:call(name, ...) -> the function's results.
int exports_call(lua_State* L) {
  check_object<ExportsObject>(L, 1, kExportsType);
  luaL_checkstring(L, 2);
  int top = lua_gettop(L);
  lua_getfenv(L, 1);
  lua_getfield(L, -1, "functions");
  lua_pushvalue(L, 2);
  lua_rawget(L, -2);
  if (lua_isnil(L, -1)) {
    raise_error(L, absl::StrCat("no function export named '", lua_tostring(L, 2), "'"));
  }
  auto index = static_cast<size_t>(lua_tonumber(L, -1));
  lua_getfield(L, top + 1, "instance");
  // Still referenced from the environment of exports (argument 1) after the pop.
  auto* object = static_cast<InstanceObject*>(lua_touserdata(L, -1));
  lua_settop(L, top);
  return call_export(L, object, index, 3);
}

// exports:memory([name]) -> the memory export `name`, or the first one.
int exports_memory(lua_State* L) {
  check_object<ExportsObject>(L, 1, kExportsType);
  lua_settop(L, 2);
  lua_getfenv(L, 1);
  if (lua_isnoneornil(L, 2)) {
    lua_getfield(L, -1, "first_memory");
    if (lua_isnil(L, -1)) raise_error(L, "the instance exports no memory");
    return 1;
  }
  luaL_checkstring(L, 2);
  lua_getfield(L, -1, "memories");
  lua_pushvalue(L, 2);
  lua_rawget(L, -2);
  if (lua_isnil(L, -1)) {
    raise_error(L, absl::StrCat("no memory export named '", lua_tostring(L, 2), "'"));
  }
  return 1;
}

int exports_tostring(lua_State* L) {
  check_object<ExportsObject>(L, 1, kExportsType);
  lua_pushstring(L, "Exports");
  return 1;
}

// ---- Instance ----------------------------------------------------------------------------
// Environment: {module = Module, imports = Imports or nil, exports = Exports}.

// Reads the imports the module asks for out of the Imports at `imports_index` (0: none).
// Host functions go into the table at `hosts_index`, slot by slot.
std::vector<ImportValue> resolve_imports(lua_State* L, const Module& module, int imports_index,
                                         int hosts_index, const std::shared_ptr<HostTable>& hosts) {
  std::vector<ImportValue> values(module.imports().size());
  int slot = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const ExternInfo& info = module.imports()[i];
    std::string name = absl::StrCat(info.module, ".", info.name);
    lua_pushnil(L);
    if (imports_index != 0) {
      lua_getfenv(L, imports_index);
      lua_pushlstring(L, info.module.data(), info.module.size());
      lua_rawget(L, -2);
      if (lua_istable(L, -1)) {
        lua_pushlstring(L, info.name.data(), info.name.size());
        lua_rawget(L, -2);
        lua_replace(L, -4);
      }
      lua_pop(L, 2);
    }
    int entry = lua_gettop(L);
    if (lua_isnil(L, entry)) {
      raise_error(L, absl::StrCat("missing import ", name, " (", extern_kind_name(info.kind), ")"));
    }
    MemoryObject* memory = test_object<MemoryObject>(L, entry, kMemoryType);
    if (info.kind == ExternKind::kFunction) {
      if (memory != nullptr) {
        raise_error(L, absl::StrCat("import ", name, " must be a function, got a Memory"));
      }
      lua_getfield(L, entry, "params");
      bool typed = !lua_isnil(L, -1);
      lua_pop(L, 1);
      if (typed) {
        FuncSignature registered{read_kinds(L, entry, "params"), read_kinds(L, entry, "results")};
        if (!(registered == info.signature)) {
          raise_error(L, absl::StrCat("import ", name, " was registered as ", describe(registered),
                                      ", the module expects ", describe(info.signature)));
        }
      }
      lua_getfield(L, entry, "fn");
      lua_rawseti(L, hosts_index, ++slot);
      values[i].function = make_host_function(hosts, slot, name);
    } else if (info.kind == ExternKind::kMemory) {
      if (memory == nullptr) {
        raise_error(L, absl::StrCat("import ", name, " must be a Memory, got a function"));
      }
      if (!memory->memory) raise_error(L, "the memory was released");
      values[i].memory = memory->memory;
    }
    // Other kinds stay empty; the engine names them as unsupported.
    lua_settop(L, entry - 1);
  }
  return values;
}

// Instance(module [, imports]).
int instance_new(lua_State* L) {
  ModuleObject* module_object = check_object<ModuleObject>(L, 1, kModuleType);
  if (!module_object->module) raise_error(L, "the module was released");
  std::shared_ptr<Module> module = module_object->module;
  int imports_index = 0;
  if (!lua_isnoneornil(L, 2)) {
    check_object<ImportsObject>(L, 2, kImportsType);
    imports_index = 2;
  }
  lua_settop(L, 2);

  auto hosts = std::make_shared<HostTable>();
  lua_newtable(L);  // 3: the host functions
  std::vector<ImportValue> values = resolve_imports(L, *module, imports_index, 3, hosts);
  hosts->ref = luaL_ref(L, LUA_REGISTRYINDEX);

  absl::StatusOr<std::shared_ptr<Instance>> instance;
  {
    NestingGuard guard(L);
    if (!guard.entered()) raise_error(L, NestingGuard::too_deep());
    instance = module->store().instantiate(*module, std::move(values), L);
  }
  if (!instance.ok()) {
    luaL_unref(L, LUA_REGISTRYINDEX, hosts->ref);
    hosts->ref = LUA_NOREF;
    raise_status(L, instance.status());
  }

  push_object<InstanceObject>(L, kInstanceType, *instance, hosts);  // 3
  lua_newtable(L);
  lua_pushvalue(L, 1);
  lua_setfield(L, -2, "module");
  lua_pushvalue(L, 2);
  lua_setfield(L, -2, "imports");
  push_exports(L, 3, **instance);
  lua_setfield(L, -2, "exports");
  lua_setfenv(L, 3);
  return 1;
}

// instance.exports, instance.module.
int instance_index(lua_State* L) {
  check_object<InstanceObject>(L, 1, kInstanceType);
  if (lua_type(L, 2) != LUA_TSTRING) return 0;
  const char* key = lua_tostring(L, 2);
  if (std::strcmp(key, "exports") != 0 && std::strcmp(key, "module") != 0) return 0;
  lua_getfenv(L, 1);
  lua_getfield(L, -1, key);
  return 1;
}

int instance_gc(lua_State* L) {
  auto* object = static_cast<InstanceObject*>(lua_touserdata(L, 1));
  if (object == nullptr) return 0;
  if (object->hosts && object->hosts->ref != LUA_NOREF) {
    luaL_unref(L, LUA_REGISTRYINDEX, object->hosts->ref);
    object->hosts->ref = LUA_NOREF;
  }
  *object = InstanceObject{};
  return 0;
}

int instance_tostring(lua_State* L) {
  check_object<InstanceObject>(L, 1, kInstanceType);
  lua_pushstring(L, "Instance");
  return 1;
}

int imports_tostring(lua_State* L) {
  check_object<ImportsObject>(L, 1, kImportsType);
  lua_pushstring(L, "Imports");
  return 1;
}

}  // namespace

void register_instance(lua_State* L, int module_index) {
  static const luaL_Reg imports_methods[] = {{"register", imports_register}, {nullptr, nullptr}};
  static const luaL_Reg imports_meta[] = {{"__tostring", imports_tostring}, {nullptr, nullptr}};
  define_class(L, module_index, "Imports", kImportsType, imports_methods, imports_meta, nullptr,
               imports_new);

  static const luaL_Reg instance_meta[] = {{"__gc", instance_gc},
                                           {"__index", instance_index},
                                           {"__tostring", instance_tostring},
                                           {nullptr, nullptr}};
  define_class(L, module_index, "Instance", kInstanceType, nullptr, instance_meta, nullptr,
               instance_new);

  static const luaL_Reg exports_methods[] = {
      {"call", exports_call}, {"memory", exports_memory}, {nullptr, nullptr}};
  static const luaL_Reg exports_meta[] = {
      {"__newindex", exports_newindex}, {"__tostring", exports_tostring}, {nullptr, nullptr}};
  define_class(L, module_index, "Exports", kExportsType, exports_methods, exports_meta, nullptr,
               nullptr);
  // __index looks at the export names first, then at the methods (its upvalue).
  luaL_getmetatable(L, kExportsType);
  lua_newtable(L);
  for (const luaL_Reg* method = exports_methods; method->name != nullptr; ++method) {
    lua_pushcfunction(L, method->func);
    lua_setfield(L, -2, method->name);
  }
  lua_pushcclosure(L, exports_index, 1);
  lua_setfield(L, -2, "__index");
  lua_pop(L, 1);
}

}  // namespace varnok::wasmer

// The `Imports`, `Instance` and `Exports` classes of the `wasmer` Lua module: host functions
// written in Lua, instantiation, and calls into exported functions.
//
// Host functions run inside wabt's interpreter, so a Lua error must never unwind through it:
// each one runs under lua_cpcall and a failure comes back as a trap of the running call.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "call_check.h"
#include "nesting_guard.h"
#include "objects.h"
#include "runtime_limits.h"
#include "script_args.h"
#include "varnok/lua/host_function.h"
#include "varnok/lua/stop.h"

namespace varnok::wasmer::bindings {
namespace {

using lua::Args;
using lua::HostResult;

// ---- Imports -----------------------------------------------------------------------------
// Environment: {[namespace] = {[name] = entry}}, where an entry is a Memory or a table
// {fn = function, params = {...}, results = {...}} (the signature is optional).

lua::Result<std::vector<ValueKind>> read_kinds(lua_State* L, int table, const char* field) {
  std::vector<ValueKind> kinds;
  lua_getfield(L, table, field);
  const int list = lua_gettop(L);
  if (!lua_isnil(L, list) && !lua_istable(L, list)) {
    const char* given = luaL_typename(L, list);
    lua_settop(L, list - 1);
    return failure(
        absl::StrCat("signature ", field, " must be a list of value types, got ", given));
  }
  for (int i = 1; !lua_isnil(L, list); ++i) {
    lua_rawgeti(L, list, i);
    if (lua_isnil(L, -1)) break;
    const char* name = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
    std::optional<ValueKind> kind = value_kind_from_name(name);
    lua_pop(L, 1);
    if (!kind || !is_numeric(*kind)) {
      lua_settop(L, list - 1);
      return failure(absl::StrCat("signature ", field, "[", i,
                                  "] must be \"i32\", \"i64\", \"f32\" or \"f64\""));
    }
    kinds.push_back(*kind);
  }
  lua_settop(L, list - 1);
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

// Stores one import (value at `value`, optional signature table at `signature`, 0: none) into
// the namespace table at `space`.
lua::Status register_one(lua_State* L, int space, int name, int value, int signature) {
  if (lua_type(L, name) != LUA_TSTRING) return failure("import names must be strings");
  const int top = lua_gettop(L);
  lua_pushvalue(L, name);
  if (lua::to_userdata(L, value, kMemoryType) != nullptr) {
    lua_pushvalue(L, value);
  } else if (lua_isfunction(L, value)) {
    lua_newtable(L);
    lua_pushvalue(L, value);
    lua_setfield(L, -2, "fn");
    if (signature != 0 && !lua_isnoneornil(L, signature)) {
      if (!lua_istable(L, signature)) return wrong_type(L, signature, "table");
      // Copies, checked now, so later changes to the caller's table do not matter.
      for (const char* field : {"params", "results"}) {
        lua::Result<std::vector<ValueKind>> kinds = read_kinds(L, signature, field);
        if (!kinds.ok()) return std::move(kinds).error();
        push_kind_list(L, kinds.value());
        lua_setfield(L, -2, field);
      }
    }
  } else {
    return failure(absl::StrCat("import ", lua_tostring(L, name),
                                " must be a function or a Memory, got ", luaL_typename(L, value)));
  }
  lua_rawset(L, space);
  lua_settop(L, top);
  return {};
}

HostResult imports_new(Args& args) {
  lua_newtable(args.state());
  lua::push_userdata_with_environment(args.state(), kImportsType, ImportsObject{});
  return 1;
}

// imports:register(namespace, name, function_or_memory [, {params = {...}, results = {...}}])
// imports:register(namespace, {name = function_or_memory, ...})
HostResult imports_register(ImportsObject&, Args& args) {
  lua_State* L = args.state();
  if (!lua_isstring(L, 2)) return wrong_type(L, 2, "string");
  lua_settop(L, 5);  // arguments at fixed places, working values above
  lua::push_environment(L, 1);
  lua_pushvalue(L, 2);
  lua_rawget(L, -2);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, 2);
    lua_pushvalue(L, -2);
    lua_rawset(L, -4);
  }
  const int space = lua_gettop(L);
  if (lua_istable(L, 3) && lua_isnoneornil(L, 4)) {
    lua_pushnil(L);
    while (lua_next(L, 3) != 0) {
      const int top = lua_gettop(L);
      lua::Status registered = register_one(L, space, top - 1, top, 0);
      if (!registered.ok()) return std::move(registered).error();
      lua_settop(L, top - 1);
    }
  } else {
    lua::Status registered = register_one(L, space, 3, 4, 5);
    if (!registered.ok()) return std::move(registered).error();
  }
  lua_settop(L, 1);
  return 1;
}

std::string imports_text(const ImportsObject&) { return "Imports"; }

// ---- host functions ----------------------------------------------------------------------

struct HostCall {
  const HostTable* table;
  int slot;
  const std::vector<WasmValue>* params;
  std::vector<WasmValue>* results;
};

// Pushes the script position and `text` as one string.
void push_positioned(lua_State* L, std::string_view text) {
  luaL_where(L, 1);
  lua_pushlstring(L, text.data(), text.size());
  lua_concat(L, 2);
}

// Calls the Lua function and converts its results; a failure is pushed as a string and
// reported as false. The Lua function's own error unwinds through here while no C++ object
// with a destructor is alive; run_host_function raises the others once this has returned.
bool host_function_step(lua_State* L) {
  const auto* call = static_cast<const HostCall*>(lua_touserdata(L, 1));
  if (call->table->ref == LUA_NOREF) {
    push_positioned(L, "the instance was released");
    return false;
  }
  if (!lua_checkstack(L, static_cast<int>(call->params->size()) + 4)) {
    push_positioned(L, "stack overflow (too many arguments)");
    return false;
  }
  lua_rawgeti(L, LUA_REGISTRYINDEX, call->table->ref);
  lua_rawgeti(L, -1, call->slot);
  const int function = lua_gettop(L);
  for (const WasmValue& param : *call->params) push_wasm_value(L, param);
  lua_call(L, static_cast<int>(call->params->size()), LUA_MULTRET);
  const auto returned = static_cast<size_t>(lua_gettop(L) - function + 1);
  std::vector<WasmValue>& results = *call->results;
  // `results` has the signature's size. Extra values are dropped, as from any Lua call; too
  // few are the failure.
  if (returned < results.size()) {
    push_positioned(L, absl::StrCat("returned ", returned, " values, expected ", results.size()));
    return false;
  }
  for (size_t i = 0; i < results.size(); ++i) {
    lua::Result<WasmValue> value =
        to_wasm_value(L, function + static_cast<int>(i), results[i].kind);
    if (!value.ok()) {
      const std::string text = absl::StrCat("result ", i + 1, ": ", value.error().text());
      lua_pushlstring(L, text.data(), text.size());
      return false;
    }
    results[i] = value.value();
  }
  return true;
}

// Runs under lua_cpcall.
int run_host_function(lua_State* L) { return host_function_step(L) ? 0 : lua_error(L); }

HostCallback make_host_callback(std::shared_ptr<HostTable> table, int slot, std::string name) {
  return [table = std::move(table), slot, name = std::move(name)](
             void* context, const std::vector<WasmValue>& params,
             std::vector<WasmValue>& results) -> absl::Status {
    auto* L = static_cast<lua_State*>(context);
    if (L == nullptr) {
      return absl::FailedPreconditionError(
          absl::StrCat("host function ", name, " called outside a Lua call"));
    }
    HostCall call{table.get(), slot, &params, &results};
    const int top = lua_gettop(L);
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

// A call that check_call refused, as scripts read it.
lua::Error refused_call(const ExternInfo& info, const CallMismatch& mismatch) {
  const FuncSignature& signature = info.signature;
  switch (mismatch.reason) {
    case CallMismatch::Reason::kUncallable:
      return failure(absl::StrCat("function '", info.name, "' has the signature ",
                                  describe(signature), ", which cannot be called from Lua"));
    case CallMismatch::Reason::kCount:
      return failure(absl::StrCat("function '", info.name, "' ", describe(signature), " expects ",
                                  mismatch.expected, " arguments, got ", mismatch.given));
    case CallMismatch::Reason::kKind:
      break;
  }
  return failure(absl::StrCat("function '", info.name, "' argument ", mismatch.position,
                              ": expected ", value_kind_name(mismatch.expected_kind), ", got ",
                              value_kind_name(mismatch.given_kind)));
}

// Calls function export `index` of the instance with the Lua arguments from `first_arg` up.
HostResult call_export(lua_State* L, const InstanceObject& object, size_t index, int first_arg) {
  if (!object.instance) return failure("the instance was released");
  std::shared_ptr<Instance> instance = object.instance;
  const ExternInfo& info = instance->exports()[index];
  const FuncSignature& signature = info.signature;
  const auto count = static_cast<size_t>(lua_gettop(L) - first_arg + 1);
  if (std::optional<CallMismatch> mismatch = check_call(signature, count)) {
    return refused_call(info, *mismatch);
  }
  std::vector<WasmValue> args;
  args.reserve(signature.params.size());
  for (size_t i = 0; i < signature.params.size(); ++i) {
    lua::Result<WasmValue> value =
        to_wasm_value(L, first_arg + static_cast<int>(i), signature.params[i]);
    if (!value.ok()) {
      return failure(
          absl::StrCat("function '", info.name, "' argument ", i + 1, ": ", value.error().text()));
    }
    args.push_back(value.value());
  }
  // Wrong arguments are named first; a signature whose results Lua cannot take is refused in
  // the call's place, after the nesting limit and before a stop, like any failed call.
  const std::optional<CallMismatch> refused = check_arguments(signature, args);
  absl::StatusOr<std::vector<WasmValue>> results;
  {
    NestingGuard guard(L);
    if (!guard.entered()) return failure(NestingGuard::too_deep());
    if (!refused) {
      results = instance->call(index, args, L, StopPolling{&stop_requested, kSliceInstructions});
    }
  }
  // A stop that came while a host function ran shows as its failure; either way the script
  // meets the stop error.
  if (lua::stop_requested(L)) return lua::Error::stop();
  if (refused) return refused_call(info, *refused);
  if (!results.ok()) return failure(results.status());
  if (!lua_checkstack(L, static_cast<int>(results->size()))) {
    return failure("stack overflow (too many results)");
  }
  for (const WasmValue& result : *results) push_wasm_value(L, result);
  return static_cast<int>(results->size());
}

// An export as a Lua function: upvalue 1 the Instance, upvalue 2 the export index.
HostResult exported_function(Args& args) {
  lua_State* L = args.state();
  const auto* object = static_cast<const InstanceObject*>(lua_touserdata(L, Args::upvalue(1)));
  return call_export(L, *object, static_cast<size_t>(lua_tonumber(L, Args::upvalue(2))), 1);
}

constexpr lua::HostFunction kExportedFunction{"exported function", &exported_function};

// ---- Exports -----------------------------------------------------------------------------
// Environment: {instance = Instance, entries = {[name] = function or Memory},
//               functions = {[name] = export index}, memories = {[name] = Memory},
//               first_memory = Memory or nil}.

// Pushes the Exports of the Instance at `instance_index`.
HostResult push_exports(lua_State* L, int instance_index, Instance& instance) {
  lua_createtable(L, 0, 5);
  const int env = lua_gettop(L);
  lua_pushvalue(L, instance_index);
  lua_setfield(L, env, "instance");
  lua_newtable(L);
  lua_newtable(L);
  lua_newtable(L);
  const int entries = env + 1;
  const int functions = env + 2;
  const int memories = env + 3;
  for (size_t i = 0; i < instance.exports().size(); ++i) {
    const ExternInfo& info = instance.exports()[i];
    if (info.kind == ExternKind::kFunction) {
      lua_pushlstring(L, info.name.data(), info.name.size());
      lua_pushvalue(L, instance_index);
      lua_pushnumber(L, static_cast<lua_Number>(i));
      lua::push_function(L, kExportedFunction, 2);
      lua_rawset(L, entries);
      lua_pushlstring(L, info.name.data(), info.name.size());
      lua_pushnumber(L, static_cast<lua_Number>(i));
      lua_rawset(L, functions);
    } else if (info.kind == ExternKind::kMemory) {
      absl::StatusOr<std::shared_ptr<Memory>> memory = instance.memory(i);
      if (!memory.ok()) return failure(memory.status());
      lua_pushlstring(L, info.name.data(), info.name.size());
      lua::push_userdata(L, kMemoryType, MemoryObject{*std::move(memory)});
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
  lua::push_userdata_with_environment(L, kExportsType, ExportsObject{});
  return 1;
}

// Export names come first, then the methods: `exports.memory` is a memory exported as
// "memory"; the class functions (wasmer.Exports.call, ...) always reach the methods.
HostResult find_export(ExportsObject&, Args& args) {
  lua_State* L = args.state();
  lua::push_environment(L, 1);
  lua_getfield(L, -1, "entries");
  lua_pushvalue(L, 2);
  lua_rawget(L, -2);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 3);
    return 0;
  }
  return 1;
}

// The value under `key` in the table `field` of the environment of the object at 1, pushed
// (nil when absent).
void push_environment_entry(lua_State* L, const char* field, int key) {
  lua::push_environment(L, 1);
  lua_getfield(L, -1, field);
  lua_pushvalue(L, key);
  lua_rawget(L, -2);
}

// exports:call(name, ...) -> the function's results.
HostResult exports_call(ExportsObject&, Args& args) {
  lua_State* L = args.state();
  if (!lua_isstring(L, 2)) return wrong_type(L, 2, "string");
  const int top = lua_gettop(L);
  push_environment_entry(L, "functions", 2);
  if (lua_isnil(L, -1)) {
    return failure(absl::StrCat("no function export named '", lua_tostring(L, 2), "'"));
  }
  const auto index = static_cast<size_t>(lua_tonumber(L, -1));
  lua_getfield(L, top + 1, "instance");
  // Still referenced from the environment of exports (argument 1) after the pop.
  const auto* object = static_cast<const InstanceObject*>(lua_touserdata(L, -1));
  lua_settop(L, top);
  return call_export(L, *object, index, 3);
}

// exports:memory([name]) -> the memory export `name`, or the first one.
HostResult exports_memory(ExportsObject&, Args& args) {
  lua_State* L = args.state();
  lua_settop(L, 2);
  if (lua_isnil(L, 2)) {
    lua::push_environment(L, 1);
    lua_getfield(L, -1, "first_memory");
    if (lua_isnil(L, -1)) return failure("the instance exports no memory");
    return 1;
  }
  if (!lua_isstring(L, 2)) return wrong_type(L, 2, "string");
  push_environment_entry(L, "memories", 2);
  if (lua_isnil(L, -1)) {
    return failure(absl::StrCat("no memory export named '", lua_tostring(L, 2), "'"));
  }
  return 1;
}

std::string exports_text(const ExportsObject&) { return "Exports"; }

// ---- Instance ----------------------------------------------------------------------------
// Environment: {module = Module, imports = Imports or nil, exports = Exports}.

// The entry the Imports at `imports_index` (0: none) holds for `info`, pushed (nil if none).
void push_import_entry(lua_State* L, int imports_index, const ExternInfo& info) {
  lua_pushnil(L);
  if (imports_index == 0) return;
  lua::push_environment(L, imports_index);
  lua_pushlstring(L, info.module.data(), info.module.size());
  lua_rawget(L, -2);
  if (lua_istable(L, -1)) {
    lua_pushlstring(L, info.name.data(), info.name.size());
    lua_rawget(L, -2);
    lua_replace(L, -4);
  }
  lua_pop(L, 2);
}

// What satisfies import `info` from the entry on top of the stack; host functions go into the
// table at `hosts_index` at slot `slot`.
lua::Result<ImportValue> resolve_import(lua_State* L, const ExternInfo& info, int hosts_index,
                                        int slot, const std::shared_ptr<HostTable>& hosts) {
  const int entry = lua_gettop(L);
  const std::string name = absl::StrCat(info.module, ".", info.name);
  if (lua_isnil(L, entry)) {
    return failure(absl::StrCat("missing import ", name, " (", extern_kind_name(info.kind), ")"));
  }
  const MemoryObject* memory = lua::to_userdata(L, entry, kMemoryType);
  ImportValue value;
  if (info.kind == ExternKind::kFunction) {
    if (memory != nullptr) {
      return failure(absl::StrCat("import ", name, " must be a function, got a Memory"));
    }
    lua_getfield(L, entry, "params");
    const bool typed = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (typed) {
      lua::Result<std::vector<ValueKind>> params = read_kinds(L, entry, "params");
      if (!params.ok()) return std::move(params).error();
      lua::Result<std::vector<ValueKind>> results = read_kinds(L, entry, "results");
      if (!results.ok()) return std::move(results).error();
      const FuncSignature registered{std::move(params).value(), std::move(results).value()};
      if (!(registered == info.signature)) {
        return failure(absl::StrCat("import ", name, " was registered as ", describe(registered),
                                    ", the module expects ", describe(info.signature)));
      }
    }
    lua_getfield(L, entry, "fn");
    lua_rawseti(L, hosts_index, slot);
    value.callback = make_host_callback(hosts, slot, name);
  } else if (info.kind == ExternKind::kMemory) {
    if (memory == nullptr) {
      return failure(absl::StrCat("import ", name, " must be a Memory, got a function"));
    }
    if (!memory->memory) return failure("the memory was released");
    value.memory = memory->memory;
  }
  // Other kinds stay empty; the engine names them as unsupported.
  return value;
}

// Reads the imports the module asks for out of the Imports at `imports_index` (0: none).
lua::Result<std::vector<ImportValue>> resolve_imports(lua_State* L, const Module& module,
                                                      int imports_index, int hosts_index,
                                                      const std::shared_ptr<HostTable>& hosts) {
  std::vector<ImportValue> values;
  values.reserve(module.imports().size());
  int slot = 0;
  for (const ExternInfo& info : module.imports()) {
    const int top = lua_gettop(L);
    push_import_entry(L, imports_index, info);
    const int next_slot = info.kind == ExternKind::kFunction ? slot + 1 : slot;
    lua::Result<ImportValue> value = resolve_import(L, info, hosts_index, next_slot, hosts);
    if (!value.ok()) return std::move(value).error();
    slot = next_slot;
    values.push_back(std::move(value).value());
    lua_settop(L, top);
  }
  return values;
}

// Instance(module [, imports]).
HostResult instance_new(Args& args) {
  lua_State* L = args.state();
  lua::Result<ModuleObject*> module_object = object(L, 1, kModuleType, "the module was released");
  if (!module_object.ok()) return std::move(module_object).error();
  std::shared_ptr<Module> module = module_object.value()->module;
  int imports_index = 0;
  if (!lua_isnoneornil(L, 2)) {
    if (lua::to_userdata(L, 2, kImportsType) == nullptr) {
      return wrong_type(L, 2, kImportsType.name);
    }
    imports_index = 2;
  }
  lua_settop(L, 2);

  auto hosts = std::make_shared<HostTable>();
  lua_newtable(L);  // 3: the host functions
  lua::Result<std::vector<ImportValue>> values =
      resolve_imports(L, *module, imports_index, 3, hosts);
  if (!values.ok()) return std::move(values).error();
  hosts->ref = luaL_ref(L, LUA_REGISTRYINDEX);

  absl::StatusOr<std::shared_ptr<Instance>> instance;
  {
    NestingGuard guard(L);
    if (!guard.entered()) {
      luaL_unref(L, LUA_REGISTRYINDEX, hosts->ref);
      return failure(NestingGuard::too_deep());
    }
    instance = module->store().instantiate(*module, std::move(values).value(), L,
                                           StopPolling{&stop_requested, kSliceInstructions});
  }
  if (!instance.ok()) {
    luaL_unref(L, LUA_REGISTRYINDEX, hosts->ref);
    hosts->ref = LUA_NOREF;
    if (lua::stop_requested(L)) return lua::Error::stop();
    return failure(instance.status());
  }

  lua_createtable(L, 0, 3);
  lua_pushvalue(L, 1);
  lua_setfield(L, -2, "module");
  lua_pushvalue(L, 2);
  lua_setfield(L, -2, "imports");
  Instance& made = **instance;
  lua::push_userdata_with_environment(L, kInstanceType,
                                      InstanceObject{*std::move(instance), std::move(hosts)});
  HostResult exports = push_exports(L, 3, made);
  if (!exports.ok()) return exports;
  lua::push_environment(L, 3);
  lua_insert(L, -2);
  lua_setfield(L, -2, "exports");
  lua_settop(L, 3);
  return 1;
}

// instance.exports, instance.module.
HostResult instance_field(lua_State* L, const char* field) {
  lua::push_environment(L, 1);
  lua_getfield(L, -1, field);
  return 1;
}

HostResult get_exports(InstanceObject&, Args& args) {
  return instance_field(args.state(), "exports");
}

HostResult get_module(InstanceObject&, Args& args) {
  return instance_field(args.state(), "module");
}

// Drops the host functions with the instance, so their upvalues can be collected.
void empty_instance(lua_State* L, InstanceObject& object) {
  if (object.hosts && object.hosts->ref != LUA_NOREF) {
    luaL_unref(L, LUA_REGISTRYINDEX, object.hosts->ref);
    object.hosts->ref = LUA_NOREF;
  }
  object = InstanceObject{};
}

bool instance_is_open(const InstanceObject& object) { return object.instance != nullptr; }

std::string instance_text(const InstanceObject&) { return "Instance"; }

constexpr lua::Method<ImportsObject> kImportsMethods[] = {
    {.name = "register", .call = &imports_register}};
constexpr lua::ClassTable kImportsClass{
    .name = "Imports", .constructor = {"Imports", &imports_new}, .with_new = true};

// The fields read the environment, which outlives a collection.
constexpr lua::Getter<InstanceObject> kInstanceGetters[] = {
    {.name = "exports", .read = &get_exports, .runs_closed = true},
    {.name = "module", .read = &get_module, .runs_closed = true}};
constexpr lua::ClassTable kInstanceClass{
    .name = "Instance", .constructor = {"Instance", &instance_new}, .with_new = true};

constexpr lua::Method<ExportsObject> kExportsMethods[] = {
    {.name = "call", .call = &exports_call}, {.name = "memory", .call = &exports_memory}};
constexpr lua::ClassTable kExportsClass{.name = "Exports", .constructor = {"Exports", nullptr}};

}  // namespace

constexpr lua::UserdataType<ImportsObject> kImportsType{.name = "wasmer.Imports",
                                                        .methods = kImportsMethods,
                                                        .tostring = &imports_text,
                                                        .refuse = &refuse,
                                                        .lua_refuses_assignment = true};
constexpr lua::UserdataType<InstanceObject> kInstanceType{.name = "wasmer.Instance",
                                                          .getters = kInstanceGetters,
                                                          .tostring = &instance_text,
                                                          .is_open = &instance_is_open,
                                                          .refuse = &refuse,
                                                          .collect = &empty_instance,
                                                          .lua_refuses_assignment = true};
constexpr lua::UserdataType<ExportsObject> kExportsType{.name = "wasmer.Exports",
                                                        .methods = kExportsMethods,
                                                        .tostring = &exports_text,
                                                        .refuse = &refuse,
                                                        .lookup = &find_export};

void set_instance_classes(lua_State* L) {
  lua::push_class(L, kImportsClass, kImportsType);
  lua_setfield(L, -2, "Imports");
  lua::push_class(L, kInstanceClass);
  lua_setfield(L, -2, "Instance");
  lua::push_class(L, kExportsClass, kExportsType);
  lua_setfield(L, -2, "Exports");
}

}  // namespace varnok::wasmer::bindings

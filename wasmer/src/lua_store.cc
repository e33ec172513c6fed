// The `Store` and `Module` classes of the `wasmer` Lua module: a store owns the WebAssembly
// objects made through it; a module is a compiled and validated binary.
#include <cstring>

#include "lua_support.h"
#include "varnok/lua/memory.h"

namespace varnok::wasmer {

namespace {

Store& check_store(lua_State* L, int index) {
  StoreObject* object = check_object<StoreObject>(L, index, kStoreType);
  if (!object->store) raise_error(L, "the store was released");
  return *object->store;
}

// ---- Store -------------------------------------------------------------------------------

// A store's memories count toward the cap of the state that made it.
class StateMemoryBudget : public MemoryBudget {
 public:
  explicit StateMemoryBudget(lua_State* L) : memory_(L) {}
  std::optional<uint64_t> available() const override { return memory_.available(); }
  bool charge(uint64_t bytes) override { return memory_.charge(bytes); }
  void release(uint64_t bytes) override { memory_.release(bytes); }

 private:
  lua::HostMemory memory_;
};

int store_new(lua_State* L) {
  push_object<StoreObject>(L, kStoreType, Store::create(std::make_unique<StateMemoryBudget>(L)));
  return 1;
}

int store_tostring(lua_State* L) {
  check_object<StoreObject>(L, 1, kStoreType);
  lua_pushstring(L, "Store");
  return 1;
}

// ---- Module ------------------------------------------------------------------------------

std::string_view check_bytes(lua_State* L, int index) {
  size_t length = 0;
  const char* bytes = luaL_checklstring(L, index, &length);
  return std::string_view(bytes, length);
}

// Module(store, bytes).
int module_new(lua_State* L) {
  Store& store = check_store(L, 1);
  absl::StatusOr<std::shared_ptr<Module>> module = store.compile(check_bytes(L, 2));
  if (!module.ok()) raise_status(L, module.status());
  push_object<ModuleObject>(L, kModuleType, *std::move(module));
  return 1;
}

// Module.validate(store, bytes) -> true, or false and the reason.
int module_validate(lua_State* L) {
  Store& store = check_store(L, 1);
  absl::Status valid = store.validate(check_bytes(L, 2));
  lua_pushboolean(L, valid.ok());
  if (valid.ok()) return 1;
  lua_pushlstring(L, valid.message().data(), valid.message().size());
  return 2;
}

void set_string(lua_State* L, const char* key, std::string_view value) {
  lua_pushlstring(L, value.data(), value.size());
  lua_setfield(L, -2, key);
}

void push_kinds(lua_State* L, const std::vector<ValueKind>& kinds) {
  lua_createtable(L, static_cast<int>(kinds.size()), 0);
  for (size_t i = 0; i < kinds.size(); ++i) {
    std::string_view name = value_kind_name(kinds[i]);
    lua_pushlstring(L, name.data(), name.size());
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
}

// {namespace=, name=, kind=, ...}: params/results for functions, minimum/maximum for memories
// and tables, type for globals and table elements, mutable for globals.
void push_extern(lua_State* L, const ExternInfo& info, bool is_import) {
  lua_newtable(L);
  if (is_import) set_string(L, "namespace", info.module);
  set_string(L, "name", info.name);
  set_string(L, "kind", extern_kind_name(info.kind));
  switch (info.kind) {
    case ExternKind::kFunction:
      push_kinds(L, info.signature.params);
      lua_setfield(L, -2, "params");
      push_kinds(L, info.signature.results);
      lua_setfield(L, -2, "results");
      break;
    case ExternKind::kTable:
    case ExternKind::kMemory:
      if (info.kind == ExternKind::kTable) set_string(L, "type", value_kind_name(info.value_kind));
      lua_pushnumber(L, static_cast<lua_Number>(info.minimum));
      lua_setfield(L, -2, "minimum");
      if (info.maximum) {
        lua_pushnumber(L, static_cast<lua_Number>(*info.maximum));
        lua_setfield(L, -2, "maximum");
      }
      break;
    case ExternKind::kGlobal:
      set_string(L, "type", value_kind_name(info.value_kind));
      lua_pushboolean(L, info.mutable_global);
      lua_setfield(L, -2, "mutable");
      break;
    case ExternKind::kTag:
      break;
  }
}

void push_extern_list(lua_State* L, const std::vector<ExternInfo>& infos, bool is_import) {
  lua_createtable(L, static_cast<int>(infos.size()), 0);
  for (size_t i = 0; i < infos.size(); ++i) {
    push_extern(L, infos[i], is_import);
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
}

// module.exports and module.imports: fresh lists in declaration order.
int module_index(lua_State* L) {
  ModuleObject* object = check_object<ModuleObject>(L, 1, kModuleType);
  const char* key = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : nullptr;
  if (key == nullptr || (std::strcmp(key, "exports") != 0 && std::strcmp(key, "imports") != 0)) {
    return 0;
  }
  if (!object->module) raise_error(L, "the module was released");
  bool imports = std::strcmp(key, "imports") == 0;
  push_extern_list(L, imports ? object->module->imports() : object->module->exports(), imports);
  return 1;
}

int module_tostring(lua_State* L) {
  check_object<ModuleObject>(L, 1, kModuleType);
  lua_pushstring(L, "Module");
  return 1;
}

}  // namespace

void register_store_and_module(lua_State* L, int module_index_in_stack) {
  static const luaL_Reg store_meta[] = {
      {"__gc", release_object<StoreObject>}, {"__tostring", store_tostring}, {nullptr, nullptr}};
  define_class(L, module_index_in_stack, "Store", kStoreType, nullptr, store_meta, nullptr,
               store_new);

  static const luaL_Reg module_meta[] = {{"__gc", release_object<ModuleObject>},
                                         {"__index", module_index},
                                         {"__tostring", module_tostring},
                                         {nullptr, nullptr}};
  static const luaL_Reg module_statics[] = {{"validate", module_validate}, {nullptr, nullptr}};
  define_class(L, module_index_in_stack, "Module", kModuleType, nullptr, module_meta,
               module_statics, module_new);
}

}  // namespace varnok::wasmer

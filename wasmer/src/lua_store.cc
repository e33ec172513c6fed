// The `Store` and `Module` classes of the `wasmer` Lua module: a store owns the WebAssembly
// objects made through it; a module is a compiled and validated binary.
#include <string>
#include <string_view>
#include <vector>

#include "objects.h"
#include "script_args.h"
#include "varnok/lua/memory.h"

namespace varnok::wasmer::bindings {
namespace {

using lua::Args;
using lua::HostResult;

// ---- Store -------------------------------------------------------------------------------

// A store's memories count toward the cap of the state that made it.
class StateMemoryBudget : public MemoryBudget {
 public:
  // Binds the budget to one Lua state for its whole life. The three overrides forward to memory_,
  // so this class keeps no count of its own.
  explicit StateMemoryBudget(lua_State* L) : memory_(L) {}
  std::optional<uint64_t> available() const override { return memory_.available(); }
  // The result is handed back unchanged, so the store sees the answer of the state's own
  // accounting.
  bool charge(uint64_t bytes) override { return memory_.charge(bytes); }
  void release(uint64_t bytes) override { memory_.release(bytes); }

 private:
  lua::HostMemory memory_;
};

// Takes no arguments from Lua. The budget is passed as a unique pointer, so each store gets a
// budget object of its own, while stores made from one state still draw on that state's cap.
HostResult store_new(Args& args) {
  lua::push_userdata(args.state(), kStoreType,
                     StoreObject{Store::create(std::make_unique<StateMemoryBudget>(args.state()))});
  return 1;
}

bool store_is_open(const StoreObject& object) { return object.store != nullptr; }
// Leaves the pointer null, which is what store_is_open tests, so both must keep using the same
// field.
void empty_store(lua_State*, StoreObject& object) { object.store.reset(); }
// Ignores the object, so the text is the same before and after the store is released.
std::string store_text(const StoreObject&) { return "Store"; }

// ---- Module ------------------------------------------------------------------------------

// Module(store, bytes).
HostResult module_new(Args& args) {
  lua_State* L = args.state();
  // The store is checked before the bytes, so when both arguments are bad the error is about the
  // store.
  lua::Result<StoreObject*> store = object(L, 1, kStoreType, "the store was released");
  if (!store.ok()) return std::move(store).error();
  // This is a view without ownership: the value at slot 2 must stay on the stack until compile has
  // returned.
  lua::Result<std::string_view> code = bytes(L, 2);
  if (!code.ok()) return std::move(code).error();
  absl::StatusOr<std::shared_ptr<Module>> module = store.value()->store->compile(code.value());
  // A binary that does not compile ends in an error here, whereas module_validate reports a bad
  // binary as an ordinary result.
  if (!module.ok()) return failure(module.status());
  lua::push_userdata(L, kModuleType, ModuleObject{*std::move(module)});
  return 1;
}

// Module.validate(store, bytes) -> true, or false and the reason.
HostResult module_validate(Args& args) {
  lua_State* L = args.state();
  lua::Result<StoreObject*> store = object(L, 1, kStoreType, "the store was released");
  // Bad arguments still leave as errors. Only the verdict on the bytes themselves is returned as a
  // value.
  if (!store.ok()) return std::move(store).error();
  lua::Result<std::string_view> code = bytes(L, 2);
  if (!code.ok()) return std::move(code).error();
  absl::Status valid = store.value()->store->validate(code.value());
  // The boolean is pushed first so that it becomes the first result. The count returned must match
  // the pushes: 1 for a valid binary, 2 when the reason follows.
  lua_pushboolean(L, valid.ok());
  if (valid.ok()) return 1;
  // The message is a view that need not end in a zero byte, so its length is passed along. Lua
  // copies it before the status is destroyed.
  lua_pushlstring(L, valid.message().data(), valid.message().size());
  return 2;
}

// Needs the target table on top of the stack. The pushed value moves the table to -2 and
// lua_setfield pops the value, so the table is on top again and calls can follow one another.
void set_string(lua_State* L, const char* key, std::string_view value) {
  lua_pushlstring(L, value.data(), value.size());
  lua_setfield(L, -2, key);
}

// Leaves one new table on the stack for the caller to store. An empty vector gives an empty table
// rather than nil, so a function without results still has a results list.
void push_kinds(lua_State* L, const std::vector<ValueKind>& kinds) {
  lua_createtable(L, static_cast<int>(kinds.size()), 0);
  for (size_t i = 0; i < kinds.size(); ++i) {
    std::string_view name = value_kind_name(kinds[i]);
    lua_pushlstring(L, name.data(), name.size());
    // Lua lists start at 1: kinds[0] goes to index 1 and kinds[1] to index 2. The call also pops
    // the name, which puts the table back on top for the next round.
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
}

// {namespace=, name=, kind=, ...}: params/results for functions, minimum/maximum for memories
// and tables, type for globals and table elements, mutable for globals.
void push_extern(lua_State* L, const ExternInfo& info, bool is_import) {
  // This table stays on the stack as the result. Each branch below must pop whatever else it
  // pushes, or the caller would store the wrong value.
  lua_newtable(L);
  // Exports get no namespace field, so reading it from one gives nil.
  if (is_import) set_string(L, "namespace", info.module);
  set_string(L, "name", info.name);
  set_string(L, "kind", extern_kind_name(info.kind));
  switch (info.kind) {
    case ExternKind::kFunction:
      push_kinds(L, info.signature.params);
      // The list from push_kinds lies above the description, which is therefore at -2.
      lua_setfield(L, -2, "params");
      push_kinds(L, info.signature.results);
      lua_setfield(L, -2, "results");
      break;
    // Tables and memories share this branch because both have limits. Only a table has an element
    // type, so only a table gets the type field.
    case ExternKind::kTable:
    case ExternKind::kMemory:
      if (info.kind == ExternKind::kTable) set_string(L, "type", value_kind_name(info.value_kind));
      lua_pushnumber(L, static_cast<lua_Number>(info.minimum));
      lua_setfield(L, -2, "minimum");
      // Tests whether a maximum exists, not its value: a maximum of 0 is written as 0, while an
      // unlimited table or memory has no such field.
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
    // Tags get only the common fields set before the switch.
    case ExternKind::kTag:
      break;
  }
}

// Leaves one list on the stack. Each entry is popped as it is stored, so stack use does not grow
// with the number of entries, and an empty vector gives an empty list.
void push_extern_list(lua_State* L, const std::vector<ExternInfo>& infos, bool is_import) {
  lua_createtable(L, static_cast<int>(infos.size()), 0);
  for (size_t i = 0; i < infos.size(); ++i) {
    push_extern(L, infos[i], is_import);
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
}

// module.exports and module.imports: fresh lists in declaration order.
void get_exports(lua_State* L, const ModuleObject& object) {
  // The list is rebuilt at every read, so a script that changes it affects neither the module nor
  // later reads. A loop should keep the list in a local rather than read the field each time.
  push_extern_list(L, object.module->exports(), false);
}
void get_imports(lua_State* L, const ModuleObject& object) {
  push_extern_list(L, object.module->imports(), true);
}

// The two getters dereference the module pointer directly, so they need this to be true when they
// run.
bool module_is_open(const ModuleObject& object) { return object.module != nullptr; }
void empty_module(lua_State*, ModuleObject& object) { object.module.reset(); }
std::string module_text(const ModuleObject&) { return "Module"; }

// Getters are read as plain fields, as in module.exports, without a call.
constexpr lua::Getter<ModuleObject> kModuleGetters[] = {{.name = "exports", .get = &get_exports},
                                                        {.name = "imports", .get = &get_imports}};
// This function belongs to the class, not to an instance: its first argument is a store, and no
// module has to exist.
constexpr lua::HostFunction kModuleFunctions[] = {{"validate", &module_validate}};
constexpr lua::ClassTable kStoreClass{
    .name = "Store", .constructor = {"Store", &store_new}, .with_new = true};
constexpr lua::ClassTable kModuleClass{.name = "Module",
                                       .constructor = {"Module", &module_new},
                                       .functions = kModuleFunctions,
                                       .with_new = true};

}  // namespace

// Has neither methods nor getters: in this code a store serves as the first argument to the
// constructors and to validate.
constexpr lua::UserdataType<StoreObject> kStoreType{.name = "wasmer.Store",
                                                    .unknown_key = lua::UnknownKey::kLuaError,
                                                    .tostring = &store_text,
                                                    .is_open = &store_is_open,
                                                    .refuse = &refuse,
                                                    .collect = &empty_store,
                                                    .lua_refuses_assignment = true};
constexpr lua::UserdataType<ModuleObject> kModuleType{.name = "wasmer.Module",
                                                      .getters = kModuleGetters,
                                                      .tostring = &module_text,
                                                      .is_open = &module_is_open,
                                                      .refuse = &refuse,
                                                      .collect = &empty_module,
                                                      .lua_refuses_assignment = true};

// Expects the receiving table on top of the stack. Each lua_setfield pops the class just pushed,
// so the second pair finds the same table at -2 and the stack ends as it began.
void set_store_and_module_classes(lua_State* L) {
  lua::push_class(L, kStoreClass);
  lua_setfield(L, -2, "Store");
  lua::push_class(L, kModuleClass);
  lua_setfield(L, -2, "Module");
}

}  // namespace varnok::wasmer::bindings

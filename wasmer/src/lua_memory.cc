// The `Memory` class of the `wasmer` Lua module: a linear memory, exported by an instance or
// made for a module to import. Every access is bounds-checked.
#include "absl/strings/str_cat.h"
#include "lua_support.h"
#include "runtime_limits.h"

namespace varnok::wasmer {

Memory& check_memory(lua_State* L, int index) {
  MemoryObject* object = check_object<MemoryObject>(L, index, kMemoryType);
  if (!object->memory) raise_error(L, "the memory was released");
  return *object->memory;
}

namespace {

// Offsets and lengths beyond this cannot address a 32-bit memory anyway; bounding them keeps
// them exact as Lua numbers.
constexpr uint64_t kMaxAddress = uint64_t{1} << 32;

// Memory(store, minimum_pages [, maximum_pages]).
int memory_new(lua_State* L) {
  StoreObject* store = check_object<StoreObject>(L, 1, kStoreType);
  if (!store->store) raise_error(L, "the store was released");
  uint64_t minimum = check_whole(L, 2, kMaxAddress);
  std::optional<uint64_t> maximum;
  if (!lua_isnoneornil(L, 3)) maximum = check_whole(L, 3, kMaxAddress);
  absl::StatusOr<std::shared_ptr<Memory>> memory = store->store->new_memory(minimum, maximum);
  if (!memory.ok()) raise_status(L, memory.status());
  push_object<MemoryObject>(L, kMemoryType, *std::move(memory));
  return 1;
}

// Size in pages of 64 KiB.
int memory_size(lua_State* L) {
  lua_pushnumber(L, static_cast<lua_Number>(check_memory(L, 1).pages()));
  return 1;
}

int memory_data_size(lua_State* L) {
  lua_pushnumber(L, static_cast<lua_Number>(check_memory(L, 1).byte_size()));
  return 1;
}

// memory:grow(pages) -> the previous size in pages; raises when the maximum would be passed.
int memory_grow(lua_State* L) {
  Memory& memory = check_memory(L, 1);
  absl::StatusOr<uint64_t> previous = memory.grow(check_whole(L, 2, kMaxAddress));
  if (!previous.ok()) raise_status(L, previous.status());
  lua_pushnumber(L, static_cast<lua_Number>(*previous));
  return 1;
}

// memory:read(offset, length) -> string.
int memory_read(lua_State* L) {
  Memory& memory = check_memory(L, 1);
  uint64_t offset = check_whole(L, 2, kMaxAddress);
  uint64_t length = check_whole(L, 3, kMaxAddress);
  absl::StatusOr<std::string> bytes = memory.read(offset, length);
  if (!bytes.ok()) raise_status(L, bytes.status());
  lua_pushlstring(L, bytes->data(), bytes->size());
  return 1;
}

// memory:write(offset, bytes).
int memory_write(lua_State* L) {
  Memory& memory = check_memory(L, 1);
  uint64_t offset = check_whole(L, 2, kMaxAddress);
  size_t length = 0;
  const char* bytes = luaL_checklstring(L, 3, &length);
  absl::Status written = memory.write(offset, std::string_view(bytes, length));
  if (!written.ok()) raise_status(L, written);
  return 0;
}

int memory_tostring(lua_State* L) {
  MemoryObject* object = check_object<MemoryObject>(L, 1, kMemoryType);
  if (!object->memory) {
    lua_pushstring(L, "Memory(released)");
  } else {
    lua_pushstring(L, absl::StrCat("Memory(", object->memory->pages(), " pages)").c_str());
  }
  return 1;
}

}  // namespace

void register_memory(lua_State* L, int module_index) {
  static const luaL_Reg methods[] = {{"size", memory_size},   {"data_size", memory_data_size},
                                     {"grow", memory_grow},   {"read", memory_read},
                                     {"write", memory_write}, {nullptr, nullptr}};
  static const luaL_Reg meta[] = {
      {"__gc", release_object<MemoryObject>}, {"__tostring", memory_tostring}, {nullptr, nullptr}};
  define_class(L, module_index, "Memory", kMemoryType, methods, meta, nullptr, memory_new);
}

}  // namespace varnok::wasmer

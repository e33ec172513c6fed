// The `Memory` class of the `wasmer` Lua module: a linear memory, exported by an instance or
// made for a module to import. Every access is bounds-checked.
#include <optional>
#include <string>

#include "absl/strings/str_cat.h"
#include "objects.h"
#include "script_args.h"

namespace varnok::wasmer::bindings {
namespace {

using lua::Args;
using lua::HostResult;

// Offsets and lengths beyond this cannot address a 32-bit memory anyway; bounding them keeps
// them exact as Lua numbers.
constexpr uint64_t kMaxAddress = uint64_t{1} << 32;

// Memory(store, minimum_pages [, maximum_pages]).
HostResult memory_new(Args& args) {
  // The constructor reads its arguments from slot 1. In the methods below slot 1 holds the memory
  // itself, so their own arguments start at slot 2.
  lua_State* L = args.state();
  lua::Result<StoreObject*> store = object(L, 1, kStoreType, "the store was released");
  if (!store.ok()) return std::move(store).error();
  lua::Result<uint64_t> minimum = whole(L, 2, kMaxAddress);
  if (!minimum.ok()) return std::move(minimum).error();
  std::optional<uint64_t> maximum;
  // An absent or nil maximum leaves the optional empty, so Memory(store, 1) and Memory(store, 1,
  // nil) ask for the same thing. A maximum of 0 counts as given and is passed on as 0.
  if (!lua_isnoneornil(L, 3)) {
    lua::Result<uint64_t> given = whole(L, 3, kMaxAddress);
    if (!given.ok()) return std::move(given).error();
    maximum = given.value();
  }
  absl::StatusOr<std::shared_ptr<Memory>> memory =
      store.value()->store->new_memory(minimum.value(), maximum);
  if (!memory.ok()) return failure(memory.status());
  // The shared pointer moves into the userdata, which then holds its share of the memory until
  // empty_memory resets it.
  lua::push_userdata(L, kMemoryType, MemoryObject{*std::move(memory)});
  return 1;
}

// Size in pages of 64 KiB.
HostResult memory_size(MemoryObject& self, Args& args) {
  lua_pushnumber(args.state(), static_cast<lua_Number>(self.memory->pages()));
  return 1;
}

// Size in bytes, where memory_size counts pages: a memory of 2 pages gives 131072 here and 2
// there.
HostResult memory_data_size(MemoryObject& self, Args& args) {
  lua_pushnumber(args.state(), static_cast<lua_Number>(self.memory->byte_size()));
  return 1;
}

// memory:grow(pages) -> the previous size in pages; raises when the maximum would be passed.
HostResult memory_grow(MemoryObject& self, Args& args) {
  // The argument is the number of pages to add, not the new total. Growing a memory of 2 pages by
  // 3 returns 2, and size then gives 5.
  lua::Result<uint64_t> pages = whole(args.state(), 2, kMaxAddress);
  if (!pages.ok()) return std::move(pages).error();
  absl::StatusOr<uint64_t> previous = self.memory->grow(pages.value());
  if (!previous.ok()) return failure(previous.status());
  lua_pushnumber(args.state(), static_cast<lua_Number>(*previous));
  return 1;
}

// memory:read(offset, length) -> string.
HostResult memory_read(MemoryObject& self, Args& args) {
  lua_State* L = args.state();
  // Offset and length are each capped at 2^32, so their sum is at most 2^33 and cannot wrap in 64
  // bits. Whether the range lies inside the memory is decided by the read call below.
  lua::Result<uint64_t> offset = whole(L, 2, kMaxAddress);
  if (!offset.ok()) return std::move(offset).error();
  lua::Result<uint64_t> length = whole(L, 3, kMaxAddress);
  if (!length.ok()) return std::move(length).error();
  absl::StatusOr<std::string> read = self.memory->read(offset.value(), length.value());
  if (!read.ok()) return failure(read.status());
  // The explicit length keeps zero bytes in the result. Lua copies the data, so the local string
  // may go away on return.
  lua_pushlstring(L, read->data(), read->size());
  return 1;
}

// memory:write(offset, bytes).
HostResult memory_write(MemoryObject& self, Args& args) {
  lua_State* L = args.state();
  lua::Result<uint64_t> offset = whole(L, 2, kMaxAddress);
  if (!offset.ok()) return std::move(offset).error();
  // The view does not own its bytes, so slot 3 has to stay on the stack until the write below has
  // returned.
  lua::Result<std::string_view> written_bytes = bytes(L, 3);
  if (!written_bytes.ok()) return std::move(written_bytes).error();
  absl::Status written = self.memory->write(offset.value(), written_bytes.value());
  if (!written.ok()) return failure(written);
  return 0;
}

// The null check must come first, because pages() cannot be reached through the pointer once
// empty_memory has cleared it.
std::string memory_text(const MemoryObject& object) {
  if (!object.memory) return "Memory(released)";
  return absl::StrCat("Memory(", object.memory->pages(), " pages)");
}

// A memory is open exactly while its pointer is set. The methods above dereference that pointer
// directly and so need this to be true when they run.
bool memory_is_open(const MemoryObject& object) { return object.memory != nullptr; }
// Drops only this object's share: the memory lives on while another shared pointer holds it.
// Resetting an empty pointer does nothing, so a repeated call is harmless.
void empty_memory(lua_State*, MemoryObject& object) { object.memory.reset(); }

constexpr lua::Method<MemoryObject> kMemoryMethods[] = {
    {.name = "size", .call = &memory_size},   {.name = "data_size", .call = &memory_data_size},
    {.name = "grow", .call = &memory_grow},   {.name = "read", .call = &memory_read},
    {.name = "write", .call = &memory_write},
};
constexpr lua::ClassTable kMemoryClass{
    .name = "Memory", .constructor = {"Memory", &memory_new}, .with_new = true};

}  // namespace

// memory_new uses this name before its definition, so it is declared in an included header. The
// definition therefore has to stay outside the unnamed namespace to match that declaration.
constexpr lua::UserdataType<MemoryObject> kMemoryType{.name = "wasmer.Memory",
                                                      .methods = kMemoryMethods,
                                                      .tostring = &memory_text,
                                                      .is_open = &memory_is_open,
                                                      .refuse = &refuse,
                                                      .collect = &empty_memory,
                                                      .lua_refuses_assignment = true};

// Expects the table that receives the class on top of the stack. Once the class is pushed that
// table is at -2, and lua_setfield pops the class, leaving the stack as it was.
void set_memory_class(lua_State* L) {
  lua::push_class(L, kMemoryClass, kMemoryType);
  lua_setfield(L, -2, "Memory");
}

}  // namespace varnok::wasmer::bindings

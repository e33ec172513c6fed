// The Lua class I2C: combined transfers on an I2C adapter.
#include <array>
#include <cmath>
#include <cstdint>
#include <lua.hpp>
#include <span>
#include <string>
#include <string_view>

#include "i2c_bus.h"
#include "lua_args.h"
#include "lua_class.h"
#include "varnok/periphery/periphery.h"

namespace varnok::periphery {
namespace {

constexpr uint16_t kReadFlag = 0x0001;  // I2C_M_RD, fixed by the kernel ABI

extern const lua::ClassSpec kI2cClass;

// I2C(device); argument 1 is the class table.
int construct(lua_State* L) {
  lua_remove(L, 1);
  std::string_view device = lua::check_string(L, 1, "I2C", "device");
  lua::Slot<I2cBus>* slot = lua::push_slot<I2cBus>(L, kI2cClass);
  absl::StatusOr<I2cBus> bus = I2cBus::open(device);
  if (!bus.ok()) return lua::raise(L, std::move(bus).status());
  lua::emplace(slot, std::move(*bus));
  return 1;
}

// Checks message `number` (a table of bytes with an optional `flags` field) at the top of the
// stack and returns its length.
size_t check_message(lua_State* L, int number) {
  if (!lua_istable(L, -1)) {
    return luaL_error(L, "I2C transfer: message %d must be a table of bytes (got %s)", number,
                      luaL_typename(L, -1));
  }
  size_t length = lua_objlen(L, -1);
  if (length > I2cBus::kMaxMessageLength) {
    return luaL_error(L, "I2C transfer: message %d is longer than %d bytes", number,
                      static_cast<int>(I2cBus::kMaxMessageLength));
  }
  lua_getfield(L, -1, "flags");
  if (!lua_isnil(L, -1)) lua::check_integer(L, -1, "I2C transfer", "flags", 0, 0xffff);
  lua_pop(L, 1);
  for (size_t i = 1; i <= length; ++i) {
    lua_rawgeti(L, -1, static_cast<int>(i));
    lua_Number byte = lua_tonumber(L, -1);
    if (lua_type(L, -1) != LUA_TNUMBER || !(byte >= 0 && byte <= 255) || byte != std::floor(byte)) {
      lua::push_description(L, -1);
      return luaL_error(L,
                        "I2C transfer: byte %d of message %d must be an integer from 0 to 255 "
                        "(got %s)",
                        static_cast<int>(i), number, lua_tostring(L, -1));
    }
    lua_pop(L, 1);
  }
  return length;
}

// transfer(address, messages): messages is a list of tables of bytes, each with optional
// `flags`; the bytes of read messages (I2C_M_RD) are replaced by the bytes read.
int i2c_transfer(lua_State* L) {
  I2cBus& bus = lua::check_open<I2cBus>(L, 1, kI2cClass, "I2C transfer");
  auto address =
      static_cast<uint16_t>(lua::check_integer(L, 2, "I2C transfer", "address", 0, 0x3ff));
  if (!lua_istable(L, 3)) {
    return luaL_error(L, "I2C transfer: messages must be a list of tables (got %s)",
                      luaL_typename(L, 3));
  }
  size_t count = lua_objlen(L, 3);
  if (count == 0 || count > I2cBus::kMaxMessages) {
    return luaL_error(L, "I2C transfer: needs 1 to %d messages (got %d)",
                      static_cast<int>(I2cBus::kMaxMessages), static_cast<int>(count));
  }
  // First pass: check everything, so that no error is raised once buffers are filled.
  std::array<size_t, I2cBus::kMaxMessages> lengths{};
  std::array<uint16_t, I2cBus::kMaxMessages> flags{};
  size_t total = 0;
  for (size_t m = 0; m < count; ++m) {
    lua_rawgeti(L, 3, static_cast<int>(m + 1));
    lengths[m] = check_message(L, static_cast<int>(m + 1));
    lua_getfield(L, -1, "flags");
    flags[m] = static_cast<uint16_t>(lua_tonumber(L, -1));
    lua_pop(L, 2);
    total += lengths[m];
  }
  // The buffers live in Lua memory, so they are released however the call ends.
  auto* bytes = static_cast<uint8_t*>(lua_newuserdata(L, total == 0 ? 1 : total));
  std::array<I2cMessage, I2cBus::kMaxMessages> messages{};
  size_t offset = 0;
  for (size_t m = 0; m < count; ++m) {
    lua_rawgeti(L, 3, static_cast<int>(m + 1));
    for (size_t i = 0; i < lengths[m]; ++i) {
      lua_rawgeti(L, -1, static_cast<int>(i + 1));
      bytes[offset + i] = static_cast<uint8_t>(lua_tonumber(L, -1));
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
    messages[m] = I2cMessage{flags[m], std::span<uint8_t>(bytes + offset, lengths[m])};
    offset += lengths[m];
  }

  absl::Status transferred = bus.transfer(address, std::span(messages.data(), count));
  if (!transferred.ok()) return lua::raise(L, std::move(transferred));

  for (size_t m = 0; m < count; ++m) {
    if ((messages[m].flags & kReadFlag) == 0) continue;
    lua_rawgeti(L, 3, static_cast<int>(m + 1));
    for (size_t i = 0; i < messages[m].data.size(); ++i) {
      lua_pushinteger(L, messages[m].data[i]);
      lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    lua_pop(L, 1);
  }
  return 0;
}

int i2c_close(lua_State* L) {
  lua::check_object<I2cBus>(L, 1, kI2cClass, "I2C close").close();
  return 0;
}

int i2c_tostring(lua_State* L) {
  I2cBus& bus = lua::check_object<I2cBus>(L, 1, kI2cClass, "I2C tostring");
  if (!bus.is_open()) {
    lua_pushfstring(L, "I2C (device=\"%s\", closed)", bus.device().c_str());
  } else {
    lua_pushfstring(L, "I2C (device=\"%s\", fd=%d)", bus.device().c_str(), bus.fd());
  }
  return 1;
}

int get_device(lua_State* L) {
  const std::string& device = lua::check_object<I2cBus>(L, 1, kI2cClass, "I2C device").device();
  lua_pushlstring(L, device.data(), device.size());
  return 1;
}

int get_fd(lua_State* L) {
  lua_pushinteger(L, lua::check_object<I2cBus>(L, 1, kI2cClass, "I2C fd").fd());
  return 1;
}

constexpr luaL_Reg kMethods[] = {
    {"transfer", i2c_transfer},
    {"close", i2c_close},
    {nullptr, nullptr},
};

constexpr lua::Property kProperties[] = {
    {"device", get_device, nullptr},
    {"fd", get_fd, nullptr},
    {nullptr, nullptr, nullptr},
};

const lua::ClassSpec kI2cClass = {
    "I2C", "varnok.periphery.I2C", kMethods, kProperties, lua::collect<I2cBus>, i2c_tostring,
};

}  // namespace

int open_i2c(lua_State* L) {
  lua::push_class(L, kI2cClass, construct, 0);
  for (const I2cFlag& flag : kI2cFlags) {
    lua_pushinteger(L, flag.value);
    lua_setfield(L, -2, flag.name);
  }
  return 1;
}

}  // namespace varnok::periphery

// The Lua class I2C: combined transfers on an I2C adapter.
#include <array>
#include <cmath>
#include <cstdint>
#include <lua.hpp>
#include <span>
#include <string>
#include <string_view>

#include "i2c_bus.h"
#include "script_args.h"
#include "text.h"
#include "varnok/lua/userdata.h"
#include "varnok/periphery/periphery.h"

namespace varnok::periphery {
namespace {

namespace args = bindings;
using lua::Args;
using lua::HostResult;

// Tested after a transfer to decide which messages are copied back into the script's tables.
constexpr uint16_t kReadFlag = 0x0001;  // I2C_M_RD, fixed by the kernel ABI

// Checks message `number` (a table of bytes with an optional `flags` field) at the top of the
// stack and returns its length.
lua::Result<size_t> check_message(lua_State* L, int number) {
  if (!lua_istable(L, -1)) {
    return args::bad_argument(L, "I2C transfer", concat("message ", number), "a table of bytes",
                              luaL_typename(L, -1));
  }
  const size_t length = lua_objlen(L, -1);
  if (length > I2cBus::kMaxMessageLength) {
    return args::failure(concat("I2C transfer: message ", number, " is longer than ",
                                I2cBus::kMaxMessageLength, " bytes"));
  }
  lua_getfield(L, -1, "flags");
  if (!lua_isnil(L, -1)) {
    lua::Result<lua_Integer> flags = args::integer(L, -1, "I2C transfer", "flags", 0, 0xffff);
    if (!flags.ok()) return std::move(flags).error();
  }
  lua_pop(L, 1);
  for (size_t i = 1; i <= length; ++i) {
    lua_rawgeti(L, -1, static_cast<int>(i));
    const lua_Number byte = lua_tonumber(L, -1);
    if (lua_type(L, -1) != LUA_TNUMBER || !(byte >= 0 && byte <= 255) || byte != std::floor(byte)) {
      return args::bad_argument(L, "I2C transfer", concat("byte ", i, " of message ", number),
                                "an integer from 0 to 255", args::describe(L, -1));
    }
    lua_pop(L, 1);
  }
  return length;
}

// transfer(address, messages): messages is a list of tables of bytes, each with optional
// `flags`; the bytes of read messages (I2C_M_RD) are replaced by the bytes read.
HostResult i2c_transfer(I2cBus& bus, Args& call) {
  lua_State* L = call.state();
  lua::Result<lua_Integer> address = args::integer(L, 2, "I2C transfer", "address", 0, 0x3ff);
  if (!address.ok()) return std::move(address).error();
  if (!lua_istable(L, 3)) {
    return args::bad_argument(L, "I2C transfer", "messages", "a list of tables",
                              luaL_typename(L, 3));
  }
  const size_t count = lua_objlen(L, 3);
  if (count == 0 || count > I2cBus::kMaxMessages) {
    return args::failure(
        concat("I2C transfer: needs 1 to ", I2cBus::kMaxMessages, " messages (got ", count, ")"));
  }
  // First pass: check everything, so that nothing fails once buffers are filled.
  std::array<size_t, I2cBus::kMaxMessages> lengths{};
  std::array<uint16_t, I2cBus::kMaxMessages> flags{};
  size_t total = 0;
  for (size_t m = 0; m < count; ++m) {
    lua_rawgeti(L, 3, static_cast<int>(m + 1));
    lua::Result<size_t> length = check_message(L, static_cast<int>(m + 1));
    if (!length.ok()) return std::move(length).error();
    lengths[m] = length.value();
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

  absl::Status transferred =
      bus.transfer(static_cast<uint16_t>(address.value()), std::span(messages.data(), count));
  if (!transferred.ok()) return args::failure(transferred);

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

HostResult i2c_close(I2cBus& bus, Args&) {
  bus.close();
  return 0;
}

// The descriptor is shown only while the bus is open: I2C (device="/dev/i2c-1", fd=5), and after
// closing I2C (device="/dev/i2c-1", closed).
std::string i2c_text(const I2cBus& bus) {
  if (!bus.is_open()) return concat("I2C (device=\"", bus.device(), "\", closed)");
  return concat("I2C (device=\"", bus.device(), "\", fd=", bus.fd(), ")");
}

void get_device(lua_State* L, const I2cBus& bus) {
  lua_pushlstring(L, bus.device().data(), bus.device().size());
}

void get_fd(lua_State* L, const I2cBus& bus) { lua_pushinteger(L, bus.fd()); }

bool is_open(const I2cBus& bus) { return bus.is_open(); }

// Only close is marked runs_closed; a transfer needs an open bus.
constexpr lua::Method<I2cBus> kMethods[] = {
    {.name = "transfer", .call = &i2c_transfer},
    {.name = "close", .call = &i2c_close, .runs_closed = true},
};

constexpr lua::Getter<I2cBus> kGetters[] = {
    {.name = "device", .get = &get_device, .runs_closed = true},
    {.name = "fd", .get = &get_fd, .runs_closed = true},
};

// There are no setters: the device is fixed when the object is made.
constexpr lua::UserdataType<I2cBus> kI2cType{.name = "I2C",
                                             .methods = kMethods,
                                             .getters = kGetters,
                                             .tostring = &i2c_text,
                                             .is_open = &is_open,
                                             .refuse = &bindings::refuse};

// I2C(device)
HostResult construct(Args& call) {
  // The view points into argument 1, which stays on the stack while the bus is opened.
  lua::Result<std::string_view> device = args::string(call.state(), 1, "I2C", "device");
  if (!device.ok()) return std::move(device).error();
  absl::StatusOr<I2cBus> bus = I2cBus::open(device.value());
  if (!bus.ok()) return args::failure(bus.status());
  lua::push_userdata(call.state(), kI2cType, std::move(*bus));
  return 1;
}

constexpr lua::ClassTable kI2cClass{.name = "I2C", .constructor = {"I2C", &construct}};

}  // namespace

int open_i2c(lua_State* L) {
  lua::push_class(L, kI2cClass);
  // Each flag becomes a field of the class table, so scripts can name flags instead of writing
  // numbers. With the value on top, the class table is at -2, and lua_setfield pops the value,
  // leaving the class on top to be returned.
  for (const I2cFlag& flag : kI2cFlags) {
    lua_pushinteger(L, flag.value);
    lua_setfield(L, -2, flag.name);
  }
  return 1;
}

}  // namespace varnok::periphery

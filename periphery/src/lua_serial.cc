// The Lua class Serial: serial lines through termios.
#include <lua.hpp>
#include <optional>
#include <string_view>

#include "lua_args.h"
#include "lua_class.h"
#include "serial_port.h"
#include "text.h"
#include "varnok/periphery/periphery.h"

namespace varnok::periphery {
namespace {

using lua::Choice;

constexpr Choice<Parity> kParities[] = {
    {"none", Parity::kNone}, {"odd", Parity::kOdd}, {"even", Parity::kEven}};

extern const lua::ClassSpec kSerialClass;

SerialPort& check_port(lua_State* L, const char* operation) {
  return lua::check_open<SerialPort>(L, 1, kSerialClass, operation);
}

// The settings fields shared by the table constructor and the property setters.
void read_baudrate(lua_State* L, int index, SerialSettings& settings) {
  settings.baudrate =
      static_cast<int>(lua::check_integer(L, index, "Serial", "baudrate", 1, 4000000));
}

// ---- Construction -------------------------------------------------------------------------

// Serial(device, baudrate) or Serial{device=, baudrate=, databits=, parity=, stopbits=,
// xonxoff=, rtscts=}; argument 1 is the class table.
int construct(lua_State* L) {
  lua_remove(L, 1);
  SerialSettings settings;
  std::string_view device;
  if (lua_type(L, 1) == LUA_TTABLE) {
    lua::check_option_keys(
        L, 1, "Serial",
        {"device", "baudrate", "databits", "parity", "stopbits", "xonxoff", "rtscts"});
    // Each field stays on the stack while it is in use (the device string in particular).
    lua_getfield(L, 1, "device");
    device = lua::check_string(L, -1, "Serial", "device");
    lua_getfield(L, 1, "baudrate");
    read_baudrate(L, -1, settings);
    lua_getfield(L, 1, "databits");
    if (!lua_isnil(L, -1)) {
      settings.databits = static_cast<int>(lua::check_integer(L, -1, "Serial", "databits", 5, 8));
    }
    lua_getfield(L, 1, "parity");
    if (!lua_isnil(L, -1))
      settings.parity = lua::check_choice(L, -1, "Serial", "parity", kParities);
    lua_getfield(L, 1, "stopbits");
    if (!lua_isnil(L, -1)) {
      settings.stopbits = static_cast<int>(lua::check_integer(L, -1, "Serial", "stopbits", 1, 2));
    }
    lua_getfield(L, 1, "xonxoff");
    if (!lua_isnil(L, -1)) settings.xonxoff = lua::check_boolean(L, -1, "Serial", "xonxoff");
    lua_getfield(L, 1, "rtscts");
    if (!lua_isnil(L, -1)) settings.rtscts = lua::check_boolean(L, -1, "Serial", "rtscts");
  } else {
    device = lua::check_string(L, 1, "Serial", "device");
    read_baudrate(L, 2, settings);
  }
  if (absl::Status valid = validate(settings); !valid.ok()) {
    return lua::raise(L, absl::InvalidArgumentError(concat("Serial: ", message_of(valid))));
  }
  lua::Slot<SerialPort>* slot = lua::push_slot<SerialPort>(L, kSerialClass);
  absl::StatusOr<SerialPort> port = SerialPort::open(device, settings);
  if (!port.ok()) return lua::raise(L, std::move(port).status());
  lua::emplace(slot, std::move(*port));
  return 1;
}

// ---- Methods ------------------------------------------------------------------------------

// read([length [, timeout_ms]]) -> string
int serial_read(lua_State* L) {
  SerialPort& port = check_port(L, "Serial read");
  std::optional<size_t> length;
  if (!lua_isnoneornil(L, 2)) {
    length = static_cast<size_t>(
        lua::check_integer(L, 2, "Serial read", "length", 0, SerialPort::kMaxReadLength));
  }
  int timeout_ms = lua::check_timeout(L, 3, "Serial read");
  absl::StatusOr<std::string> data = port.read(length, timeout_ms);
  if (!data.ok()) return lua::raise(L, std::move(data).status());
  lua_pushlstring(L, data->data(), data->size());
  return 1;
}

// write(data) -> number of bytes written
int serial_write(lua_State* L) {
  SerialPort& port = check_port(L, "Serial write");
  std::string_view data = lua::check_string(L, 2, "Serial write", "data");
  absl::StatusOr<size_t> written = port.write(data);
  if (!written.ok()) return lua::raise(L, std::move(written).status());
  lua_pushinteger(L, static_cast<lua_Integer>(*written));
  return 1;
}

int serial_flush(lua_State* L) {
  absl::Status flushed = check_port(L, "Serial flush").flush();
  if (!flushed.ok()) return lua::raise(L, std::move(flushed));
  return 0;
}

int serial_input_waiting(lua_State* L) {
  absl::StatusOr<int> count = check_port(L, "Serial input_waiting").input_waiting();
  if (!count.ok()) return lua::raise(L, std::move(count).status());
  lua_pushinteger(L, *count);
  return 1;
}

int serial_output_waiting(lua_State* L) {
  absl::StatusOr<int> count = check_port(L, "Serial output_waiting").output_waiting();
  if (!count.ok()) return lua::raise(L, std::move(count).status());
  lua_pushinteger(L, *count);
  return 1;
}

// poll([timeout_ms]) -> true when a read would not block
int serial_poll(lua_State* L) {
  SerialPort& port = check_port(L, "Serial poll");
  int timeout_ms = lua::check_timeout(L, 2, "Serial poll");
  absl::StatusOr<bool> ready = port.poll(timeout_ms);
  if (!ready.ok()) return lua::raise(L, std::move(ready).status());
  lua_pushboolean(L, *ready);
  return 1;
}

int serial_close(lua_State* L) {
  lua::check_object<SerialPort>(L, 1, kSerialClass, "Serial close").close();
  return 0;
}

int serial_tostring(lua_State* L) {
  SerialPort& port = lua::check_object<SerialPort>(L, 1, kSerialClass, "Serial tostring");
  if (!port.is_open()) {
    lua_pushfstring(L, "Serial (device=\"%s\", closed)", port.device().c_str());
  } else {
    lua_pushfstring(L, "Serial (device=\"%s\", fd=%d)", port.device().c_str(), port.fd());
  }
  return 1;
}

// ---- Properties ---------------------------------------------------------------------------

int get_device(lua_State* L) {
  const std::string& device =
      lua::check_object<SerialPort>(L, 1, kSerialClass, "Serial device").device();
  lua_pushlstring(L, device.data(), device.size());
  return 1;
}

int get_fd(lua_State* L) {
  lua_pushinteger(L, lua::check_object<SerialPort>(L, 1, kSerialClass, "Serial fd").fd());
  return 1;
}

// Getters read the settings back from the line, so they show what the driver accepted.
int get_setting(lua_State* L, const char* operation,
                void (*push)(lua_State*, const SerialSettings&)) {
  absl::StatusOr<SerialSettings> settings = check_port(L, operation).settings();
  if (!settings.ok()) return lua::raise(L, std::move(settings).status());
  push(L, *settings);
  return 1;
}

// Setters change one field of the current settings (the value is argument 2) and apply them.
int set_setting(lua_State* L, const char* operation, void (*change)(lua_State*, SerialSettings&)) {
  SerialPort& port = check_port(L, operation);
  absl::StatusOr<SerialSettings> settings = port.settings();
  if (!settings.ok()) return lua::raise(L, std::move(settings).status());
  change(L, *settings);
  if (absl::Status valid = validate(*settings); !valid.ok()) {
    return lua::raise(L, absl::InvalidArgumentError(concat(operation, ": ", message_of(valid))));
  }
  absl::Status configured = port.configure(*settings);
  if (!configured.ok()) return lua::raise(L, std::move(configured));
  return 0;
}

int get_baudrate(lua_State* L) {
  return get_setting(L, "Serial baudrate",
                     [](lua_State* L, const SerialSettings& s) { lua_pushinteger(L, s.baudrate); });
}
int set_baudrate(lua_State* L) {
  return set_setting(L, "Serial baudrate",
                     [](lua_State* L, SerialSettings& s) { read_baudrate(L, 2, s); });
}

int get_databits(lua_State* L) {
  return get_setting(L, "Serial databits",
                     [](lua_State* L, const SerialSettings& s) { lua_pushinteger(L, s.databits); });
}
int set_databits(lua_State* L) {
  return set_setting(L, "Serial databits", [](lua_State* L, SerialSettings& s) {
    s.databits = static_cast<int>(lua::check_integer(L, 2, "Serial", "databits", 5, 8));
  });
}

int get_parity(lua_State* L) {
  return get_setting(L, "Serial parity", [](lua_State* L, const SerialSettings& s) {
    lua_pushstring(L, lua::choice_name(s.parity, kParities));
  });
}
int set_parity(lua_State* L) {
  return set_setting(L, "Serial parity", [](lua_State* L, SerialSettings& s) {
    s.parity = lua::check_choice(L, 2, "Serial", "parity", kParities);
  });
}

int get_stopbits(lua_State* L) {
  return get_setting(L, "Serial stopbits",
                     [](lua_State* L, const SerialSettings& s) { lua_pushinteger(L, s.stopbits); });
}
int set_stopbits(lua_State* L) {
  return set_setting(L, "Serial stopbits", [](lua_State* L, SerialSettings& s) {
    s.stopbits = static_cast<int>(lua::check_integer(L, 2, "Serial", "stopbits", 1, 2));
  });
}

int get_xonxoff(lua_State* L) {
  return get_setting(L, "Serial xonxoff",
                     [](lua_State* L, const SerialSettings& s) { lua_pushboolean(L, s.xonxoff); });
}
int set_xonxoff(lua_State* L) {
  return set_setting(L, "Serial xonxoff", [](lua_State* L, SerialSettings& s) {
    s.xonxoff = lua::check_boolean(L, 2, "Serial", "xonxoff");
  });
}

int get_rtscts(lua_State* L) {
  return get_setting(L, "Serial rtscts",
                     [](lua_State* L, const SerialSettings& s) { lua_pushboolean(L, s.rtscts); });
}
int set_rtscts(lua_State* L) {
  return set_setting(L, "Serial rtscts", [](lua_State* L, SerialSettings& s) {
    s.rtscts = lua::check_boolean(L, 2, "Serial", "rtscts");
  });
}

constexpr luaL_Reg kMethods[] = {
    {"read", serial_read},
    {"write", serial_write},
    {"flush", serial_flush},
    {"input_waiting", serial_input_waiting},
    {"output_waiting", serial_output_waiting},
    {"poll", serial_poll},
    {"close", serial_close},
    {nullptr, nullptr},
};

constexpr lua::Property kProperties[] = {
    {"device", get_device, nullptr},
    {"fd", get_fd, nullptr},
    {"baudrate", get_baudrate, set_baudrate},
    {"databits", get_databits, set_databits},
    {"parity", get_parity, set_parity},
    {"stopbits", get_stopbits, set_stopbits},
    {"xonxoff", get_xonxoff, set_xonxoff},
    {"rtscts", get_rtscts, set_rtscts},
    {nullptr, nullptr, nullptr},
};

const lua::ClassSpec kSerialClass = {
    "Serial",    "varnok.periphery.Serial", kMethods,
    kProperties, lua::collect<SerialPort>,  serial_tostring,
};

}  // namespace

int open_serial(lua_State* L) {
  lua::push_class(L, kSerialClass, construct, 0);
  return 1;
}

}  // namespace varnok::periphery

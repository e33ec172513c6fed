// The Lua class Serial: serial lines through termios.
#include <lua.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "script_args.h"
#include "serial_port.h"
#include "text.h"
#include "varnok/lua/userdata.h"
#include "varnok/periphery/periphery.h"

namespace varnok::periphery {
namespace {

namespace args = bindings;
using args::Choice;
using lua::Args;
using lua::HostResult;
using lua::Result;
using lua::Status;

// Used both ways: args::choice parses the script's word and args::choice_name turns the value back
// for the parity property, so each value has one name.
constexpr Choice<Parity> kParities[] = {
    {"none", Parity::kNone}, {"odd", Parity::kOdd}, {"even", Parity::kEven}};

// The settings fields shared by the table constructor and the property setters; each reads
// the value at `index` into `settings`.
Status read_baudrate(lua_State* L, int index, SerialSettings& settings) {
  Result<lua_Integer> value = args::integer(L, index, "Serial", "baudrate", 1, 4000000);
  if (!value.ok()) return std::move(value).error();
  settings.baudrate = static_cast<int>(value.value());
  return {};
}
Status read_databits(lua_State* L, int index, SerialSettings& settings) {
  Result<lua_Integer> value = args::integer(L, index, "Serial", "databits", 5, 8);
  if (!value.ok()) return std::move(value).error();
  settings.databits = static_cast<int>(value.value());
  return {};
}
Status read_parity(lua_State* L, int index, SerialSettings& settings) {
  Result<Parity> value = args::choice(L, index, "Serial", "parity", kParities);
  if (!value.ok()) return std::move(value).error();
  settings.parity = value.value();
  return {};
}
Status read_stopbits(lua_State* L, int index, SerialSettings& settings) {
  Result<lua_Integer> value = args::integer(L, index, "Serial", "stopbits", 1, 2);
  if (!value.ok()) return std::move(value).error();
  settings.stopbits = static_cast<int>(value.value());
  return {};
}
Status read_xonxoff(lua_State* L, int index, SerialSettings& settings) {
  Result<bool> value = args::boolean(L, index, "Serial", "xonxoff");
  if (!value.ok()) return std::move(value).error();
  settings.xonxoff = value.value();
  return {};
}
Status read_rtscts(lua_State* L, int index, SerialSettings& settings) {
  Result<bool> value = args::boolean(L, index, "Serial", "rtscts");
  if (!value.ok()) return std::move(value).error();
  settings.rtscts = value.value();
  return {};
}

using SettingReader = Status (*)(lua_State*, int, SerialSettings&);

// Pairs a field name of the table constructor with the reader that the property setter of the same
// name uses. baudrate is not in the list below because it is required, while these may be absent.
struct Option {
  const char* name;
  SettingReader read;
};

// The optional fields of Serial{...}, in the order they are checked.
constexpr Option kOptions[] = {{"databits", &read_databits},
                               {"parity", &read_parity},
                               {"stopbits", &read_stopbits},
                               {"xonxoff", &read_xonxoff},
                               {"rtscts", &read_rtscts}};

// ---- Methods ------------------------------------------------------------------------------

// read([length [, timeout_ms]]) -> string
HostResult serial_read(SerialPort& port, Args& call) {
  lua_State* L = call.state();
  // Empty means that the script gave no length, which is not the same as 0; port.read receives the
  // difference.
  std::optional<size_t> length;
  // An explicit nil counts as absent too, so read(nil, 100) gives a timeout without a length.
  if (!lua_isnoneornil(L, 2)) {
    // The lower bound of 0 lets the cast to size_t keep the value. The upper bound limits how much
    // one call may ask for.
    Result<lua_Integer> given =
        args::integer(L, 2, "Serial read", "length", 0, SerialPort::kMaxReadLength);
    if (!given.ok()) return std::move(given).error();
    length = static_cast<size_t>(given.value());
  }
  // Both arguments are checked before the port is used, so a bad timeout does not cost any
  // received data.
  Result<int> timeout_ms = args::timeout(L, 3, "Serial read");
  if (!timeout_ms.ok()) return std::move(timeout_ms).error();
  absl::StatusOr<std::string> data = port.read(length, timeout_ms.value());
  if (!data.ok()) return args::failure(data.status());
  // Pushed with its length, so zero bytes in binary data survive.
  lua_pushlstring(L, data->data(), data->size());
  return 1;
}

// write(data) -> number of bytes written
HostResult serial_write(SerialPort& port, Args& call) {
  // The view points into the Lua string at argument 2, which stays on the stack until the write is
  // done, so the data is not copied here.
  Result<std::string_view> data = args::string(call.state(), 2, "Serial write", "data");
  if (!data.ok()) return std::move(data).error();
  absl::StatusOr<size_t> written = port.write(data.value());
  if (!written.ok()) return args::failure(written.status());
  // The count comes from port.write rather than from the length of the data, so a script can
  // compare the two.
  lua_pushinteger(call.state(), static_cast<lua_Integer>(*written));
  return 1;
}

HostResult serial_flush(SerialPort& port, Args&) {
  absl::Status flushed = port.flush();
  if (!flushed.ok()) return args::failure(flushed);
  return 0;
}

HostResult serial_input_waiting(SerialPort& port, Args& call) {
  absl::StatusOr<int> count = port.input_waiting();
  if (!count.ok()) return args::failure(count.status());
  lua_pushinteger(call.state(), *count);
  return 1;
}

HostResult serial_output_waiting(SerialPort& port, Args& call) {
  absl::StatusOr<int> count = port.output_waiting();
  if (!count.ok()) return args::failure(count.status());
  lua_pushinteger(call.state(), *count);
  return 1;
}

// poll([timeout_ms]) -> true when a read would not block
HostResult serial_poll(SerialPort& port, Args& call) {
  // Checked first, so that a bad timeout fails without waiting.
  Result<int> timeout_ms = args::timeout(call.state(), 2, "Serial poll");
  if (!timeout_ms.ok()) return std::move(timeout_ms).error();
  absl::StatusOr<bool> ready = port.poll(timeout_ms.value());
  if (!ready.ok()) return args::failure(ready.status());
  lua_pushboolean(call.state(), *ready);
  return 1;
}

// Marked runs_closed, so a repeated close from a script still gets here instead of being turned
// away.
HostResult serial_close(SerialPort& port, Args&) {
  port.close();
  return 0;
}

// An open port gives Serial (device="/dev/ttyS0", fd=4), a closed one Serial (device="/dev/ttyS0",
// closed). The descriptor is left out once it means nothing.
std::string serial_text(const SerialPort& port) {
  if (!port.is_open()) return concat("Serial (device=\"", port.device(), "\", closed)");
  return concat("Serial (device=\"", port.device(), "\", fd=", port.fd(), ")");
}

// ---- Properties ---------------------------------------------------------------------------

void get_device(lua_State* L, const SerialPort& port) {
  lua_pushlstring(L, port.device().data(), port.device().size());
}

// Works on a closed port as well and then pushes whatever fd() returns.
void get_fd(lua_State* L, const SerialPort& port) { lua_pushinteger(L, port.fd()); }

// Getters read the settings back from the line, so they show what the driver accepted.
template <void (*push)(lua_State*, const SerialSettings&)>
HostResult get_setting(SerialPort& port, Args& call) {
  // Asked for on every access, so reading a property can fail, and needs an open port.
  absl::StatusOr<SerialSettings> settings = port.settings();
  if (!settings.ok()) return args::failure(settings.status());
  // `push` has to leave exactly one value on the stack, because the 1 returned below counts it.
  push(call.state(), *settings);
  return 1;
}

// Setters change one field of the current settings (the value is argument 3) and apply them.
template <SettingReader change>
Status set_setting(SerialPort& port, Args& call) {
  const std::string operation = call.function_name();  // "Serial.<field>"
  absl::StatusOr<SerialSettings> settings = port.settings();
  if (!settings.ok()) return args::failure(settings.status());
  Status changed = change(call.state(), 3, *settings);
  if (!changed.ok()) return std::move(changed).error();
  if (absl::Status valid = validate(*settings); !valid.ok()) {
    return args::failure(
        concat("Serial ", operation.substr(operation.find('.') + 1), ": ", message_of(valid)));
  }
  absl::Status configured = port.configure(*settings);
  if (!configured.ok()) return args::failure(configured);
  return {};
}

// This and the five functions after it are the `push` arguments of get_setting: each pushes one
// value and cannot fail.
void push_baudrate(lua_State* L, const SerialSettings& s) { lua_pushinteger(L, s.baudrate); }
void push_databits(lua_State* L, const SerialSettings& s) { lua_pushinteger(L, s.databits); }
// Gives back the same words that the setter accepts, so a parity can be copied from one port to
// another.
void push_parity(lua_State* L, const SerialSettings& s) {
  lua_pushstring(L, args::choice_name(s.parity, kParities));
}
void push_stopbits(lua_State* L, const SerialSettings& s) { lua_pushinteger(L, s.stopbits); }
void push_xonxoff(lua_State* L, const SerialSettings& s) { lua_pushboolean(L, s.xonxoff); }
void push_rtscts(lua_State* L, const SerialSettings& s) { lua_pushboolean(L, s.rtscts); }

bool is_open(const SerialPort& port) { return port.is_open(); }

// Apart from close, no method is marked runs_closed, as each of them works on the open line.
constexpr lua::Method<SerialPort> kMethods[] = {
    {.name = "read", .call = &serial_read},
    {.name = "write", .call = &serial_write},
    {.name = "flush", .call = &serial_flush},
    {.name = "input_waiting", .call = &serial_input_waiting},
    {.name = "output_waiting", .call = &serial_output_waiting},
    {.name = "poll", .call = &serial_poll},
    {.name = "close", .call = &serial_close, .runs_closed = true},
};

// Device and fd are held by the object and stay readable after close. The settings go through
// .read, because fetching them can fail.
constexpr lua::Getter<SerialPort> kGetters[] = {
    {.name = "device", .get = &get_device, .runs_closed = true},
    {.name = "fd", .get = &get_fd, .runs_closed = true},
    {.name = "baudrate", .read = &get_setting<push_baudrate>},
    {.name = "databits", .read = &get_setting<push_databits>},
    {.name = "parity", .read = &get_setting<push_parity>},
    {.name = "stopbits", .read = &get_setting<push_stopbits>},
    {.name = "xonxoff", .read = &get_setting<push_xonxoff>},
    {.name = "rtscts", .read = &get_setting<push_rtscts>},
};

// The readers are the ones the constructor uses, so a property accepts the same range as the
// matching field of Serial{...}. Device and fd have no entry and are read-only.
constexpr lua::Setter<SerialPort> kSetters[] = {
    {.name = "baudrate", .set = &set_setting<read_baudrate>},
    {.name = "databits", .set = &set_setting<read_databits>},
    {.name = "parity", .set = &set_setting<read_parity>},
    {.name = "stopbits", .set = &set_setting<read_stopbits>},
    {.name = "xonxoff", .set = &set_setting<read_xonxoff>},
    {.name = "rtscts", .set = &set_setting<read_rtscts>},
};

constexpr lua::UserdataType<SerialPort> kSerialType{.name = "Serial",
                                                    .methods = kMethods,
                                                    .getters = kGetters,
                                                    .setters = kSetters,
                                                    .tostring = &serial_text,
                                                    .is_open = &is_open,
                                                    .refuse = &bindings::refuse};

// ---- Construction -------------------------------------------------------------------------

// Serial(device, baudrate) or Serial{device=, baudrate=, databits=, parity=, stopbits=,
// xonxoff=, rtscts=}
HostResult construct(Args& call) {
  lua_State* L = call.state();
  SerialSettings settings;
  Result<std::string_view> device = std::string_view();
  if (lua_type(L, 1) == LUA_TTABLE) {
    Status known = args::option_keys(
        L, 1, "Serial",
        {"device", "baudrate", "databits", "parity", "stopbits", "xonxoff", "rtscts"});
    if (!known.ok()) return std::move(known).error();
    // Each field stays on the stack while it is in use (the device string in particular).
    lua_getfield(L, 1, "device");
    device = args::string(L, -1, "Serial", "device");
    if (!device.ok()) return std::move(device).error();
    lua_getfield(L, 1, "baudrate");
    if (Status read = read_baudrate(L, -1, settings); !read.ok()) {
      return std::move(read).error();
    }
    for (const Option& option : kOptions) {
      lua_getfield(L, 1, option.name);
      if (lua_isnil(L, -1)) continue;
      if (Status read = option.read(L, -1, settings); !read.ok()) {
        return std::move(read).error();
      }
    }
  } else {
    device = args::string(L, 1, "Serial", "device");
    if (!device.ok()) return std::move(device).error();
    if (Status read = read_baudrate(L, 2, settings); !read.ok()) {
      return std::move(read).error();
    }
  }
  if (absl::Status valid = validate(settings); !valid.ok()) {
    return args::failure(concat("Serial: ", message_of(valid)));
  }
  absl::StatusOr<SerialPort> port = SerialPort::open(device.value(), settings);
  if (!port.ok()) return args::failure(port.status());
  lua::push_userdata(L, kSerialType, std::move(*port));
  return 1;
}

constexpr lua::ClassTable kSerialClass{.name = "Serial", .constructor = {"Serial", &construct}};

}  // namespace

// Returns 1 for the class table left on the stack, as a lua_CFunction does for its results.
int open_serial(lua_State* L) {
  lua::push_class(L, kSerialClass);
  return 1;
}

}  // namespace varnok::periphery

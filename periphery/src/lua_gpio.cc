// The Lua class GPIO: one line of a GPIO character device.
#include <cstdint>
#include <lua.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "gpio_line.h"
#include "lua_args.h"
#include "lua_class.h"
#include "text.h"
#include "varnok/periphery/periphery.h"

namespace varnok::periphery {
namespace {

using lua::Choice;

// "out" starts the line low; "low" and "high" name the initial value. Values are logical: with
// `inverted`, "high" drives the pin low.
constexpr Choice<GpioDirection> kDirections[] = {{"in", GpioDirection::kIn},
                                                 {"out", GpioDirection::kOutLow},
                                                 {"low", GpioDirection::kOutLow},
                                                 {"high", GpioDirection::kOutHigh}};
constexpr Choice<GpioEdge> kEdges[] = {{"none", GpioEdge::kNone},
                                       {"rising", GpioEdge::kRising},
                                       {"falling", GpioEdge::kFalling},
                                       {"both", GpioEdge::kBoth}};
constexpr Choice<GpioBias> kBiases[] = {{"default", GpioBias::kDefault},
                                        {"pull_up", GpioBias::kPullUp},
                                        {"pull_down", GpioBias::kPullDown},
                                        {"disable", GpioBias::kDisable}};
constexpr Choice<GpioDrive> kDrives[] = {{"default", GpioDrive::kDefault},
                                         {"open_drain", GpioDrive::kOpenDrain},
                                         {"open_source", GpioDrive::kOpenSource}};
constexpr const char* kDefaultLabel = "varnok";
constexpr size_t kMaxLineNameLength = 31;

extern const lua::ClassSpec kGpioClass;

GpioLine& check_line(lua_State* L, const char* operation) {
  return lua::check_open<GpioLine>(L, 1, kGpioClass, operation);
}

// A line is an offset on the chip or a line name.
std::variant<uint32_t, std::string_view> check_line_arg(lua_State* L, int index) {
  if (lua_type(L, index) == LUA_TSTRING) {
    size_t size = 0;
    const char* name = lua_tolstring(L, index, &size);
    if (size == 0 || size > kMaxLineNameLength) {
      luaL_error(L, "GPIO: a line name must have 1 to %d bytes",
                 static_cast<int>(kMaxLineNameLength));
    }
    return std::string_view(name, size);
  }
  return static_cast<uint32_t>(lua::check_integer(L, index, "GPIO", "line", 0, UINT32_MAX));
}

// GPIO(path, line, direction) or GPIO{path=, line=, direction=, edge=, bias=, drive=,
// inverted= (or active_low=), label=}; argument 1 is the class table.
int construct(lua_State* L) {
  lua_remove(L, 1);
  GpioLineConfig config;
  std::string_view path;
  std::variant<uint32_t, std::string_view> line;
  std::string_view label = kDefaultLabel;
  if (lua_type(L, 1) == LUA_TTABLE) {
    lua::check_option_keys(
        L, 1, "GPIO",
        {"path", "line", "direction", "edge", "bias", "drive", "inverted", "active_low", "label"});
    // Fields stay on the stack while the strings taken from them are in use.
    lua_getfield(L, 1, "path");
    path = lua::check_string(L, -1, "GPIO", "path");
    lua_getfield(L, 1, "line");
    line = check_line_arg(L, -1);
    lua_getfield(L, 1, "direction");
    config.direction = lua::check_choice(L, -1, "GPIO", "direction", kDirections);
    lua_getfield(L, 1, "edge");
    if (!lua_isnil(L, -1)) config.edge = lua::check_choice(L, -1, "GPIO", "edge", kEdges);
    lua_getfield(L, 1, "bias");
    if (!lua_isnil(L, -1)) config.bias = lua::check_choice(L, -1, "GPIO", "bias", kBiases);
    lua_getfield(L, 1, "drive");
    if (!lua_isnil(L, -1)) config.drive = lua::check_choice(L, -1, "GPIO", "drive", kDrives);
    lua_getfield(L, 1, "inverted");
    lua_getfield(L, 1, "active_low");
    if (!lua_isnil(L, -2) && !lua_isnil(L, -1)) {
      return luaL_error(L, "GPIO: give either inverted or active_low, not both");
    }
    if (!lua_isnil(L, -2)) config.inverted = lua::check_boolean(L, -2, "GPIO", "inverted");
    if (!lua_isnil(L, -1)) config.inverted = lua::check_boolean(L, -1, "GPIO", "active_low");
    lua_getfield(L, 1, "label");
    if (!lua_isnil(L, -1)) label = lua::check_string(L, -1, "GPIO", "label");
  } else {
    path = lua::check_string(L, 1, "GPIO", "path");
    line = check_line_arg(L, 2);
    config.direction = lua::check_choice(L, 3, "GPIO", "direction", kDirections);
  }
  if (absl::Status valid = validate(config); !valid.ok()) {
    return lua::raise(L, absl::InvalidArgumentError(concat("GPIO: ", message_of(valid))));
  }
  if (label.size() > GpioLine::kMaxLabelLength || label.find('\0') != std::string_view::npos) {
    return luaL_error(L, "GPIO: label must have at most %d bytes and no zero byte",
                      static_cast<int>(GpioLine::kMaxLabelLength));
  }
  lua::Slot<GpioLine>* slot = lua::push_slot<GpioLine>(L, kGpioClass);
  absl::StatusOr<GpioLine> gpio = GpioLine::open(path, line, config, label);
  if (!gpio.ok()) return lua::raise(L, std::move(gpio).status());
  lua::emplace(slot, std::move(*gpio));
  return 1;
}

// ---- Methods ------------------------------------------------------------------------------

// read() -> boolean (logical value)
int gpio_read(lua_State* L) {
  absl::StatusOr<bool> value = check_line(L, "GPIO read").read();
  if (!value.ok()) return lua::raise(L, std::move(value).status());
  lua_pushboolean(L, *value);
  return 1;
}

// write(boolean)
int gpio_write(lua_State* L) {
  GpioLine& gpio = check_line(L, "GPIO write");
  bool value = lua::check_boolean(L, 2, "GPIO write", "value");
  absl::Status written = gpio.write(value);
  if (!written.ok()) return lua::raise(L, std::move(written));
  return 0;
}

// poll([timeout_ms]) -> true when an edge event is waiting
int gpio_poll(lua_State* L) {
  GpioLine& gpio = check_line(L, "GPIO poll");
  int timeout_ms = lua::check_timeout(L, 2, "GPIO poll");
  absl::StatusOr<bool> ready = gpio.poll(timeout_ms);
  if (!ready.ok()) return lua::raise(L, std::move(ready).status());
  lua_pushboolean(L, *ready);
  return 1;
}

// read_event() -> {edge = "rising" | "falling", timestamp = nanoseconds (CLOCK_MONOTONIC)}
int gpio_read_event(lua_State* L) {
  absl::StatusOr<GpioEvent> event = check_line(L, "GPIO read_event").read_event();
  if (!event.ok()) return lua::raise(L, std::move(event).status());
  lua_createtable(L, 0, 2);
  lua_pushstring(L, lua::choice_name(event->edge, kEdges));
  lua_setfield(L, -2, "edge");
  lua_pushnumber(L, static_cast<lua_Number>(event->timestamp_ns));
  lua_setfield(L, -2, "timestamp");
  return 1;
}

int gpio_close(lua_State* L) {
  lua::check_object<GpioLine>(L, 1, kGpioClass, "GPIO close").close();
  return 0;
}

int gpio_tostring(lua_State* L) {
  GpioLine& gpio = lua::check_object<GpioLine>(L, 1, kGpioClass, "GPIO tostring");
  lua_pushfstring(L, "GPIO (path=\"%s\", line=%d, name=\"%s\"%s)", gpio.path().c_str(),
                  static_cast<int>(gpio.line()), gpio.name().c_str(),
                  gpio.is_open() ? "" : ", closed");
  return 1;
}

// ---- Properties ---------------------------------------------------------------------------

const GpioLine& object(lua_State* L, const char* operation) {
  return lua::check_object<GpioLine>(L, 1, kGpioClass, operation);
}

void push_text(lua_State* L, const std::string& text) {
  lua_pushlstring(L, text.data(), text.size());
}

int get_path(lua_State* L) {
  push_text(L, object(L, "GPIO path").path());
  return 1;
}
int get_line(lua_State* L) {
  lua_pushinteger(L, static_cast<lua_Integer>(object(L, "GPIO line").line()));
  return 1;
}
int get_name(lua_State* L) {
  push_text(L, object(L, "GPIO name").name());
  return 1;
}
int get_label(lua_State* L) {
  push_text(L, object(L, "GPIO label").label());
  return 1;
}
int get_chip_name(lua_State* L) {
  push_text(L, object(L, "GPIO chip_name").chip_name());
  return 1;
}
int get_chip_label(lua_State* L) {
  push_text(L, object(L, "GPIO chip_label").chip_label());
  return 1;
}
int get_fd(lua_State* L) {
  lua_pushinteger(L, object(L, "GPIO fd").fd());
  return 1;
}

int get_direction(lua_State* L) {
  bool input = object(L, "GPIO direction").config().direction == GpioDirection::kIn;
  lua_pushstring(L, input ? "in" : "out");
  return 1;
}
int get_edge(lua_State* L) {
  lua_pushstring(L, lua::choice_name(object(L, "GPIO edge").config().edge, kEdges));
  return 1;
}
int get_bias(lua_State* L) {
  lua_pushstring(L, lua::choice_name(object(L, "GPIO bias").config().bias, kBiases));
  return 1;
}
int get_drive(lua_State* L) {
  lua_pushstring(L, lua::choice_name(object(L, "GPIO drive").config().drive, kDrives));
  return 1;
}
int get_inverted(lua_State* L) {
  lua_pushboolean(L, object(L, "GPIO inverted").config().inverted);
  return 1;
}

// Setters change one field of the line's configuration (the value is argument 2) and apply it.
int reconfigure(lua_State* L, const char* operation, void (*change)(lua_State*, GpioLineConfig&)) {
  GpioLine& gpio = check_line(L, operation);
  GpioLineConfig config = gpio.config();
  change(L, config);
  if (absl::Status valid = validate(config); !valid.ok()) {
    return lua::raise(L, absl::InvalidArgumentError(concat(operation, ": ", message_of(valid))));
  }
  absl::Status applied = gpio.reconfigure(config);
  if (!applied.ok()) return lua::raise(L, std::move(applied));
  return 0;
}

int set_direction(lua_State* L) {
  return reconfigure(L, "GPIO direction", [](lua_State* L, GpioLineConfig& c) {
    c.direction = lua::check_choice(L, 2, "GPIO", "direction", kDirections);
  });
}
int set_edge(lua_State* L) {
  return reconfigure(L, "GPIO edge", [](lua_State* L, GpioLineConfig& c) {
    c.edge = lua::check_choice(L, 2, "GPIO", "edge", kEdges);
  });
}
int set_bias(lua_State* L) {
  return reconfigure(L, "GPIO bias", [](lua_State* L, GpioLineConfig& c) {
    c.bias = lua::check_choice(L, 2, "GPIO", "bias", kBiases);
  });
}
int set_drive(lua_State* L) {
  return reconfigure(L, "GPIO drive", [](lua_State* L, GpioLineConfig& c) {
    c.drive = lua::check_choice(L, 2, "GPIO", "drive", kDrives);
  });
}
int set_inverted(lua_State* L) {
  return reconfigure(L, "GPIO inverted", [](lua_State* L, GpioLineConfig& c) {
    c.inverted = lua::check_boolean(L, 2, "GPIO", "inverted");
  });
}

constexpr luaL_Reg kMethods[] = {
    {"read", gpio_read},   {"write", gpio_write},
    {"poll", gpio_poll},   {"read_event", gpio_read_event},
    {"close", gpio_close}, {nullptr, nullptr},
};

constexpr lua::Property kProperties[] = {
    {"path", get_path, nullptr},
    {"line", get_line, nullptr},
    {"name", get_name, nullptr},
    {"label", get_label, nullptr},
    {"chip_name", get_chip_name, nullptr},
    {"chip_label", get_chip_label, nullptr},
    {"fd", get_fd, nullptr},
    {"direction", get_direction, set_direction},
    {"edge", get_edge, set_edge},
    {"bias", get_bias, set_bias},
    {"drive", get_drive, set_drive},
    {"inverted", get_inverted, set_inverted},
    {nullptr, nullptr, nullptr},
};

const lua::ClassSpec kGpioClass = {
    "GPIO", "varnok.periphery.GPIO", kMethods, kProperties, lua::collect<GpioLine>, gpio_tostring,
};

}  // namespace

int open_gpio(lua_State* L) {
  lua::push_class(L, kGpioClass, construct, 0);
  return 1;
}

}  // namespace varnok::periphery

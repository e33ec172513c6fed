// The Lua class LED: LEDs of the sysfs LED class.
#include <cstdint>
#include <lua.hpp>
#include <string>
#include <string_view>

#include "led.h"
#include "script_args.h"
#include "text.h"
#include "varnok/lua/userdata.h"
#include "varnok/periphery/periphery.h"

namespace varnok::periphery {
namespace {

namespace args = bindings;
using lua::Args;
using lua::HostResult;

// Sets the brightness from the value at `index`: true means max_brightness, false means 0.
lua::Status write_brightness(Led& led, lua_State* L, int index, std::string_view operation) {
  uint32_t value = 0;
  if (lua_type(L, index) == LUA_TBOOLEAN) {
    if (lua_toboolean(L, index)) {
      absl::StatusOr<uint32_t> max = led.max_brightness();
      if (!max.ok()) return args::failure(max.status());
      value = *max;
    }
  } else if (lua_type(L, index) == LUA_TNUMBER) {
    lua::Result<lua_Integer> given =
        args::integer(L, index, operation, "brightness", 0, UINT32_MAX);
    if (!given.ok()) return std::move(given).error();
    value = static_cast<uint32_t>(given.value());
    absl::StatusOr<uint32_t> max = led.max_brightness();
    if (!max.ok()) return args::failure(max.status());
    if (value > *max) {
      return args::failure(
          concat(operation, ": brightness ", value, " is above max_brightness ", *max));
    }
  } else {
    return args::bad_argument(L, operation, "value", "a boolean or a brightness",
                              luaL_typename(L, index));
  }
  absl::Status written = led.set_brightness(value);
  if (!written.ok()) return args::failure(written);
  return {};
}

// read() -> true when lit
HostResult led_read(Led& led, Args& call) {
  absl::StatusOr<uint32_t> brightness = led.brightness();
  if (!brightness.ok()) return args::failure(brightness.status());
  // Any level above 0 counts as lit, so a dimmed LED reads as true. The level itself is the
  // brightness property.
  lua_pushboolean(call.state(), *brightness > 0);
  return 1;
}

// write(on | brightness)
HostResult led_write(Led& led, Args& call) {
  lua::Status written = write_brightness(led, call.state(), 2, "LED write");
  if (!written.ok()) return std::move(written).error();
  return 0;
}

HostResult led_close(Led& led, Args&) {
  led.close();
  return 0;
}

// The closing quote belongs to the chosen ending: an open LED gives LED (name="led0"), a closed
// one LED (name="led0", closed).
std::string led_text(const Led& led) {
  return concat("LED (name=\"", led.name(), led.is_open() ? "\")" : "\", closed)");
}

void get_name(lua_State* L, const Led& led) {
  lua_pushlstring(L, led.name().data(), led.name().size());
}

void get_fd(lua_State* L, const Led& led) { lua_pushinteger(L, led.fd()); }

// Unlike get_name and get_fd this can fail, so it is registered under .read, whose functions
// return a HostResult and take a non-const LED.
HostResult get_brightness(Led& led, Args& call) {
  absl::StatusOr<uint32_t> brightness = led.brightness();
  if (!brightness.ok()) return args::failure(brightness.status());
  lua_pushinteger(call.state(), static_cast<lua_Integer>(*brightness));
  return 1;
}

lua::Status set_brightness(Led& led, Args& call) {
  lua_State* L = call.state();
  if (lua_type(L, 3) != LUA_TNUMBER) {
    return args::bad_argument(L, "LED brightness", "value", "a number", luaL_typename(L, 3));
  }
  return write_brightness(led, L, 3, "LED brightness");
}

HostResult get_max_brightness(Led& led, Args& call) {
  absl::StatusOr<uint32_t> max = led.max_brightness();
  if (!max.ok()) return args::failure(max.status());
  lua_pushinteger(call.state(), static_cast<lua_Integer>(*max));
  return 1;
}

HostResult get_trigger(Led& led, Args& call) {
  absl::StatusOr<std::string> trigger = led.trigger();
  if (!trigger.ok()) return args::failure(trigger.status());
  lua_pushlstring(call.state(), trigger->data(), trigger->size());
  return 1;
}

lua::Status set_trigger(Led& led, Args& call) {
  lua::Result<std::string_view> trigger = args::string(call.state(), 3, "LED trigger", "trigger");
  if (!trigger.ok()) return std::move(trigger).error();
  absl::Status written = led.set_trigger(trigger.value());
  if (!written.ok()) return args::failure(written);
  return {};
}

HostResult get_triggers(Led& led, Args& call) {
  lua_State* L = call.state();
  absl::StatusOr<std::vector<std::string>> triggers = led.triggers();
  if (!triggers.ok()) return args::failure(triggers.status());
  // Presized for the list. With no triggers the script gets an empty table, never nil, so it can
  // loop without a test.
  lua_createtable(L, static_cast<int>(triggers->size()), 0);
  for (size_t i = 0; i < triggers->size(); ++i) {
    lua_pushlstring(L, (*triggers)[i].data(), (*triggers)[i].size());
    // Shifts to Lua's numbering: triggers[0] becomes entry 1. lua_rawseti pops the string, so the
    // table is back on top for the next round and for the return.
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
  return 1;
}

bool is_open(const Led& led) { return led.is_open(); }

constexpr lua::Method<Led> kMethods[] = {
    {.name = "read", .call = &led_read},
    {.name = "write", .call = &led_write},
    {.name = "close", .call = &led_close, .runs_closed = true},
};

// Name and fd can be read after close. The other four ask the LED itself, are able to fail, and
// are not marked runs_closed.
constexpr lua::Getter<Led> kGetters[] = {
    {.name = "name", .get = &get_name, .runs_closed = true},
    {.name = "fd", .get = &get_fd, .runs_closed = true},
    {.name = "brightness", .read = &get_brightness},
    {.name = "max_brightness", .read = &get_max_brightness},
    {.name = "trigger", .read = &get_trigger},
    {.name = "triggers", .read = &get_triggers},
};

// max_brightness and triggers have no entry here and are read-only.
constexpr lua::Setter<Led> kSetters[] = {
    {.name = "brightness", .set = &set_brightness},
    {.name = "trigger", .set = &set_trigger},
};

constexpr lua::UserdataType<Led> kLedType{.name = "LED",
                                          .methods = kMethods,
                                          .getters = kGetters,
                                          .setters = kSetters,
                                          .tostring = &led_text,
                                          .is_open = &is_open,
                                          .refuse = &bindings::refuse};

// LED(name); upvalue 1 is the sysfs root.
HostResult construct(Args& call) {
  lua_State* L = call.state();
  lua::Result<std::string_view> name = args::string(L, 1, "LED", "name");
  if (!name.ok()) return std::move(name).error();
  size_t root_size = 0;
  // The root was stored as a string upvalue by push_led_class. The running closure keeps that
  // string alive, so the view made from it below is valid for the whole call.
  const char* root = lua_tolstring(L, Args::upvalue(1), &root_size);
  absl::StatusOr<Led> led = Led::open(std::string_view(root, root_size), name.value());
  if (!led.ok()) return args::failure(led.status());
  // The opened LED is moved into the userdata, so its lifetime then follows the Lua object.
  lua::push_userdata(L, kLedType, std::move(*led));
  return 1;
}

constexpr lua::ClassTable kLedClass{.name = "LED", .constructor = {"LED", &construct}};

}  // namespace

int push_led_class(lua_State* L, std::string_view sysfs_root) {
  // Lua makes its own copy, so sysfs_root need not outlive this call. It must be pushed before
  // push_class, which is told to take one upvalue for the constructor.
  lua_pushlstring(L, sysfs_root.data(), sysfs_root.size());
  lua::push_class(L, kLedClass, 1);
  return 1;
}

// Uses the standard root; push_led_class itself works with any directory, and the choice is fixed
// per class table.
int open_led(lua_State* L) { return push_led_class(L, kLedSysfsRoot); }

}  // namespace varnok::periphery

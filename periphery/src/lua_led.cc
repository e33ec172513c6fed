// The Lua class LED: LEDs of the sysfs LED class.
#include <cstdint>
#include <lua.hpp>
#include <string>
#include <string_view>

#include "led.h"
#include "lua_args.h"
#include "lua_class.h"
#include "text.h"
#include "varnok/periphery/periphery.h"

namespace varnok::periphery {
namespace {

extern const lua::ClassSpec kLedClass;

Led& check_led(lua_State* L, const char* operation) {
  return lua::check_open<Led>(L, 1, kLedClass, operation);
}

// Sets the brightness from the value at `index`: true means max_brightness, false means 0.
int write_brightness(lua_State* L, int index, const char* operation) {
  Led& led = check_led(L, operation);
  uint32_t value = 0;
  if (lua_type(L, index) == LUA_TBOOLEAN) {
    if (lua_toboolean(L, index)) {
      absl::StatusOr<uint32_t> max = led.max_brightness();
      if (!max.ok()) return lua::raise(L, std::move(max).status());
      value = *max;
    }
  } else if (lua_type(L, index) == LUA_TNUMBER) {
    value =
        static_cast<uint32_t>(lua::check_integer(L, index, operation, "brightness", 0, UINT32_MAX));
    absl::StatusOr<uint32_t> max = led.max_brightness();
    if (!max.ok()) return lua::raise(L, std::move(max).status());
    if (value > *max) {
      return lua::raise(L, absl::OutOfRangeError(concat(operation, ": brightness ", value,
                                                        " is above max_brightness ", *max)));
    }
  } else {
    return luaL_error(L, "%s: value must be a boolean or a brightness (got %s)", operation,
                      luaL_typename(L, index));
  }
  absl::Status written = led.set_brightness(value);
  if (!written.ok()) return lua::raise(L, std::move(written));
  return 0;
}

// LED(name); argument 1 is the class table, upvalue 1 the sysfs root.
int construct(lua_State* L) {
  lua_remove(L, 1);
  std::string_view name = lua::check_string(L, 1, "LED", "name");
  size_t root_size = 0;
  const char* root = lua_tolstring(L, lua_upvalueindex(1), &root_size);
  lua::Slot<Led>* slot = lua::push_slot<Led>(L, kLedClass);
  absl::StatusOr<Led> led = Led::open(std::string_view(root, root_size), name);
  if (!led.ok()) return lua::raise(L, std::move(led).status());
  lua::emplace(slot, std::move(*led));
  return 1;
}

// read() -> true when lit
int led_read(lua_State* L) {
  absl::StatusOr<uint32_t> brightness = check_led(L, "LED read").brightness();
  if (!brightness.ok()) return lua::raise(L, std::move(brightness).status());
  lua_pushboolean(L, *brightness > 0);
  return 1;
}

// write(on | brightness)
int led_write(lua_State* L) { return write_brightness(L, 2, "LED write"); }

int led_close(lua_State* L) {
  lua::check_object<Led>(L, 1, kLedClass, "LED close").close();
  return 0;
}

int led_tostring(lua_State* L) {
  Led& led = lua::check_object<Led>(L, 1, kLedClass, "LED tostring");
  lua_pushfstring(L, led.is_open() ? "LED (name=\"%s\")" : "LED (name=\"%s\", closed)",
                  led.name().c_str());
  return 1;
}

int get_name(lua_State* L) {
  const std::string& name = lua::check_object<Led>(L, 1, kLedClass, "LED name").name();
  lua_pushlstring(L, name.data(), name.size());
  return 1;
}

int get_fd(lua_State* L) {
  lua_pushinteger(L, lua::check_object<Led>(L, 1, kLedClass, "LED fd").fd());
  return 1;
}

int get_brightness(lua_State* L) {
  absl::StatusOr<uint32_t> brightness = check_led(L, "LED brightness").brightness();
  if (!brightness.ok()) return lua::raise(L, std::move(brightness).status());
  lua_pushinteger(L, static_cast<lua_Integer>(*brightness));
  return 1;
}

int set_brightness(lua_State* L) {
  if (lua_type(L, 2) != LUA_TNUMBER) {
    return luaL_error(L, "LED brightness: value must be a number (got %s)", luaL_typename(L, 2));
  }
  return write_brightness(L, 2, "LED brightness");
}

int get_max_brightness(lua_State* L) {
  absl::StatusOr<uint32_t> max = check_led(L, "LED max_brightness").max_brightness();
  if (!max.ok()) return lua::raise(L, std::move(max).status());
  lua_pushinteger(L, static_cast<lua_Integer>(*max));
  return 1;
}

int get_trigger(lua_State* L) {
  absl::StatusOr<std::string> trigger = check_led(L, "LED trigger").trigger();
  if (!trigger.ok()) return lua::raise(L, std::move(trigger).status());
  lua_pushlstring(L, trigger->data(), trigger->size());
  return 1;
}

int set_trigger(lua_State* L) {
  Led& led = check_led(L, "LED trigger");
  std::string_view trigger = lua::check_string(L, 2, "LED trigger", "trigger");
  absl::Status written = led.set_trigger(trigger);
  if (!written.ok()) return lua::raise(L, std::move(written));
  return 0;
}

int get_triggers(lua_State* L) {
  absl::StatusOr<std::vector<std::string>> triggers = check_led(L, "LED triggers").triggers();
  if (!triggers.ok()) return lua::raise(L, std::move(triggers).status());
  lua_createtable(L, static_cast<int>(triggers->size()), 0);
  for (size_t i = 0; i < triggers->size(); ++i) {
    lua_pushlstring(L, (*triggers)[i].data(), (*triggers)[i].size());
    lua_rawseti(L, -2, static_cast<int>(i + 1));
  }
  return 1;
}

constexpr luaL_Reg kMethods[] = {
    {"read", led_read},
    {"write", led_write},
    {"close", led_close},
    {nullptr, nullptr},
};

constexpr lua::Property kProperties[] = {
    {"name", get_name, nullptr},
    {"fd", get_fd, nullptr},
    {"brightness", get_brightness, set_brightness},
    {"max_brightness", get_max_brightness, nullptr},
    {"trigger", get_trigger, set_trigger},
    {"triggers", get_triggers, nullptr},
    {nullptr, nullptr, nullptr},
};

const lua::ClassSpec kLedClass = {
    "LED", "varnok.periphery.LED", kMethods, kProperties, lua::collect<Led>, led_tostring,
};

}  // namespace

int push_led_class(lua_State* L, std::string_view sysfs_root) {
  lua_pushlstring(L, sysfs_root.data(), sysfs_root.size());
  lua::push_class(L, kLedClass, construct, 1);
  return 1;
}

int open_led(lua_State* L) { return push_led_class(L, kLedSysfsRoot); }

}  // namespace varnok::periphery

// Lua classes for Linux peripheral I/O: GPIO lines, I2C buses, LEDs and serial lines.
//
// Each opener pushes a new class table and returns 1, so it can serve as a lua_CFunction or a
// package.preload loader. Calling a class table makes an object; failures raise Lua errors.
#pragma once

#include <string_view>

struct lua_State;

namespace varnok::periphery {

// Where LED objects are found unless the class is made with push_led_class.
inline constexpr std::string_view kLedSysfsRoot = "/sys/class/leds";

// GPIO(path, line, direction) or GPIO{path=, line=, direction=, edge=, bias=, drive=,
// inverted=, label=}: one line of a GPIO character device (/dev/gpiochipN).
int open_gpio(lua_State* L);
// I2C(device): an I2C adapter (/dev/i2c-N); the class table holds the I2C_M_* flags.
int open_i2c(lua_State* L);
// LED(name): the LED /sys/class/leds/<name>.
int open_led(lua_State* L);
// Serial(device, baudrate) or Serial{device=, baudrate=, databits=, parity=, stopbits=,
// xonxoff=, rtscts=}: a serial line through termios.
int open_serial(lua_State* L);

// Pushes an LED class whose objects live under `sysfs_root` instead of kLedSysfsRoot (a
// directory laid out like the sysfs LED class, e.g. in tests). Returns 1.
int push_led_class(lua_State* L, std::string_view sysfs_root);

}  // namespace varnok::periphery

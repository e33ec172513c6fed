// The Lua class GPIO: one line of a GPIO character device.
#include <cstdint>
#include <lua.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "gpio_line.h"
#include "script_args.h"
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

// "out" starts the line low; "low" and "high" name the initial value. Values are logical: with
// `inverted`, "high" drives the pin low.
constexpr Choice<GpioDirection> kDirections[] = {{"in", GpioDirection::kIn},
                                                 {"out", GpioDirection::kOutLow},
                                                 {"low", GpioDirection::kOutLow},
                                                 {"high", GpioDirection::kOutHigh}};
// The table is read in both directions: args::choice turns a script's word into a GpioEdge, and
// args::choice_name turns the value back for the edge property and for read_event. Each value
// therefore has exactly one name here, unlike kDirections, where kOutLow has two.
constexpr Choice<GpioEdge> kEdges[] = {{"none", GpioEdge::kNone},
                                       {"rising", GpioEdge::kRising},
                                       {"falling", GpioEdge::kFalling},
                                       {"both", GpioEdge::kBoth}};
// Shared by the constructor, the setter and the getter, so a bias read from one line can be given
// unchanged to another.
constexpr Choice<GpioBias> kBiases[] = {{"default", GpioBias::kDefault},
                                        {"pull_up", GpioBias::kPullUp},
                                        {"pull_down", GpioBias::kPullDown},
                                        {"disable", GpioBias::kDisable}};
constexpr Choice<GpioDrive> kDrives[] = {{"default", GpioDrive::kDefault},
                                         {"open_drain", GpioDrive::kOpenDrain},
                                         {"open_source", GpioDrive::kOpenSource}};
constexpr const char* kDefaultLabel = "varnok";
// Counted in bytes without a terminator, so a name of 31 bytes passes and one of 32 is refused
// before the chip is opened.
constexpr size_t kMaxLineNameLength = 31;

using LineArg = std::variant<uint32_t, std::string_view>;

// A line is an offset on the chip or a line name.
Result<LineArg> line_arg(lua_State* L, int index) {
  // The test is on the exact type because lua_isstring also accepts numbers. The string "17" is
  // thus looked up as a line name, while the number 17 is an offset.
  if (lua_type(L, index) == LUA_TSTRING) {
    size_t size = 0;
    const char* name = lua_tolstring(L, index, &size);
    if (size == 0 || size > kMaxLineNameLength) {
      return args::failure(
          concat("GPIO: a line name must have 1 to ", kMaxLineNameLength, " bytes"));
    }
    // The view points into the Lua string and copies nothing. It is valid only while that string
    // stays reachable, which both callers ensure by leaving it on the stack.
    return LineArg(std::string_view(name, size));
  }
  // The bounds are those of uint32_t, so that the cast below keeps the value. Anything that is not
  // a string ends up here, nil included.
  Result<lua_Integer> offset = args::integer(L, index, "GPIO", "line", 0, UINT32_MAX);
  if (!offset.ok()) return std::move(offset).error();
  return LineArg(static_cast<uint32_t>(offset.value()));
}

// Reads an optional choice field (on top of the stack) into `target`.
template <class E, size_t N>
Status optional_choice(lua_State* L, const char* what, const Choice<E> (&choices)[N], E& target) {
  if (lua_isnil(L, -1)) return {};
  Result<E> value = args::choice(L, -1, "GPIO", what, choices);
  if (!value.ok()) return std::move(value).error();
  target = value.value();
  return {};
}

// Filled by read_table or read_arguments and used up by construct within one call. The path, the
// label and a line name are views of Lua strings, so a request must not outlive the stack slots
// that hold them.
struct OpenRequest {
  // Fields the script leaves out keep the defaults of GpioLineConfig. The positional form sets
  // only the direction.
  GpioLineConfig config;
  std::string_view path;
  // Starts as offset 0, because uint32_t is the first alternative of the variant. Both readers
  // overwrite it before they report success, so the 0 never stands in for a missing line.
  LineArg line;
  // Points at a string literal until a script gives its own label, so the default needs no stack
  // slot.
  std::string_view label = kDefaultLabel;
};

// GPIO{path=, line=, direction=, edge=, bias=, drive=, inverted= (or active_low=), label=} at
// index 1. Fields stay on the stack while the strings taken from them are in use.
Status read_table(lua_State* L, OpenRequest& request) {
  Status known = args::option_keys(
      L, 1, "GPIO",
      {"path", "line", "direction", "edge", "bias", "drive", "inverted", "active_low", "label"});
  if (!known.ok()) return std::move(known).error();
  lua_getfield(L, 1, "path");
  Result<std::string_view> path = args::string(L, -1, "GPIO", "path");
  if (!path.ok()) return std::move(path).error();
  request.path = path.value();
  lua_getfield(L, 1, "line");
  Result<LineArg> line = line_arg(L, -1);
  if (!line.ok()) return std::move(line).error();
  request.line = line.value();
  lua_getfield(L, 1, "direction");
  Result<GpioDirection> direction = args::choice(L, -1, "GPIO", "direction", kDirections);
  if (!direction.ok()) return std::move(direction).error();
  request.config.direction = direction.value();
  lua_getfield(L, 1, "edge");
  if (Status read = optional_choice(L, "edge", kEdges, request.config.edge); !read.ok()) {
    return read;
  }
  lua_getfield(L, 1, "bias");
  if (Status read = optional_choice(L, "bias", kBiases, request.config.bias); !read.ok()) {
    return read;
  }
  lua_getfield(L, 1, "drive");
  if (Status read = optional_choice(L, "drive", kDrives, request.config.drive); !read.ok()) {
    return read;
  }
  lua_getfield(L, 1, "inverted");
  lua_getfield(L, 1, "active_low");
  if (!lua_isnil(L, -2) && !lua_isnil(L, -1)) {
    return args::failure("GPIO: give either inverted or active_low, not both");
  }
  for (const char* name : {"inverted", "active_low"}) {
    const int index = name[0] == 'i' ? -2 : -1;
    if (lua_isnil(L, index)) continue;
    Result<bool> inverted = args::boolean(L, index, "GPIO", name);
    if (!inverted.ok()) return std::move(inverted).error();
    request.config.inverted = inverted.value();
  }
  lua_getfield(L, 1, "label");
  if (!lua_isnil(L, -1)) {
    Result<std::string_view> label = args::string(L, -1, "GPIO", "label");
    if (!label.ok()) return std::move(label).error();
    request.label = label.value();
  }
  return {};
}

// GPIO(path, line, direction)
Status read_arguments(lua_State* L, OpenRequest& request) {
  Result<std::string_view> path = args::string(L, 1, "GPIO", "path");
  if (!path.ok()) return std::move(path).error();
  request.path = path.value();
  Result<LineArg> line = line_arg(L, 2);
  if (!line.ok()) return std::move(line).error();
  request.line = line.value();
  Result<GpioDirection> direction = args::choice(L, 3, "GPIO", "direction", kDirections);
  if (!direction.ok()) return std::move(direction).error();
  request.config.direction = direction.value();
  return {};
}

// ---- Methods ------------------------------------------------------------------------------

// read() -> boolean (logical value)
HostResult gpio_read(GpioLine& gpio, Args& call) {
  absl::StatusOr<bool> value = gpio.read();
  if (!value.ok()) return args::failure(value.status());
  lua_pushboolean(call.state(), *value);
  return 1;
}

// write(boolean)
HostResult gpio_write(GpioLine& gpio, Args& call) {
  // Argument 1 is the GPIO object, so the script's first argument is number 2. It is checked
  // before the line is touched, so a wrong type writes nothing.
  Result<bool> value = args::boolean(call.state(), 2, "GPIO write", "value");
  if (!value.ok()) return std::move(value).error();
  absl::Status written = gpio.write(value.value());
  if (!written.ok()) return args::failure(written);
  return 0;
}

// poll([timeout_ms]) -> true when an edge event is waiting
HostResult gpio_poll(GpioLine& gpio, Args& call) {
  // The timeout is checked before any waiting starts, so a bad argument fails at once.
  Result<int> timeout_ms = args::timeout(call.state(), 2, "GPIO poll");
  if (!timeout_ms.ok()) return std::move(timeout_ms).error();
  absl::StatusOr<bool> ready = gpio.poll(timeout_ms.value());
  if (!ready.ok()) return args::failure(ready.status());
  lua_pushboolean(call.state(), *ready);
  return 1;
}

// read_event() -> {edge = "rising" | "falling", timestamp = nanoseconds (CLOCK_MONOTONIC)}
HostResult gpio_read_event(GpioLine& gpio, Args& call) {
  lua_State* L = call.state();
  absl::StatusOr<GpioEvent> event = gpio.read_event();
  if (!event.ok()) return args::failure(event.status());
  // Presized for the two named fields set below; the array part stays empty.
  lua_createtable(L, 0, 2);
  lua_pushstring(L, args::choice_name(event->edge, kEdges));
  lua_setfield(L, -2, "edge");
  // Pushed as a lua_Number, by default a double, which holds whole numbers exactly up to 2^53. In
  // nanoseconds that is about 104 days of clock time; larger timestamps are rounded to the nearest
  // double.
  lua_pushnumber(L, static_cast<lua_Number>(event->timestamp_ns));
  lua_setfield(L, -2, "timestamp");
  return 1;
}

// The only method marked runs_closed in kMethods, so a second close from a script still reaches
// this function.
HostResult gpio_close(GpioLine& gpio, Args&) {
  gpio.close();
  return 0;
}

std::string gpio_text(const GpioLine& gpio) {
  return concat("GPIO (path=\"", gpio.path(), "\", line=", static_cast<int>(gpio.line()),
                ", name=\"", gpio.name(), "\"", gpio.is_open() ? ")" : ", closed)");
}

// ---- Properties ---------------------------------------------------------------------------

template <const std::string& (GpioLine::*text)() const>
void get_text(lua_State* L, const GpioLine& gpio) {
  // The accessor is a template argument, so every text property gets its own plain function, as
  // the getter table needs. The length is passed along, so the text is not cut at a zero byte.
  const std::string& value = (gpio.*text)();
  lua_pushlstring(L, value.data(), value.size());
}
void get_line(lua_State* L, const GpioLine& gpio) {
  lua_pushinteger(L, static_cast<lua_Integer>(gpio.line()));
}
// Marked runs_closed, so after close it pushes whatever fd() then returns rather than failing.
void get_fd(lua_State* L, const GpioLine& gpio) { lua_pushinteger(L, gpio.fd()); }
// The starting level is folded away: kOutLow and kOutHigh both read as "out". A script that
// assigned "high" reads back "out".
void get_direction(lua_State* L, const GpioLine& gpio) {
  lua_pushstring(L, gpio.config().direction == GpioDirection::kIn ? "in" : "out");
}
// Taken from config(), the same value that reconfigure copies before a change, and named through
// the table that the setter parses with.
void get_edge(lua_State* L, const GpioLine& gpio) {
  lua_pushstring(L, args::choice_name(gpio.config().edge, kEdges));
}
void get_bias(lua_State* L, const GpioLine& gpio) {
  lua_pushstring(L, args::choice_name(gpio.config().bias, kBiases));
}
void get_drive(lua_State* L, const GpioLine& gpio) {
  lua_pushstring(L, args::choice_name(gpio.config().drive, kDrives));
}
void get_inverted(lua_State* L, const GpioLine& gpio) {
  lua_pushboolean(L, gpio.config().inverted);
}

// Each reads the new value (argument 3) into the configuration.
Status change_direction(lua_State* L, GpioLineConfig& c) {
  Result<GpioDirection> value = args::choice(L, 3, "GPIO", "direction", kDirections);
  if (!value.ok()) return std::move(value).error();
  c.direction = value.value();
  return {};
}
Status change_edge(lua_State* L, GpioLineConfig& c) {
  Result<GpioEdge> value = args::choice(L, 3, "GPIO", "edge", kEdges);
  if (!value.ok()) return std::move(value).error();
  c.edge = value.value();
  return {};
}
Status change_bias(lua_State* L, GpioLineConfig& c) {
  Result<GpioBias> value = args::choice(L, 3, "GPIO", "bias", kBiases);
  if (!value.ok()) return std::move(value).error();
  c.bias = value.value();
  return {};
}
Status change_drive(lua_State* L, GpioLineConfig& c) {
  Result<GpioDrive> value = args::choice(L, 3, "GPIO", "drive", kDrives);
  if (!value.ok()) return std::move(value).error();
  c.drive = value.value();
  return {};
}
Status change_inverted(lua_State* L, GpioLineConfig& c) {
  Result<bool> value = args::boolean(L, 3, "GPIO", "inverted");
  if (!value.ok()) return std::move(value).error();
  c.inverted = value.value();
  return {};
}

// Setters change one field of the line's configuration and apply it.
template <Status (*change)(lua_State*, GpioLineConfig&)>
Status reconfigure(GpioLine& gpio, Args& call) {
  const std::string operation = call.function_name();  // "GPIO.<field>"
  GpioLineConfig config = gpio.config();
  Status changed = change(call.state(), config);
  if (!changed.ok()) return std::move(changed).error();
  if (absl::Status valid = validate(config); !valid.ok()) {
    return args::failure(
        concat("GPIO ", operation.substr(operation.find('.') + 1), ": ", message_of(valid)));
  }
  absl::Status applied = gpio.reconfigure(config);
  if (!applied.ok()) return args::failure(applied);
  return {};
}

// Gives kGpioType its view of the open state; entries marked runs_closed are the ones meant to
// work when this is false.
bool is_open(const GpioLine& gpio) { return gpio.is_open(); }

constexpr lua::Method<GpioLine> kMethods[] = {
    {.name = "read", .call = &gpio_read},
    {.name = "write", .call = &gpio_write},
    {.name = "poll", .call = &gpio_poll},
    {.name = "read_event", .call = &gpio_read_event},
    {.name = "close", .call = &gpio_close, .runs_closed = true},
};

// These getters have no way to report an error, and all of them are marked runs_closed, so a
// script can still inspect a line after closing it.
constexpr lua::Getter<GpioLine> kGetters[] = {
    {.name = "path", .get = &get_text<&GpioLine::path>, .runs_closed = true},
    {.name = "line", .get = &get_line, .runs_closed = true},
    {.name = "name", .get = &get_text<&GpioLine::name>, .runs_closed = true},
    {.name = "label", .get = &get_text<&GpioLine::label>, .runs_closed = true},
    {.name = "chip_name", .get = &get_text<&GpioLine::chip_name>, .runs_closed = true},
    {.name = "chip_label", .get = &get_text<&GpioLine::chip_label>, .runs_closed = true},
    {.name = "fd", .get = &get_fd, .runs_closed = true},
    {.name = "direction", .get = &get_direction, .runs_closed = true},
    {.name = "edge", .get = &get_edge, .runs_closed = true},
    {.name = "bias", .get = &get_bias, .runs_closed = true},
    {.name = "drive", .get = &get_drive, .runs_closed = true},
    {.name = "inverted", .get = &get_inverted, .runs_closed = true},
};

// Properties without an entry here, such as path, line and label, are read-only. The template
// argument picks the field; copying, checking and applying are shared.
constexpr lua::Setter<GpioLine> kSetters[] = {
    {.name = "direction", .set = &reconfigure<change_direction>},
    {.name = "edge", .set = &reconfigure<change_edge>},
    {.name = "bias", .set = &reconfigure<change_bias>},
    {.name = "drive", .set = &reconfigure<change_drive>},
    {.name = "inverted", .set = &reconfigure<change_inverted>},
};

// Joins the tables and hooks above into the description that construct attaches to each new
// object. It is a namespace constant, so it outlives every Lua state that uses it.
constexpr lua::UserdataType<GpioLine> kGpioType{.name = "GPIO",
                                                .methods = kMethods,
                                                .getters = kGetters,
                                                .setters = kSetters,
                                                .tostring = &gpio_text,
                                                .is_open = &is_open,
                                                .refuse = &bindings::refuse};

// GPIO(path, line, direction) or GPIO{...}
HostResult construct(Args& call) {
  lua_State* L = call.state();
  OpenRequest request;
  Status read = lua_type(L, 1) == LUA_TTABLE ? read_table(L, request) : read_arguments(L, request);
  if (!read.ok()) return std::move(read).error();
  if (absl::Status valid = validate(request.config); !valid.ok()) {
    return args::failure(concat("GPIO: ", message_of(valid)));
  }
  if (request.label.size() > GpioLine::kMaxLabelLength ||
      request.label.find('\0') != std::string_view::npos) {
    return args::failure(concat("GPIO: label must have at most ", GpioLine::kMaxLabelLength,
                                " bytes and no zero byte"));
  }
  absl::StatusOr<GpioLine> gpio =
      GpioLine::open(request.path, request.line, request.config, request.label);
  if (!gpio.ok()) return args::failure(gpio.status());
  lua::push_userdata(L, kGpioType, std::move(*gpio));
  return 1;
}

constexpr lua::ClassTable kGpioClass{.name = "GPIO", .constructor = {"GPIO", &construct}};

}  // namespace

// Has the signature of a lua_CFunction and returns 1 for the class table it leaves on the stack.
int open_gpio(lua_State* L) {
  lua::push_class(L, kGpioClass);
  return 1;
}

}  // namespace varnok::periphery

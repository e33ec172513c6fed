// Shared fixtures for the template engine tests: a data value with one entry of every kind,
// short value builders, and table-driven case types with readable test names.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "varnok/gotemplate/engine.h"
#include "varnok/gotemplate/sprig.h"
#include "varnok/gotemplate/value.h"
#include "varnok/testing/case_name.h"

namespace varnok::testing {

inline gotemplate::Value S(std::string s) { return gotemplate::Value::string(std::move(s)); }
inline gotemplate::Value U(uint64_t u) { return gotemplate::Value::unsigned_integer(u); }
inline gotemplate::Value I(int64_t i) { return gotemplate::Value::signed_integer(i); }
inline gotemplate::Value D(double d) { return gotemplate::Value::floating(d); }
inline gotemplate::Value B(bool b) { return gotemplate::Value::boolean(b); }
inline gotemplate::Value M(gotemplate::Map m) { return gotemplate::Value::map(std::move(m)); }
inline gotemplate::Value A(gotemplate::Array a) { return gotemplate::Value::array(std::move(a)); }

// The data most cases run against: numbers as scripts produce them (integral values
// unsigned or signed, others doubles), nested maps, and the kinds scripts never produce.
inline gotemplate::Value standard_dot() {
  return M({
      {"name", S("web")},
      {"s", S("hello world")},
      {"empty", S("")},
      {"n", U(3)},
      {"zero", U(0)},
      {"neg", I(-4)},
      {"ratio", D(2.5)},
      {"fzero", D(0)},
      {"big", D(1234567.5)},
      {"huge", U(18446744073709551615u)},
      {"t", B(true)},
      {"f", B(false)},
      {"labels", M({{"app", S("x")}, {"tier", S("db")}})},
      {"order", M({{"b", U(2)}, {"a", U(1)}, {"c", U(3)}})},
      {"emptymap", M({})},
      {"nested", M({{"inner", M({{"deep", S("v")}})}})},
      {"list", A({S("a"), S("b"), S("c")})},
      {"nums", A({U(1), U(2)})},
      {"mixed", A({S("a"), gotemplate::Value::nil(), U(2)})},
      {"emptylist", A({})},
      {"nil", gotemplate::Value::nil()},
      {"obj", gotemplate::Value::object({{"X", S("fx")}})},
      {"fn", gotemplate::Value::function(
                 [](std::span<const gotemplate::Value> args) -> absl::StatusOr<gotemplate::Value> {
                   return gotemplate::Value::signed_integer(static_cast<int64_t>(args.size()));
                 })},
      {"failing", gotemplate::Value::function(
                      [](std::span<const gotemplate::Value>) -> absl::StatusOr<gotemplate::Value> {
                        return absl::InternalError("the function failed");
                      })},
  });
}

// Parses and executes `text` with Go's built-ins and, when asked, the Sprig functions.
inline absl::StatusOr<std::string> render(std::string_view text, const gotemplate::Value& dot,
                                          bool with_sprig = true) {
  gotemplate::Engine engine;
  if (with_sprig) {
    for (auto& f : gotemplate::sprig_functions()) engine.add_function(f.name, f.signature, f.fn);
  }
  if (auto parsed = engine.parse(text); !parsed.ok()) return parsed;
  return engine.execute(dot);
}

// A template and the text Go renders from it (or, with `error` set, the error's text).
struct RenderCase {
  std::string name;
  std::string text;
  std::string want;
  bool error = false;
};

inline void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.text; }

// Checks one case against the standard data.
inline void expect_render(const RenderCase& c, const gotemplate::Value& dot = standard_dot()) {
  const auto got = render(c.text, dot);
  if (c.error) {
    ASSERT_FALSE(got.ok()) << "rendered: " << *got;
    EXPECT_EQ(got.status().message(), c.want);
  } else {
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace varnok::testing

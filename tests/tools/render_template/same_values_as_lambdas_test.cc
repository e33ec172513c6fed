// varnok-render-template's values render as a lambda's values table does: each case is one
// set of values written twice, as the JSON file the tool reads and as the Lua table a script
// hands to generateFileFromHelmTemplate, rendered through one template; both sides must give
// the same expected text, or fail with the same expected message.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "absl/status/statusor.h"
#include "values_json.h"
#include "varnok/context_value/context_value.h"
#include "varnok/helmish/helmish.h"
#include "varnok/testing/case_name.h"
#include "varnok/testing/lua_state.h"

namespace varnok::render_template {
namespace {

struct AgreementCase {
  const char* name;
  const char* json;  // the values file
  const char* lua;   // a chunk returning the script's table; `null` is JSON null
  const char* template_text;
  const char* expected;  // the rendered text, or the conversion's error
};

void PrintTo(const AgreementCase& c, std::ostream* out) { *out << c.name; }

// The rendered text, or the error text of whichever step failed.
std::string rendered(const absl::StatusOr<gotemplate::Value>& values, const char* template_text) {
  if (!values.ok()) return std::string(values.status().message());
  absl::StatusOr<std::string> text = helmish::generate(template_text, *values);
  return text.ok() ? *text : std::string(text.status().message());
}

class SameValuesAsLambdas : public varnok::testing::LuaStateTest,
                            public ::testing::WithParamInterface<AgreementCase> {
 protected:
  // The script side: the chunk's table through the context's conversion.
  absl::StatusOr<gotemplate::Value> from_script(const char* code) {
    set_global_null("null");
    absl::StatusOr<int> results = run(code);
    if (!results.ok()) return results.status();
    lua::Result<gotemplate::Value> value = context_value::to_context_value(L, -1);
    lua_settop(L, 0);
    if (!value.ok()) return absl::InvalidArgumentError(value.error().text());
    return std::move(value).value();
  }
};

TEST_P(SameValuesAsLambdas, RenderAlike) {
  const AgreementCase& c = GetParam();
  EXPECT_EQ(rendered(values_from_json(c.json), c.template_text), c.expected) << "the tool";
  EXPECT_EQ(rendered(from_script(c.lua), c.template_text), c.expected) << "a lambda";
}

constexpr char kUnsupported[] = "runtime error: Unsupported datatype in service instance";

INSTANTIATE_TEST_SUITE_P(
    Values, SameValuesAsLambdas,
    ::testing::Values(
        AgreementCase{"scalars", R"({"name":"web","n":3,"r":2.5,"neg":-2,"on":false})",
                      "return {name = 'web', n = 3, r = 2.5, neg = -2, on = false}",
                      "{{ .name | quote }} {{ .n }} {{ .r }} {{ .neg }} {{ .on }}",
                      "\"web\" 3 2.5 -2 false"},
        // A list is a map keyed by position: index it by text, range over it in key order.
        AgreementCase{"list_is_a_map_keyed_by_position", R"({"hosts":["a","b"]})",
                      "return {hosts = {'a', 'b'}}",
                      "{{ index .hosts \"2\" }}|{{ range $k, $v := .hosts }}{{ $k }}={{ $v }} "
                      "{{ end }}|{{ len .hosts }}",
                      "b|1=a 2=b |2"},
        AgreementCase{"list_of_objects", R"({"ports":[{"n":80},{"n":443}]})",
                      "return {ports = {{n = 80}, {n = 443}}}",
                      "{{ range .ports }}{{ .n }};{{ end }}", "80;443;"},
        AgreementCase{"top_level_list", R"(["x","y"])", "return {'x', 'y'}",
                      "{{ index . \"1\" }}{{ index . \"2\" }}", "xy"},
        AgreementCase{"empty_list_is_an_empty_map", R"({"l":[]})", "return {l = {}}",
                      "[{{ range .l }}x{{ end }}{{ len .l }}]", "[0]"},
        AgreementCase{"large_and_fractional_numbers", R"({"big":1e20,"exact":9007199254740992})",
                      "return {big = 1e20, exact = 2^53}", "{{ .big }} {{ .exact }}",
                      "1e+20 9007199254740992"},
        AgreementCase{"utf8", R"({"k\u00e9":"\u0436"})", "return {['k\\195\\169'] = '\\208\\182'}",
                      "{{ range $k, $v := . }}{{ $k }}={{ $v }}{{ end }}", "k\xC3\xA9=\xD0\xB6"},
        AgreementCase{"null_is_refused", R"({"a":{"b":null}})", "return {a = {b = null}}", "x",
                      kUnsupported},
        AgreementCase{"null_in_a_list_is_refused", R"({"a":[1,null]})", "return {a = {1, null}}",
                      "x", kUnsupported},
        AgreementCase{"not_a_table", R"("text")", "return 'text'", "x",
                      "runtime error: Expected a service instance table"}),
    varnok::testing::CaseName());

}  // namespace
}  // namespace varnok::render_template

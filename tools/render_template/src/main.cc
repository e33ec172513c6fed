// varnok-render-template [--values VALUES.json] TEMPLATE_FILE: renders a template exactly as
// a lambda's generateFileFromHelmTemplate would, and writes the text to standard output.
// Exit status: 0 rendered, 1 execution error, 2 parse error, 3 unreadable input or bad JSON.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "values_json.h"
#include "varnok/helmish/helmish.h"
#include "varnok/settings/command_line.h"

namespace {

constexpr int kExecutionError = 1;
constexpr int kParseError = 2;
constexpr int kInputError = 3;

// Fills `out` from the file, or from standard input for "-", and returns false when the input
// cannot be opened or reading breaks.
bool read_all(const std::string& path, std::string* out) {
  if (path == "-") {
    std::ostringstream buffer;
    // With empty input this insertion sets the fail bit on `buffer`, not on std::cin, so the check
    // of std::cin below still accepts an empty template.
    buffer << std::cin.rdbuf();
    *out = buffer.str();
    return !std::cin.bad();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Returns the code it is given, so that a caller can report and leave main in one statement.
int fail(int code, const std::string& message) {
  std::cerr << "varnok-render-template: " << message << "\n";
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Renders a Helm-style template (Go text/template with the lambda's Sprig functions and "
      "quote) against JSON values, as a lambda's generateFileFromHelmTemplate renders it."};
  std::string values_path;
  std::string template_path;
  app.add_option("--values", values_path,
                 "JSON file holding an object (or an array): the template's dot, converted as a "
                 "lambda's values table (default: an empty object)");
  app.add_option("TEMPLATE_FILE", template_path, "the template file, or - for standard input")
      ->required();
  // Usage errors exit with CLI11's own codes.
  if (std::optional<varnok::settings::CommandLineEnd> end = varnok::settings::parse_command_line(
          app, argc, argv,
          {.text = varnok::settings::UsageText::kCli11, .exit_status = std::nullopt})) {
    return varnok::settings::finish(*end);
  }

  std::string template_text;
  if (!read_all(template_path, &template_text)) {
    return fail(kInputError, "cannot read " + template_path + ": " + std::strerror(errno));
  }
  varnok::gotemplate::Value values = varnok::gotemplate::Value::map({});
  if (!values_path.empty()) {
    std::string json;
    if (!read_all(values_path, &json)) {
      return fail(kInputError, "cannot read " + values_path + ": " + std::strerror(errno));
    }
    auto parsed = varnok::render_template::values_from_json(json);
    if (!parsed.ok()) {
      return fail(kInputError, values_path + ": " + std::string(parsed.status().message()));
    }
    values = *std::move(parsed);
  }

  auto output = varnok::helmish::generate(template_text, values);
  if (!output.ok()) {
    const int code = absl::IsInvalidArgument(output.status()) ? kParseError : kExecutionError;
    return fail(code, std::string(output.status().message()));
  }
  std::fwrite(output->data(), 1, output->size(), stdout);
  if (std::fflush(stdout) != 0) return fail(kInputError, "cannot write the output");
  return 0;
}

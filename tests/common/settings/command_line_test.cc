// The shared ending of a command line: help and version on standard output, and each way of
// wording a usage error with its exit status.
#include "varnok/settings/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnok/testing/case_name.h"

namespace varnok::settings {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Taken from CLI11's own enum, so the cases that leave the exit status to the library compare with
// its number and not with a copied literal.
constexpr int kCli11ExtrasError = static_cast<int>(CLI::ExitCodes::ExtrasError);
constexpr int kCli11RequiredError = static_cast<int>(CLI::ExitCodes::RequiredError);

// A small program: one flag, one required option, a version flag.
struct Program {
  std::unique_ptr<CLI::App> app = std::make_unique<CLI::App>("Test program", "prog");
  bool debug = false;
  std::string input;

  // The flag and the option are bound to debug and input by reference, so a parse writes straight
  // into these members. A Program must therefore stay where it was constructed: after a move, app
  // would still write to the old object.
  Program() {
    app->add_flag("-d,--debug", debug, "Debug");
    // Being required makes an empty argument list a usage error, yet the help and version cases
    // leave --input out and still expect status 0.
    app->add_option("--input", input, "Input")->required();
    app->set_version_flag("-V,--version", "prog 1.0");
  }

  // The arguments start after the program's name. No value means the program should go on;
  // otherwise the result holds the exit status and the text for each stream.
  std::optional<CommandLineEnd> parse(const std::vector<std::string_view>& args,
                                      const UsageErrors& usage) {
    return parse_command_line(*app, args, usage);
  }
};

TEST(CommandLineTest, GoesOnWhenTheArgumentsParse) {
  Program program;
  EXPECT_EQ(program.parse({"--input", "x", "-d"}, {}), std::nullopt);
  EXPECT_TRUE(program.debug);
  EXPECT_EQ(program.input, "x");
}

struct EarlyEndCase {
  std::string name;
  // The views don't own their text; the cases below fill them from string literals, which outlive
  // every test.
  std::vector<std::string_view> args;
  UsageErrors usage;
  int exit_status;
  bool on_stdout;    // else standard error
  std::string text;  // "{help}" stands for the help text
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const EarlyEndCase& c, std::ostream* os) { *os << c.name; }

class EarlyEndTest : public ::testing::TestWithParam<EarlyEndCase> {};

TEST_P(EarlyEndTest, PrintsAndExitsAsTheProgramDocuments) {
  Program program;
  std::optional<CommandLineEnd> end = program.parse(GetParam().args, GetParam().usage);
  ASSERT_TRUE(end.has_value());
  std::string expected = GetParam().text;
  // The help text is asked of the same app that parsed, so the cases don't repeat CLI11's layout.
  // Only the first placeholder is replaced, and 6 is its length: "error: ...\n\n{help}" becomes
  // the error, a blank line and the whole help.
  if (const size_t help = expected.find("{help}"); help != std::string::npos) {
    expected.replace(help, 6, program.app->help());
  }
  EXPECT_EQ(end->exit_status, GetParam().exit_status);
  // The other stream must stay empty, so text written to both fails the case.
  EXPECT_EQ(end->out, GetParam().on_stdout ? expected : "");
  EXPECT_EQ(end->err, GetParam().on_stdout ? "" : expected);
}

// With no fixed status CLI11's own code is kept: an unexpected --bogus ends with ExtrasError here,
// but with 2 under kCli11Two.
constexpr UsageErrors kCli11Codes = {.text = UsageText::kCli11, .exit_status = std::nullopt};
constexpr UsageErrors kCli11Two = {.text = UsageText::kCli11, .exit_status = 2};
constexpr UsageErrors kPrefixedOne = {.text = UsageText::kProgramAndError, .exit_status = 1};
constexpr UsageErrors kWithHelpOne = {.text = UsageText::kErrorAndHelp, .exit_status = 1};

// The same --bogus arguments run under all four usage settings, so those cases differ only in
// wording and status. Case names become test names, which GoogleTest needs unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, EarlyEndTest,
    ::testing::Values(
        // Help and version read the same under every wording of usage errors.
        EarlyEndCase{"help_cli11", {"--help"}, kCli11Two, 0, true, "{help}"},
        EarlyEndCase{"help_prefixed", {"-h"}, kPrefixedOne, 0, true, "{help}"},
        EarlyEndCase{"help_with_help", {"--help"}, kWithHelpOne, 0, true, "{help}"},
        EarlyEndCase{"version_cli11", {"--version"}, kCli11Two, 0, true, "prog 1.0\n"},
        EarlyEndCase{"version_with_help", {"-V"}, kWithHelpOne, 0, true, "prog 1.0\n"},
        EarlyEndCase{"extra_cli11_code",
                     {"--input", "x", "--bogus"},
                     kCli11Codes,
                     kCli11ExtrasError,
                     false,
                     "The following argument was not expected: --bogus\n"
                     "Run with --help for more information.\n"},
        EarlyEndCase{"missing_cli11_code",
                     {},
                     kCli11Codes,
                     kCli11RequiredError,
                     false,
                     "--input is required\nRun with --help for more information.\n"},
        EarlyEndCase{"extra_cli11_fixed",
                     {"--input", "x", "--bogus"},
                     kCli11Two,
                     2,
                     false,
                     "The following argument was not expected: --bogus\n"
                     "Run with --help for more information.\n"},
        EarlyEndCase{"extra_prefixed",
                     {"--input", "x", "--bogus"},
                     kPrefixedOne,
                     1,
                     false,
                     "prog: The following argument was not expected: --bogus\n"},
        EarlyEndCase{"extra_with_help",
                     {"--input", "x", "--bogus"},
                     kWithHelpOne,
                     1,
                     false,
                     "error: The following argument was not expected: --bogus\n\n{help}"}),
    varnok::testing::CaseName());

// Nothing is parsed here: usage_error words the program's own message directly, so the missing
// --input plays no part.
TEST(CommandLineTest, OwnUsageErrorsReadLikeCli11s) {
  Program program;
  CommandLineEnd with_help = usage_error(*program.app, "bad flag", kWithHelpOne);
  EXPECT_EQ(with_help.exit_status, 1);
  EXPECT_EQ(with_help.out, "");
  EXPECT_EQ(with_help.err, "error: bad flag\n\n" + program.app->help());

  CommandLineEnd prefixed = usage_error(*program.app, "bad flag", kPrefixedOne);
  EXPECT_EQ(prefixed.exit_status, 1);
  EXPECT_EQ(prefixed.err, "prog: bad flag\n");
}

// The app gets no name of its own, and argv[0] supplies it. This overload takes argc and argv, so
// the first entry is the name and --help is the only argument.
TEST(CommandLineTest, AnUnnamedProgramIsNamedAfterArgvZero) {
  CLI::App app{"Test program"};
  const char* argv[] = {"/usr/bin/some-tool", "--help"};
  std::optional<CommandLineEnd> end = parse_command_line(app, 2, argv, kCli11Codes);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->exit_status, 0);
  // The usage line shows argv[0] with its directories, not just the last part of the path.
  EXPECT_THAT(end->out, StartsWith("Test program\nUsage: /usr/bin/some-tool"));
  EXPECT_THAT(end->out, HasSubstr("--help"));
}

}  // namespace
}  // namespace varnok::settings

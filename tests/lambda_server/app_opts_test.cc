// Command line: accepted flag sets, --help/--version, and usage errors.
#include "lambda_server/app_opts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "varnok/testing/case_name.h"

namespace varnok::lambda_server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks the command-line parser by its whole result: the options if there are any, the exit code,
// and the texts for stdout and stderr. Accepted flags give options and leave both texts empty.
// Usage errors give no options, exit code 1 and text for stderr, while help and version give no
// options, exit code 0 and text for stdout. Arguments are passed without a program name, so an
// empty list means no flags at all.
ParsedCommandLine parse(const std::vector<std::string_view>& args) { return parse_app_opts(args); }

struct AcceptedCase {
  std::vector<std::string_view> args;
  AppOpts expected;
};

// GoogleTest finds this overload by argument type and uses it to describe a case. The arguments -d
// and -t print as [ -d -t ], and an empty list as [ ].
void PrintTo(const AcceptedCase& c, std::ostream* os) {
  *os << "[";
  for (std::string_view arg : c.args) *os << " " << arg;
  *os << " ]";
}

class AcceptedTest : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedTest, GivesTheOptions) {
  ParsedCommandLine result = parse(GetParam().args);
  // Has to stop the test on failure, since the next check dereferences the options.
  ASSERT_TRUE(result.opts.has_value()) << result.err;
  // Compares the whole struct, so a flag that also switches on some other option fails here.
  EXPECT_EQ(*result.opts, GetParam().expected);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
}

// Options not named in the braces keep their defaults. C++ wants designated initialisers in
// declaration order, which is why .systemd stands before .trace even where the arguments come as
// -d -t -s. Bundled short flags must equal separate ones: -dts gives the same three options.
INSTANTIATE_TEST_SUITE_P(
    Flags, AcceptedTest,
    ::testing::Values(
        AcceptedCase{{}, {}}, AcceptedCase{{"-d"}, {.debug = true}},
        AcceptedCase{{"--debug"}, {.debug = true}}, AcceptedCase{{"-t"}, {.trace = true}},
        AcceptedCase{{"--trace"}, {.trace = true}}, AcceptedCase{{"-s"}, {.systemd = true}},
        AcceptedCase{{"--systemd"}, {.systemd = true}},
        AcceptedCase{{"-d", "-t", "-s"}, {.debug = true, .systemd = true, .trace = true}},
        AcceptedCase{{"-dts"}, {.debug = true, .systemd = true, .trace = true}},
        AcceptedCase{{"--trace", "--debug"}, {.debug = true, .trace = true}}),
    varnok::testing::ShortCaseName());

struct UsageErrorCase {
  std::vector<std::string_view> args;
  std::string named;  // the argument the message must name
};

void PrintTo(const UsageErrorCase& c, std::ostream* os) {
  *os << "[";
  for (std::string_view arg : c.args) *os << " " << arg;
  *os << " ]";
}

class UsageErrorTest : public ::testing::TestWithParam<UsageErrorCase> {};

TEST_P(UsageErrorTest, NamesTheArgumentAndShowsUsageOnStderr) {
  ParsedCommandLine result = parse(GetParam().args);
  EXPECT_FALSE(result.opts.has_value());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  // Matched as a substring, so a case may give the bare argument or a longer piece of the message.
  EXPECT_THAT(result.err, HasSubstr(GetParam().named));
  EXPECT_THAT(result.err, HasSubstr("Usage: varnok-lambda-server"));
}

// A repeat is reported under the long name whichever spelling was used: -dd and -d -d both name
// '--debug'. A value given to a switch is refused too, and the closing quote in '--debug' checks
// that =true is not part of the quoted name.
INSTANTIATE_TEST_SUITE_P(
    Arguments, UsageErrorTest,
    ::testing::Values(UsageErrorCase{{"--verbose"}, "--verbose"}, UsageErrorCase{{"-x"}, "-x"},
                      UsageErrorCase{{"serve"}, "serve"}, UsageErrorCase{{"-d", "extra"}, "extra"},
                      UsageErrorCase{{"-d", "-d"}, "'--debug' cannot be used multiple times"},
                      UsageErrorCase{{"-dd"}, "'--debug' cannot be used multiple times"},
                      UsageErrorCase{{"--trace", "-t"}, "'--trace' cannot be used multiple times"},
                      UsageErrorCase{{"-s", "--systemd"},
                                     "'--systemd' cannot be used multiple times"},
                      UsageErrorCase{{"--debug=true"}, "'--debug'"},
                      UsageErrorCase{{"--systemd=1"}, "'--systemd'"}),
    varnok::testing::ShortCaseName());

TEST(AppOptsTest, VersionGoesToStdout) {
  for (std::string_view flag : {"-V", "--version"}) {
    ParsedCommandLine result = parse({flag});
    EXPECT_FALSE(result.opts.has_value()) << flag;
    EXPECT_EQ(result.exit_code, 0) << flag;
    // Matched in full, final newline included, so a change of the version text has to be made here
    // as well.
    EXPECT_EQ(result.out, "varnok-lambda-server 2.2.7\n") << flag;
    EXPECT_EQ(result.err, "") << flag;
  }
}

TEST(AppOptsTest, HelpGoesToStdoutAndListsTheFlags) {
  for (std::string_view flag : {"-h", "--help"}) {
    ParsedCommandLine result = parse({flag});
    EXPECT_FALSE(result.opts.has_value()) << flag;
    EXPECT_EQ(result.exit_code, 0) << flag;
    EXPECT_THAT(result.out, StartsWith("Usage: varnok-lambda-server")) << flag;
    // Only the long names are looked for, which leaves the layout and wording of the help free to
    // change.
    for (const char* listed : {"--debug", "--trace", "--systemd", "--help", "--version"}) {
      EXPECT_THAT(result.out, HasSubstr(listed)) << flag;
    }
    EXPECT_EQ(result.err, "") << flag;
  }
}

}  // namespace
}  // namespace varnok::lambda_server

// Line format and filter of the logger.
#include "varnok/logging/log.h"

#include <gtest/gtest.h>

#include <vector>

#include "varnok/testing/case_name.h"

namespace varnok::log {
namespace {

using namespace std::chrono;

// Checks `format_line` directly on a record and a fixed time, runs `install` and `emit` together
// with a sink that collects the lines, and tries `max_level_for` on flag combinations. The filter
// tests share the logger that `install` sets up, so each installs its own options and sink before
// it emits. The sinks refer to a vector local to their test, so nothing may be emitted through one
// after that test has ended. The fixed time prints as `2025-03-01T12:00:00Z`.
const system_clock::time_point kNoon = sys_days{2025y / 3 / 1} + 12h;

struct FormatCase {
  std::string name;
  Level level;
  std::string message;
  std::vector<Field> fields;
  bool timestamps;
  std::string expected;
  // GoogleTest finds this through the argument's type and prints the case name in place of the
  // bytes of the struct.
  friend void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }
};

class FormatLineTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatLineTest, WritesTheLineToTheCharacter) {
  const FormatCase& c = GetParam();
  Options options;
  options.timestamps = c.timestamps;
  Record record{c.level, "varnok_lambda_server", c.message, c.fields};
  // The time is passed even where `timestamps` is false; those cases expect no trace of it.
  EXPECT_EQ(format_line(record, options, kNoon), c.expected);
}

// Levels are padded to five characters before the separating space, so `INFO` and `WARN` are
// followed by two spaces and `ERROR` by one. In the three-line message the second and third lines
// start with four spaces, and the field comes after `c`, at the end of the last line.
INSTANTIATE_TEST_SUITE_P(
    Lines, FormatLineTest,
    ::testing::Values(
        FormatCase{"info_with_timestamp",
                   Level::kInfo,
                   "Connected to store service",
                   {{"store_url", "http://127.0.0.1:3001"}},
                   true,
                   "[2025-03-01T12:00:00Z INFO  varnok_lambda_server] Connected to store service "
                   "store_url=http://127.0.0.1:3001\n"},
        FormatCase{"systemd_has_no_timestamp",
                   Level::kInfo,
                   "Connected to store service",
                   {{"store_url", "http://h"}},
                   false,
                   "[INFO  varnok_lambda_server] Connected to store service store_url=http://h\n"},
        FormatCase{"levels_fill_five_columns",
                   Level::kWarn,
                   "w",
                   {},
                   false,
                   "[WARN  varnok_lambda_server] w\n"},
        FormatCase{"error", Level::kError, "e", {}, false, "[ERROR varnok_lambda_server] e\n"},
        FormatCase{"continuation_lines_indented",
                   Level::kDebug,
                   "a\nb\nc",
                   {{"e", "x"}},
                   false,
                   "[DEBUG varnok_lambda_server] a\n    b\n    c e=x\n"},
        FormatCase{"several_fields",
                   Level::kTrace,
                   "m",
                   {{"a", "1"}, {"b", "2"}},
                   false,
                   "[TRACE varnok_lambda_server] m a=1 b=2\n"}),
    varnok::testing::CaseName());

// In the escape codes, `2` dims, `31` turns the text red and `0` resets. Each styled piece is
// closed by its own reset, so the target and the message stay in the terminal's normal style.
TEST(FormatLine, ColourWrapsLevelAndDimsBrackets) {
  Options options;
  options.timestamps = false;
  options.color = true;
  Record record{Level::kError, "varnok_lambda_server", "boom", {}};
  EXPECT_EQ(format_line(record, options, kNoon),
            "\x1b[2m[\x1b[0m\x1b[31mERROR\x1b[0m varnok_lambda_server\x1b[2m]\x1b[0m boom\n");
}

// A record has to pass two checks, level and target. `kWarn` passes a maximum of `kInfo` because
// it is more severe, and a target passes when it begins with the prefix, so
// `varnok_lambda_server::v1::run_lambda` is admitted too.
TEST(Filter, AdmitsOnlyTheServiceTargetsAtTheChosenLevel) {
  std::vector<std::string> lines;
  Options options;
  options.timestamps = false;
  options.max_level = Level::kInfo;
  options.target_prefix = "varnok_lambda_server";
  install(options, [&](std::string_view line) { lines.emplace_back(line); });

  emit(Level::kInfo, "varnok_lambda_server", "kept");
  emit(Level::kWarn, "varnok_lambda_server::v1::run_lambda", "kept too");
  emit(Level::kDebug, "varnok_lambda_server", "too verbose");
  // At the most severe level, only the target can be the reason this record and the next are
  // dropped.
  emit(Level::kError, "common::lua_preload", "other target");
  emit(Level::kError, "grpc", "other target");

  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[INFO  varnok_lambda_server] kept\n");
  EXPECT_EQ(lines[1], "[WARN  varnok_lambda_server::v1::run_lambda] kept too\n");

  options.max_level = Level::kTrace;
  install(options, [&](std::string_view line) { lines.emplace_back(line); });
  emit(Level::kTrace, "varnok_lambda_server", "now kept");
  // The vector still holds the two earlier lines; had this record been dropped, the last one would
  // be the `WARN` line.
  EXPECT_EQ(lines.back(), "[TRACE varnok_lambda_server] now kept\n");
}

// A program may show one piece of shared code beside its own targets (the service shows the
// scripts' print records); the level still applies to it.
TEST(Filter, FurtherPrefixesAdmitTheirTargetsAtTheChosenLevel) {
  std::vector<std::string> lines;
  Options options;
  options.timestamps = false;
  // `max_level` stays at its default, under which the test expects `kInfo` to pass and `kDebug` to
  // be dropped.
  options.target_prefix = "varnok_lambda_server";
  options.further_target_prefixes = {"common::lua_preload"};
  install(options, [&](std::string_view line) { lines.emplace_back(line); });

  emit(Level::kInfo, "varnok_lambda_server", "own");
  emit(Level::kInfo, "common::lua_preload", "shown");
  emit(Level::kDebug, "common::lua_preload", "too verbose");
  // Shares `common::` with the admitted prefix but not the rest, so it must be dropped.
  emit(Level::kError, "common::helmish", "other shared code");
  emit(Level::kError, "grpc", "other library");

  EXPECT_EQ(lines, (std::vector<std::string>{"[INFO  varnok_lambda_server] own\n",
                                             "[INFO  common::lua_preload] shown\n"}));
}

// The library names no program: without a prefix of the program's own, every target passes.
TEST(Filter, DefaultPrefixAdmitsEveryTarget) {
  std::vector<std::string> lines;
  Options options;
  options.timestamps = false;
  install(options, [&](std::string_view line) { lines.emplace_back(line); });

  emit(Level::kInfo, "varnok_lambda_server", "service");
  emit(Level::kInfo, "varnok_dev_store", "other program");
  emit(Level::kDebug, "varnok_dev_store", "too verbose");

  EXPECT_EQ(lines, (std::vector<std::string>{"[INFO  varnok_lambda_server] service\n",
                                             "[INFO  varnok_dev_store] other program\n"}));
}

// The flags every program offers; the service and the development Store both map them here.
TEST(MaxLevelForTest, TraceWinsOverDebugAndInfoIsTheDefault) {
  struct Case {
    VerbosityFlags flags;
    Level expected;
  };
  for (const Case& c : {Case{{}, Level::kInfo}, Case{{.debug = true}, Level::kDebug},
                        Case{{.trace = true}, Level::kTrace},
                        Case{{.debug = true, .trace = true}, Level::kTrace}}) {
    // Names the flags in a failure, since the cases of a loop have no test names of their own.
    EXPECT_EQ(max_level_for(c.flags), c.expected)
        << "debug=" << c.flags.debug << " trace=" << c.flags.trace;
  }
}

}  // namespace
}  // namespace varnok::log

// Log settings follow the flags alone.
#include "lambda_server/logger_setup.h"

#include <gtest/gtest.h>

namespace varnok::lambda_server {
namespace {

// Checks the log options built from the command-line flags and a second argument that turns colour
// on. The level is info without flags, and trace outranks debug when both are set.
TEST(LoggerSetupTest, LevelComesFromTheFlagsWithTraceWinning) {
  EXPECT_EQ(logger_options({}, false).max_level, log::Level::kInfo);
  EXPECT_EQ(logger_options({.debug = true}, false).max_level, log::Level::kDebug);
  EXPECT_EQ(logger_options({.trace = true}, false).max_level, log::Level::kTrace);
  EXPECT_EQ(logger_options({.debug = true, .trace = true}, false).max_level, log::Level::kTrace);
}

// The first call is the baseline; each later one changes a single input and checks the setting it
// drives.
TEST(LoggerSetupTest, SystemdDropsTimestampsAndColourFollowsTheTerminal) {
  log::Options plain = logger_options({}, false);
  EXPECT_TRUE(plain.timestamps);
  EXPECT_FALSE(plain.color);
  EXPECT_EQ(plain.target_prefix, "varnok_lambda_server");
  EXPECT_FALSE(logger_options({.systemd = true}, false).timestamps);
  EXPECT_TRUE(logger_options({}, true).color);
}

}  // namespace
}  // namespace varnok::lambda_server

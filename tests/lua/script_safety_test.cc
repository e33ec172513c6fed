// What a script cannot do to the process: end it with os.exit, or feed
// LuaJIT's loader bytecode (which it trusts) through any loader a script reaches.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "varnok/testing/case_name.h"
#include "varnok/testing/lua_state.h"

namespace varnok::lua {
namespace {

constexpr std::string_view kExitRefused = "os.exit is not available to lambdas";
constexpr std::string_view kBinaryRefused = "binary chunks are not available to lambdas";

struct RestrictionCase {
  std::string name;
  // Runs with the globals DIR (a fresh directory, also on package.path) and
  // BC (the bytecode of a function returning 7).
  std::string code;
  // The text of the result or error must contain this.
  std::string expected;
};

class ScriptSafetyTest : public varnok::testing::LuaStateTest,
                         public ::testing::WithParamInterface<RestrictionCase> {
 protected:
  void SetUp() override {
    LuaStateTest::SetUp();
    char pattern[] = "/tmp/varnok-lua-safety-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    const std::string dir = directory_.string();
    ASSERT_EQ(eval("DIR = '" + dir +
                   "'; package.path = DIR .. '/?.lua' "
                   "BC = string.dump(function() return 7 end) "
                   "local function put(name, text) "
                   "  local f = assert(io.open(DIR .. '/' .. name, 'wb')) f:write(text) f:close() "
                   "end "
                   "put('binary.lua', BC) put('text.lua', 'return 8') return 'ready'"),
              "ready");
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::filesystem::path directory_;
};

TEST_P(ScriptSafetyTest, Holds) {
  const std::string text = eval(GetParam().code);
  EXPECT_NE(text.find(GetParam().expected), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Restrictions, ScriptSafetyTest,
    ::testing::Values(
        RestrictionCase{"exit_raises", "os.exit(3)", std::string(kExitRefused)},
        RestrictionCase{"exit_is_caught_by_pcall",
                        "local ok, e = pcall(os.exit, 0) return tostring(ok) .. ' ' .. tostring(e)",
                        "false " + std::string(kExitRefused)},
        // The rest of os and io stays.
        RestrictionCase{"os_and_io_stay_complete",
                        "return type(os.getenv) .. type(os.execute) .. type(os.remove) .. "
                        "type(io.popen) .. type(io.open) .. (os.getenv('PATH') and 'set' or '')",
                        "functionfunctionfunctionfunctionfunctionset"},
        RestrictionCase{"string_dump_still_works", "return #BC > 4 and BC:byte(1) == 27", "true"},

        RestrictionCase{"load_text", "return load('return 1 + 1')()", "2"},
        RestrictionCase{"load_text_with_environment",
                        "return load('return x', 'chunk', 't', {x = 5})()", "5"},
        RestrictionCase{"load_binary", "return select(2, load(BC))", std::string(kBinaryRefused)},
        RestrictionCase{"loadstring_binary", "return select(2, loadstring(BC))",
                        std::string(kBinaryRefused)},
        // A patched dump is what crashes LuaJIT; it never reaches the parser.
        RestrictionCase{"loadstring_patched_binary",
                        "local b = BC:sub(1, 10) .. string.char((BC:byte(11) + 1) % 256) .. "
                        "BC:sub(12) return tostring(loadstring(b)) .. ' ' .. "
                        "select(2, loadstring(b))",
                        "nil " + std::string(kBinaryRefused)},
        // Asking for binary mode does not help.
        RestrictionCase{"load_binary_mode_is_ignored", "return select(2, load(BC, 'x', 'b'))",
                        std::string(kBinaryRefused)},
        RestrictionCase{"load_reader_text",
                        "local parts = {'return ', '4', '2'} local i = 0 "
                        "return load(function() i = i + 1 return parts[i] end)()",
                        "42"},
        // The signature alone in the first piece is enough to refuse.
        RestrictionCase{"load_reader_binary_split_after_first_byte",
                        "local parts = {BC:sub(1, 1), BC:sub(2)} local i = 0 "
                        "return select(2, load(function() i = i + 1 return parts[i] end))",
                        std::string(kBinaryRefused)},
        RestrictionCase{"load_reader_binary_whole",
                        "local done return select(2, load(function() "
                        "if done then return nil end done = true return BC end))",
                        std::string(kBinaryRefused)},
        // LuaJIT refuses bytecode behind a "#" line on its own; it stays refused.
        RestrictionCase{"loadstring_binary_after_hash_line",
                        "return tostring(loadstring('#!/bin/lua\\n' .. BC))", "nil"},

        RestrictionCase{"loadfile_text", "return loadfile(DIR .. '/text.lua')()", "8"},
        RestrictionCase{"loadfile_binary", "return select(2, loadfile(DIR .. '/binary.lua'))",
                        std::string(kBinaryRefused)},
        RestrictionCase{"dofile_text", "return dofile(DIR .. '/text.lua')", "8"},
        RestrictionCase{"dofile_binary", "return dofile(DIR .. '/binary.lua')",
                        std::string(kBinaryRefused)},
        RestrictionCase{"dofile_missing", "return dofile(DIR .. '/missing.lua')", "cannot open"},

        RestrictionCase{"require_text", "return require('text')", "8"},
        RestrictionCase{"require_binary", "return require('binary')",
                        "error loading module 'binary' from file '"},
        RestrictionCase{"require_binary_says_why",
                        "local ok, e = pcall(require, 'binary') return e",
                        std::string(kBinaryRefused)},
        RestrictionCase{"require_missing_lists_places", "return require('missing')",
                        "/missing.lua'"}),
    testing::CaseName());

}  // namespace
}  // namespace varnok::lua

// No script can tell a state restored in a slot from one built fresh: scripts that change
// whatever they can reach run one after another in one slot, and after each a probe sees in the
// next restored state exactly what it sees in a state built with the environment.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "varnok/logging/log.h"
#include "varnok/lua_preload/lambda_states.h"
#include "varnok/lua_preload/lua_preload.h"
#include "varnok/testing/lua_state.h"

namespace varnok::lua_preload {
namespace {

using varnok::testing::eval_lua;

// Everything a script can see of its environment, as one text: every global and module, a few
// levels deep (whatever order pairs takes), sorted, with their types (and numbers, strings and
// booleans as they are); the metatables of strings and _G; the memory count; random draws after a
// seed; the JIT's status.
constexpr char kProbe[] = R"(
local lines = {}
local function describe(value)
  local kind = type(value)
  if kind == 'number' or kind == 'string' or kind == 'boolean' then
    return kind .. ' ' .. tostring(value)
  end
  return kind
end
local function walk(prefix, value, depth)
  lines[#lines + 1] = prefix .. ' = ' .. describe(value)
  if type(value) ~= 'table' or depth == 0 then return end
  local meta = getmetatable(value)
  if meta ~= nil then lines[#lines + 1] = prefix .. ' has a metatable: ' .. describe(meta) end
  for key, inner in pairs(value) do walk(prefix .. '.' .. tostring(key), inner, depth - 1) end
end
walk('_G', _G, 3)
walk('package.loaded', package.loaded, 2)
local string_meta = getmetatable('')
walk('string metatable', string_meta, 2)
lines[#lines + 1] = 'string metatable index is string: ' .. tostring(string_meta.__index == string)
table.sort(lines)
local gc = collectgarbage('count')
math.randomseed(42)
local draws = {}
for i = 1, 5 do draws[i] = math.random(1000000) end
local status = {jit.status()}
for i = 1, #status do status[i] = tostring(status[i]) end
return table.concat(lines, '\n') .. '\ngc ' .. gc .. '\nrandom ' .. table.concat(draws, ' ') ..
  '\njit ' .. table.concat(status, ' ') .. '\nstep ' .. tostring(collectgarbage('step', 0))
)";

struct Change {
  const char* name;
  const char* script;
};

// Each reaches for something else of the state; together they run in one slot in this order.
constexpr Change kChanges[] = {
    {"globals",
     "answer = 42 print = nil json = require('json') string.extra = 1 table.insert = nil"},
    {"string_metatable",
     "getmetatable('').__index = {len = function() return 0 end} "
     "getmetatable('').__add = function() return 1 end"},
    {"global_metatable",
     "setmetatable(_G, {__index = function(_, k) return k end, "
     "__newindex = function() error('no') end})"},
    {"loaded_modules",
     "package.loaded.json = nil package.loaded.socket = 'x' "
     "package.preload.inspect = nil package.path = '' require('inspect')"},
    {"randomseed", "math.randomseed(7) for i = 1, 100 do math.random() end"},
    {"jit_off", "jit.off() jit.opt.start('hotloop=1')"},
    {"jit_traces",
     "local s = 0 for i = 1, 100000 do s = s + i % 7 end "
     "for i = 1, 100000 do s = s + i % 3 end"},
    {"gc_stopped", "collectgarbage('stop') collectgarbage('setpause', 1000)"},
    {"io_buffers",
     "local f = io.tmpfile() f:setvbuf('full') f:write(string.rep('b', 1000)) "
     "io.output(f) io.write('buffered')"},
    {"large_garbage",
     "local t = {} for i = 1, 20000 do t[i] = {tostring(i)} end "
     "keep = string.rep('g', 5000000) collectgarbage('collect')"},
    {"coroutines_and_errors",
     "co = coroutine.wrap(function() coroutine.yield(1) end) co() "
     "pcall(error, setmetatable({}, {__gc = true}))"},
};

class RestoredStateTest : public ::testing::Test {
 protected:
  static constexpr PrintOptions kPrint{.write = false, .lambda_id = "probe"};

  std::string probe(LambdaStates& states) {
    absl::StatusOr<lua::State> state = states.make(0);
    if (!state.ok()) return std::string(state.status().message());
    set_print_options(state->get(), kPrint);
    return eval_lua(state->get(), kProbe);
  }

  void change(const Change& change) {
    absl::StatusOr<lua::State> state = slot_.make(0);
    ASSERT_TRUE(state.ok());
    set_print_options(state->get(), kPrint);
    eval_lua(state->get(), change.script);
  }

  LambdaStates slot_{1};
  LambdaStates built_{0};
};

TEST_F(RestoredStateTest, AfterEachChangeTheNextCallSeesWhatAFreshStateSees) {
  const std::string fresh = probe(built_);
  ASSERT_NE(fresh.find("package.loaded.json = table"), std::string::npos) << fresh.substr(0, 400);
  ASSERT_NE(fresh.find("package.preload.inspect = function"), std::string::npos);
  EXPECT_EQ(probe(slot_), fresh) << "the state the image is taken of";
  for (const Change& each : kChanges) {
    change(each);
    EXPECT_EQ(probe(slot_), fresh) << "after the change " << each.name;
    EXPECT_EQ(probe(built_), fresh) << "the probe itself leaves nothing behind";
  }
  EXPECT_EQ(slot_.slots().slots_made(), 1u);
  EXPECT_TRUE(slot_.slots().image_refusal().ok());
}

// print's options belong to the call that sets them: nothing of them is in the image, and a
// restored state writes as its own call asks.
TEST(RestoredPrintTest, EachCallWritesAsItsOwnOptionsSay) {
  std::vector<std::string> lines;
  log::Options logging;
  logging.target_prefix = std::string(kLogTarget);
  logging.timestamps = false;
  log::install(logging, [&](std::string_view line) { lines.emplace_back(line); });
  LambdaStates slot(1);
  const PrintOptions calls[] = {{.write = true, .lambda_id = "first"},
                                {.write = false, .lambda_id = "second"},
                                {.write = true, .lambda_id = "third"},
                                {.write = true}};
  for (const PrintOptions& options : calls) {
    absl::StatusOr<lua::State> state = slot.make(0);
    ASSERT_TRUE(state.ok());
    set_print_options(state->get(), options);
    eval_lua(state->get(), "print('from', 'call')");
  }
  {
    absl::StatusOr<lua::State> unset = slot.make(0);
    eval_lua(unset->get(), "print('without options')");
  }
  log::install(log::Options{}, [](std::string_view) {});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[INFO  common::lua_preload] from\tcall lambda_id=first\n",
                       "[INFO  common::lua_preload] from\tcall lambda_id=third\n",
                       "[INFO  common::lua_preload] from\tcall\n",
                   }));
  EXPECT_EQ(slot.slots().slots_made(), 1u);
}

}  // namespace
}  // namespace varnok::lua_preload

// Through the real binary: a call sees the same environment whether its state was restored
// from a slot (LAMBDA_STATE_SNAPSHOTS=1) or built for it (0), however much the calls before
// it changed theirs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_fixture.h"

namespace varnok::testing {
namespace {

// Changes what a script can reach of its environment.
constexpr const char* kMutator = R"({handler = function(event)
  leaked = "from an earlier call"
  getmetatable("").__index = {upper = function() return "changed" end}
  math.randomseed(42)
  collectgarbage("stop")
  package.loaded.json = nil
  package.path = "/nowhere/?.lua"
  string.rep = nil
  jit.off()
  local garbage = {}
  for i = 1, 20000 do garbage[i] = {i, tostring(i)} end
  setmetatable(_G, {__index = function() return "ghost" end})
  return {mutated = true}
end})";

// What a call sees of its environment.
constexpr const char* kProbe = R"({handler = function(event)
  local names = {}
  for name, value in pairs(_G) do names[#names + 1] = name .. ":" .. type(value) end
  table.sort(names)
  local loaded = {}
  for name in pairs(package.loaded) do loaded[#loaded + 1] = name end
  table.sort(loaded)
  return {
    globals = table.concat(names, ","),
    loaded = table.concat(loaded, ","),
    leaked = tostring(rawget(_G, "leaked")),
    missing = tostring(not_a_global),
    upper = ("a"):upper(),
    random = math.random(1000000),
    path = package.path,
    rep = type(string.rep),
    jit = tostring((jit.status())),
    kib = math.floor(collectgarbage("count")),
  }
end})";

// The probe's answer first, then after each of `rounds` mutating calls.
std::vector<std::string> probe_answers(const std::string& snapshots, int rounds) {
  ServiceUnderTest service;
  if (!service.start({}, {{"LAMBDA_STATE_SNAPSHOTS", snapshots}})) return {};
  service.store.add_script("mutator", kMutator);
  service.store.add_script("probe", kProbe);
  std::vector<std::string> answers;
  auto probe = [&] {
    RawReply reply = service.run(request_for("probe", std::string("{}")));
    EXPECT_TRUE(reply.status.ok()) << reply.status.error_message();
    answers.push_back(reply.messages.empty() ? "" : reply.messages.front());
  };
  probe();
  for (int round = 0; round < rounds; ++round) {
    RawReply mutated = service.run(request_for("mutator", std::string("{}")));
    EXPECT_TRUE(mutated.status.ok()) << mutated.status.error_message();
    probe();
  }
  return answers;
}

TEST(StateSnapshotsServiceTest, EveryCallSeesTheEnvironmentAsBuilt) {
  // More rounds than a slot bound of a small machine, so that slots are reused.
  constexpr int kRounds = 12;
  const std::vector<std::string> built = probe_answers("0", kRounds);
  const std::vector<std::string> restored = probe_answers("1", kRounds);
  ASSERT_EQ(built.size(), static_cast<size_t>(kRounds + 1));
  ASSERT_EQ(restored.size(), built.size());
  EXPECT_NE(built.front(), "");
  for (size_t i = 0; i < built.size(); ++i) {
    SCOPED_TRACE("probe " + std::to_string(i));
    EXPECT_EQ(built[i], built.front());
    EXPECT_EQ(restored[i], built.front());
  }
}

}  // namespace
}  // namespace varnok::testing

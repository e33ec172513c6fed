// LuaJIT's own cost in fresh states, through the plain Lua C API so that the
// same source builds against our LuaJIT and against Debian's (compare.sh).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <lua.hpp>
#include <string>

namespace {

void* allocate(void* /*ud*/, void* block, size_t /*old_size*/, size_t new_size) {
  if (new_size == 0) {
    std::free(block);
    return nullptr;
  }
  return std::realloc(block, new_size);
}

// A fresh state with the standard libraries, as every call gets one.
class FreshState {
 public:
  FreshState() : L_(lua_newstate(allocate, nullptr)) {
    if (L_ == nullptr) L_ = luaL_newstate();  // builds without GC64 refuse allocators
    luaL_openlibs(L_);
  }
  FreshState(const FreshState&) = delete;
  FreshState& operator=(const FreshState&) = delete;
  ~FreshState() { lua_close(L_); }

  // Runs `code` and gives its number result; a failure ends the benchmark run.
  double run(const std::string& code) {
    if (luaL_loadstring(L_, code.c_str()) != 0 || lua_pcall(L_, 0, 1, 0) != 0) {
      std::fprintf(stderr, "script failed: %s\n", lua_tostring(L_, -1));
      std::exit(EXIT_FAILURE);
    }
    const double result = lua_tonumber(L_, -1);
    lua_pop(L_, 1);
    return result;
  }

 private:
  lua_State* L_;
};

// A CPU-bound handler: the hook check compiled into its trace is what a build
// with hook checks may pay while no hook is set.
void BM_CompiledLoop(benchmark::State& state) {
  constexpr char kLoop[] =
      "local s = 0 for i = 1, 3000000 do s = (s + i * 3) % 1000003 end return s";
  for (auto _ : state) {
    FreshState lua;
    benchmark::DoNotOptimize(lua.run(kLoop));
  }
}
BENCHMARK(BM_CompiledLoop)->Unit(benchmark::kMillisecond);

// A short handler (loops of 100 iterations: a table filled, summed and sorted
// with a Lua comparator) in a fresh state, with the JIT's loop threshold and
// machine-code area size as arguments (0: LuaJIT's default). Two threads, as
// two workers: a state's machine-code area changes its protection, and each
// change is felt by every core the process runs on.
void BM_FreshStateWork(benchmark::State& state) {
  constexpr char kWork[] =
      "local t = {} for i = 1, 100 do t[i] = (i * 7919) % 101 end "
      "local s = 0 for i = 1, #t do s = s + t[i] end "
      "table.sort(t, function(a, b) return a > b end) return s + t[1]";
  std::string options;
  if (state.range(0) > 0) options += "'hotloop=" + std::to_string(state.range(0)) + "',";
  if (state.range(1) > 0) options += "'sizemcode=" + std::to_string(state.range(1)) + "',";
  const std::string setup =
      options.empty() ? std::string()
                      : "require('jit.opt').start(" + options.substr(0, options.size() - 1) + ") ";
  for (auto _ : state) {
    FreshState lua;
    benchmark::DoNotOptimize(lua.run(setup + kWork));
  }
}
BENCHMARK(BM_FreshStateWork)
    ->ArgNames({"hotloop", "sizemcode"})
    ->Args({0, 0})
    ->Args({0, 8})
    ->Args({0, 16})
    ->Args({200, 0})
    ->Args({1000, 0})
    ->Threads(2)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

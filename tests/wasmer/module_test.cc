// Compiling and validating modules, their import and export lists, and the limits applied to
// what a module may ask for.
#include <gmock/gmock.h>

#include <cstdint>
#include <string>

#include "varnok/testing/case_name.h"
#include "wasmer_fixture.h"

namespace varnok::wasmer {
namespace {

using varnok::testing::WasmerTest;

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Unsigned LEB128: seven bits per byte, lowest first, with the top bit set while more follow.
// 16000 is 125 * 128 + 0 and becomes 80 7d. The loop tests at the end so that 0 still produces one
// byte.
std::string leb128(uint32_t value) {
  std::string bytes;
  do {
    uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    bytes.push_back(static_cast<char>(byte));
  } while (value != 0);
  return bytes;
}

// Every section is its id, the byte length of its content, then the content. Taking the length
// from the string keeps it right when the body changes.
std::string section(uint8_t id, const std::string& content) {
  return std::string(1, static_cast<char>(id)) + leb128(content.size()) + content;
}

// A module with one function "f" of type () -> (`result`) (result 0: none) declaring `locals`
// i32 locals, with the body `code` (which must end with 0x0b).
std::string one_function_module(uint32_t locals, char result, const std::string& code) {
  // The explicit lengths are needed because the literals contain zero bytes, at which a plain
  // conversion from a C string would stop. Both forms declare one function type without
  // parameters; the second ends in a result count of 1, so the result type byte must follow.
  std::string type = result == 0 ? std::string("\x01\x60\x00\x00", 4)
                                 : std::string("\x01\x60\x00\x01", 4) + result;
  // No locals is an empty list, a single zero byte. Otherwise one group holds a count and the type
  // i32 (0x7f), so even 20000 locals take just 5 bytes.
  std::string local_decls =
      locals == 0 ? std::string(1, '\0') : std::string("\x01") + leb128(locals) + "\x7f";
  std::string body = local_decls + code;
  // Sections must appear in ascending id order: types, functions, exports, code. The export
  // literal is split before the f because a hex escape takes every hex digit that follows, and
  // "\x01f" would be one character.
  return std::string("\0asm\x01\0\0\0", 8) + section(1, type) +
         section(3, std::string("\x01\x00", 2)) +
         section(7, std::string("\x01\x01"
                                "f\x00\x00",
                                5)) +
         section(10, "\x01" + leb128(body.size()) + body);
}

class ModuleTest : public WasmerTest {
 protected:
  // Passing the length keeps zero bytes in the module, and using a global avoids escaping binary
  // data inside Lua source.
  void set_global(const char* name, const std::string& bytes) {
    lua_pushlstring(L, bytes.data(), bytes.size());
    lua_setglobal(L, name);
  }
};

TEST_F(ModuleTest, HandBuiltModuleRuns) {
  set_global("bytes", one_function_module(0, '\x7f', "\x41\x2a\x0b"));  // i32.const 42
  EXPECT_EQ(run("return wasmer.Instance(wasmer.Module(wasmer.Store(), bytes)).exports.f()"), "42");
}

struct InvalidCase {
  std::string name;
  std::string bytes;
  std::string message;
  friend void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }
};

class InvalidModuleTest : public ModuleTest, public ::testing::WithParamInterface<InvalidCase> {};

// The same bytes go through both entry points: the constructor raises an error, while validate
// returns false and the message as ordinary results, so no "error: " prefix appears.
TEST_P(InvalidModuleTest, IsRejectedWithWabtsMessage) {
  set_global("bytes", GetParam().bytes);
  EXPECT_THAT(
      run("return wasmer.Module(wasmer.Store(), bytes)"),
      AllOf(StartsWith("error: "), HasSubstr("invalid module: "), HasSubstr(GetParam().message)));
  EXPECT_THAT(run("return wasmer.Module.validate(wasmer.Store(), bytes)"),
              AllOf(StartsWith("false invalid module: "), HasSubstr(GetParam().message)));
}

// TruncatedSection announces 5 bytes of content and supplies one. MissingResult declares an i32
// result but its body only ends, which leaves the stack empty. The other function case fails on
// its first opcode.
INSTANTIATE_TEST_SUITE_P(
    Bytes, InvalidModuleTest,
    ::testing::Values(
        InvalidCase{"Empty", "", "error"},
        InvalidCase{"NotWasm", "hello, world", "bad magic value"},
        InvalidCase{"WrongVersion", std::string("\0asm\x02\0\0\0", 8), "bad wasm file version"},
        InvalidCase{"TruncatedSection", std::string("\0asm\x01\0\0\0\x01\x05\x01", 11), "error"},
        InvalidCase{"MissingResult", one_function_module(0, '\x7f', "\x0b"), "type mismatch"},
        InvalidCase{"UnknownOpcode", one_function_module(0, 0, "\xff\x0b"), "unexpected opcode"}),
    varnok::testing::CaseName());

TEST_F(ModuleTest, ValidateAcceptsAGoodModule) {
  EXPECT_EQ(run("return wasmer.Module.validate(wasmer.Store(), wasm_bytes('basics'))"), "true");
}

// Names are collected in list order, so the first three also check the order. The last nil means
// that the table declares no maximum, while the memory reports its 4 pages.
TEST_F(ModuleTest, ListsExports) {
  EXPECT_EQ(
      run(R"(
    local module = wasmer.Module(wasmer.Store(), wasm_bytes('basics'))
    local by_name, names = {}, {}
    for _, export in ipairs(module.exports) do
      by_name[export.name] = export
      names[#names + 1] = export.name .. ':' .. export.kind
    end
    local memory, swap = by_name.memory, by_name.swap
    return table.concat(names, ',', 1, 3), #names,
           memory.minimum, memory.maximum,
           table.concat(swap.params, ' '), table.concat(swap.results, ' '),
           by_name.counter.type, by_name.counter.mutable,
           by_name.table.type, by_name.table.minimum, by_name.table.maximum
  )"),
      "memory:memory,add:function,fib:function 19 1 4 i32 i64 i64 i32 i32 true funcref 1 nil");
}

// Each line spells out one signature, so the order, the parameter types and the result types are
// compared together. An import without any, such as fail, leaves both lists empty rather than nil,
// or table.concat would raise.
TEST_F(ModuleTest, ListsImports) {
  EXPECT_EQ(run(R"(
    local module = wasmer.Module(wasmer.Store(), wasm_bytes('imports'))
    local lines = {}
    for _, import in ipairs(module.imports) do
      lines[#lines + 1] = import.namespace .. '.' .. import.name .. '(' ..
                          table.concat(import.params, ',') .. ')' ..
                          table.concat(import.results, ',')
    end
    return table.concat(lines, ' '), #module.exports
  )"),
            "env.add(i32,i32)i32 env.log(i32,f64) env.fail() env.twice(i64)i64 4");
}

// The refusal comes from compiling; no instance is made.
TEST_F(ModuleTest, MemoryLargerThanTheLimitIsRejected) {
  EXPECT_THAT(run("return wasmer.Module(wasmer.Store(), wasm_bytes('large_memory'))"),
              HasSubstr("memory 0 starts at 2000 pages, more than the limit of 1024 pages"));
}

TEST_F(ModuleTest, FunctionsWithHugeFramesAreRejected) {
  // Each call of such a function would put 20000 locals on wabt's unbounded value stack.
  set_global("huge", one_function_module(20000, 0, "\x0b"));
  // Counterpart just under the limit: 20000 locals are reported as 20002 slots, over 16384, while
  // this module must still load and run.
  set_global("large", one_function_module(16000, 0, "\x0b"));
  EXPECT_THAT(run("return wasmer.Module(wasmer.Store(), huge)"),
              HasSubstr("function 0 may need 20002 value stack slots per call, more than the "
                        "limit of 16384"));
  // Counting with select tells a call without results from one that returns nil, which would count
  // as 1.
  EXPECT_EQ(
      run("return select('#', wasmer.Instance(wasmer.Module(wasmer.Store(), large)).exports.f())"),
      "0");
}

// The last case passes an object of another wasmer class, so the check has to look at the class
// and not merely at whether the value is userdata.
TEST_F(ModuleTest, ModuleNeedsAStoreAndBytes) {
  EXPECT_THAT(run("return wasmer.Module('x')"), HasSubstr("wasmer.Store expected"));
  EXPECT_THAT(run("return wasmer.Module(wasmer.Store())"), HasSubstr("string expected"));
  EXPECT_THAT(run("return wasmer.Instance(wasmer.Store())"), HasSubstr("wasmer.Module expected"));
}

TEST_F(ModuleTest, ClassesAreCallableAndHaveNew) {
  EXPECT_EQ(run(R"(
    local store = wasmer.Store.new()
    local module = wasmer.Module.new(store, wasm_bytes('basics'))
    local instance = wasmer.Instance.new(module, wasmer.Imports.new())
    return tostring(store), tostring(module), tostring(instance), tostring(instance.exports),
           rawequal(instance.module, module), instance.exports.fib(7)
  )"),
            "Store Module Instance Exports true 13");
}

// getmetatable returns the __metatable field when there is one; here it is false, which keeps
// scripts away from the real metatable. The last two entries are class tables, the others are
// objects.
TEST_F(ModuleTest, MetatablesAreHidden) {
  EXPECT_EQ(run(R"(
    local store = wasmer.Store()
    local instance = instantiate('basics')
    local results = {}
    for _, object in ipairs({store, wasmer.Module(store, wasm_bytes('basics')), instance,
                             instance.exports, instance.exports.memory, wasmer.Imports(),
                             wasmer.WasmPtr_u8(0), wasmer.Store, wasmer.Instance}) do
      results[#results + 1] = tostring(getmetatable(object))
    end
    return table.concat(results, ' ')
  )"),
            "false false false false false false false false false");
}

// A name that is neither an export nor a method reads as nil instead of raising an error.
TEST_F(ModuleTest, ExportNamesShadowMethods) {
  // basics.wasm exports a memory named "memory", so exports.memory is that memory; the
  // method stays reachable through the class table.
  EXPECT_EQ(run(R"(
    local e = instantiate('basics').exports
    return tostring(e.memory), rawequal(wasmer.Exports.memory(e, 'memory'), e.memory),
           type(e.call), e.nonexistent
  )"),
            "Memory(1 pages) true function nil");
}

}  // namespace
}  // namespace varnok::wasmer

// Linear memories, typed values and reading strings through WasmPtr_u8.
#include <gmock/gmock.h>

#include "varnok/testing/case_name.h"
#include "wasmer_fixture.h"

namespace varnok::wasmer {
namespace {

using varnok::testing::WasmerTest;

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// e and m are globals because each run is a chunk of its own and locals would not reach the next
// one. A chunk that returns nothing yields an empty string, so any setup error stops the test
// here.
class MemoryTest : public WasmerTest {
 protected:
  // `e`: exports of basics.wasm (memory of 1 page, at most 4); `m`: its memory.
  void SetUp() override { ASSERT_EQ(run("e = instantiate('basics').exports\nm = e.memory"), ""); }
};

TEST_F(MemoryTest, ReportsItsSize) {
  EXPECT_EQ(run("return m:size(), m:data_size(), tostring(m)"), "1 65536 Memory(1 pages)");
}

// 121 is 'y', the second byte of the string written at 200, and 0x41 is 'A'. The five bytes from
// 199 cover 'xyz' at 200 to 202 and one untouched zero byte on either side, so a write that strays
// by one shows.
TEST_F(MemoryTest, LuaAndWasmSeeEachOthersWrites) {
  EXPECT_EQ(run(R"(
    m:write(200, 'xyz')
    e.store8(300, 0x41)
    return e.load8(201), m:read(300, 1), m:read(199, 5) == '\0xyz\0'
  )"),
            "121 A true");
}

// An empty read exactly at the end, offset 65536, is allowed and gives an empty string, which is
// why the expected text ends in a space. One byte further it is an error, as ReadStartsPastEnd
// checks.
TEST_F(MemoryTest, ReadAndWriteUpToTheLastByte) {
  EXPECT_EQ(
      run("m:write(65535, 'z')\nreturn m:read(65535, 1), #m:read(0, 65536), m:read(65536, 0)"),
      "z 65536 ");
}

struct OutOfBoundsCase {
  std::string name;
  std::string statement;
  // GoogleTest finds this overload by argument-dependent lookup and prints the case name instead
  // of the raw bytes of the struct.
  friend void PrintTo(const OutOfBoundsCase& c, std::ostream* os) { *os << c.name; }
};

class MemoryBoundsTest : public MemoryTest,
                         public ::testing::WithParamInterface<OutOfBoundsCase> {};

TEST_P(MemoryBoundsTest, RaisesAndChangesNothing) {
  EXPECT_THAT(run(GetParam().statement),
              AllOf(StartsWith("error: "), HasSubstr("out of bounds memory access")));
  // The last two bytes must still be zero. WritePastEnd would leave an 'a' at 65535 if the write
  // stored what fits before it noticed the overrun.
  EXPECT_EQ(run("return m:read(65534, 2) == '\\0\\0', m:data_size()"), "true 65536");
}

// Two cases would slip through if offset plus length were added in 32 bits: 4294967295 + 1 wraps
// to 0, and the length 4294967296 truncates to 0. PointerPastEnd overruns by a single byte, since
// 65530 + 7 = 65537.
INSTANTIATE_TEST_SUITE_P(
    OutOfBounds, MemoryBoundsTest,
    ::testing::Values(OutOfBoundsCase{"ReadPastEnd", "m:read(65535, 2)"},
                      OutOfBoundsCase{"ReadStartsPastEnd", "m:read(65537, 0)"},
                      OutOfBoundsCase{"ReadHuge", "m:read(1, 4294967296)"},
                      OutOfBoundsCase{"WritePastEnd", "m:write(65535, 'ab')"},
                      OutOfBoundsCase{"WriteFarAway", "m:write(4294967295, 'a')"},
                      OutOfBoundsCase{"PointerPastEnd",
                                      "wasmer.WasmPtr_u8(65530):read_utf8_string(m, 7)"},
                      OutOfBoundsCase{"DerefPastEnd", "wasmer.WasmPtr_u8(65536):deref(m)"}),
    varnok::testing::CaseName());

// These fail as bad arguments before any bounds check, so the message differs from the out of
// bounds one.
TEST_F(MemoryTest, RejectsOffsetsThatAreNotWholeNumbers) {
  EXPECT_THAT(run("m:read(-1, 1)"), HasSubstr("expected a whole number"));
  EXPECT_THAT(run("m:read(0.5, 1)"), HasSubstr("expected a whole number"));
  EXPECT_THAT(run("m:write(0, {})"), HasSubstr("string expected"));
}

struct ArgumentTextCase {
  std::string name;
  std::string statement;
  std::string text;  // the whole error, as luaL_argerror words it
  friend void PrintTo(const ArgumentTextCase& c, std::ostream* os) { *os << c.name; }
};

class ArgumentTextTest : public MemoryTest,
                         public ::testing::WithParamInterface<ArgumentTextCase> {};

// The function is named from its call site and a method call does not count its self.
TEST_P(ArgumentTextTest, WordsItAsLuasOwnLibraries) {
  // Compares the whole text, so the position, argument number and function name all count, not
  // just the reason.
  EXPECT_EQ(run(GetParam().statement), "error: " + GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ArgumentTextTest,
    ::testing::Values(
        ArgumentTextCase{"MethodCall", "m:read(-1, 1)",
                         "[string \"test\"]:1: bad argument #1 to 'read' (expected a whole "
                         "number from 0 to 4294967296)"},
        ArgumentTextCase{"ClassFunction", "wasmer.Memory.write(m, 0, {})",
                         "[string \"test\"]:1: bad argument #3 to 'write' (string expected, got "
                         "table)"},
        ArgumentTextCase{"BadSelf", "local t = {read = m.read}\nt:read(0, 1)",
                         "[string \"test\"]:2: calling 'read' on bad self (wasmer.Memory "
                         "expected, got table)"},
        ArgumentTextCase{"Missing", "m:grow()",
                         "[string \"test\"]:1: bad argument #1 to 'grow' (number expected, got "
                         "no value)"}),
    varnok::testing::CaseName());

// Both ways to grow return the size before growing, so 1 + 1 + 2 pages gives the results 1 and 2
// and ends at 4 pages, or 4 * 65536 = 262144 bytes. The order of the calls in the return list
// matters.
TEST_F(MemoryTest, GrowsUpToItsMaximum) {
  EXPECT_EQ(run("return m:grow(1), e.grow(2), m:size(), e.pages(), m:data_size()"),
            "1 2 4 4 262144");
  // Past the maximum the Lua method raises an error, whereas the wasm instruction below reports
  // -1.
  EXPECT_THAT(run("return m:grow(1)"),
              HasSubstr("cannot grow memory of 4 pages by 1 pages: the maximum is 4 pages"));
  // Growing by 0 at the maximum still succeeds and returns the current size.
  EXPECT_EQ(run("return e.grow(1), m:grow(0), m:size()"), "-1 4 4");
}

// The module starts with 1 page, so growing by 1023 lands exactly on the limit of 1024 and one
// page more is refused.
TEST_F(WasmerTest, MemoryWithoutMaximumStopsAtThePageLimit) {
  EXPECT_EQ(run(R"(
    local e = instantiate('unbounded_memory').exports
    return e.grow(1023), e.grow(1), e.memory:size()
  )"),
            "1 -1 1024");
}

// The limit is inclusive: 1025 pages are refused at creation, while a memory that starts empty may
// grow to exactly 1024. A maximum smaller than the minimum is refused too.
TEST_F(WasmerTest, HostMadeMemoryIsBoundedToo) {
  EXPECT_THAT(run("wasmer.Memory(wasmer.Store(), 1025)"), HasSubstr("larger than the limit"));
  EXPECT_THAT(run("wasmer.Memory(wasmer.Store(), 2, 1)"), HasSubstr("below its minimum"));
  EXPECT_EQ(run("local m = wasmer.Memory(wasmer.Store(), 0)\nreturn m:grow(1024), m:size()"),
            "0 1024");
}

// rawequal skips any __eq metamethod, so both lookups must return the very same Lua object as
// e.memory, not an equal wrapper.
TEST_F(MemoryTest, ExportsFindMemoriesByNameOrFirst) {
  EXPECT_EQ(run(R"(
    return rawequal(wasmer.Exports.memory(e), m), rawequal(wasmer.Exports.memory(e, 'memory'), m)
  )"),
            "true true");
  // add is exported, but as a function, so a lookup by name must also check the kind.
  EXPECT_THAT(run("return wasmer.Exports.memory(e, 'add')"),
              HasSubstr("no memory export named 'add'"));
}

// The length is in bytes, not characters: 13 for the ASCII part and 3 for the check mark make 16.
// 72 is the code of 'H'. The last result compares two separate pointer objects, so equality goes
// by offset.
TEST_F(MemoryTest, PointerReadsUtf8Strings) {
  EXPECT_EQ(run(R"(
    local p = wasmer.WasmPtr_u8(16)
    return p:read_utf8_string(m, 16), p:read_utf8_string_with_nul(m), p:deref(m), p:offset(),
           tostring(p), p == wasmer.WasmPtr_u8(16)
  )"),
            "Hello, wasm! \xe2\x9c\x93 Hello, wasm! \xe2\x9c\x93 72 16 WasmPtr_u8(16) true");
}

struct BadUtf8Case {
  std::string name;
  std::string bytes;  // a Lua string literal
  friend void PrintTo(const BadUtf8Case& c, std::ostream* os) { *os << c.name; }
};

class BadUtf8Test : public MemoryTest, public ::testing::WithParamInterface<BadUtf8Case> {};

TEST_P(BadUtf8Test, PointerRefusesIt) {
  // The literal is pasted twice, once as the data and once behind Lua's length operator, so the
  // read covers exactly the bytes written.
  std::string result =
      run("m:write(1000, " + GetParam().bytes + ")\n" +
          "return wasmer.WasmPtr_u8(1000):read_utf8_string(m, #" + GetParam().bytes + ")");
  EXPECT_THAT(result,
              AllOf(StartsWith("error: "), HasSubstr("string at offset 1000 is not valid UTF-8")));
}

// Lua escapes are decimal. Both overlong forms spell '/' in more bytes than it needs, Surrogate is
// U+D800, and AboveUnicode is U+110000, one past the last code point. Truncated lacks the third
// byte of a three-byte sequence.
INSTANTIATE_TEST_SUITE_P(Invalid, BadUtf8Test,
                         ::testing::Values(BadUtf8Case{"StrayContinuation", R"('a\128')"},
                                           BadUtf8Case{"Truncated", R"('\226\156')"},
                                           BadUtf8Case{"Overlong", R"('\192\175')"},
                                           BadUtf8Case{"OverlongThreeBytes", R"('\224\128\175')"},
                                           BadUtf8Case{"Surrogate", R"('\237\160\128')"},
                                           BadUtf8Case{"AboveUnicode", R"('\244\144\128\128')"},
                                           BadUtf8Case{"ByteFF", R"('\255')"}),
                         varnok::testing::CaseName());

TEST_F(MemoryTest, PointerChecksTheDataSegmentWithInvalidBytes) {
  // The reported position counts from 0 at the pointer: bytes 0 to 3 are "bad " and byte 4 is the
  // first invalid one.
  EXPECT_THAT(run("return wasmer.WasmPtr_u8(64):read_utf8_string_with_nul(m)"),
              HasSubstr("not valid UTF-8 (byte 4)"));
  // Only the requested range is validated, so a read that stops before the invalid byte succeeds.
  EXPECT_EQ(run("return wasmer.WasmPtr_u8(64):read_utf8_string(m, 4)"), "bad ");
}

// The pointer is at the last byte and that byte is not zero, so the search must stop at the end of
// the memory with an error.
TEST_F(MemoryTest, StringWithoutTerminatorIsAnError) {
  EXPECT_THAT(
      run("m:write(65535, 'x')\nreturn wasmer.WasmPtr_u8(65535):read_utf8_string_with_nul(m)"),
      HasSubstr("no NUL byte after offset 65535"));
}

struct ValueCase {
  std::string name;
  std::string expression;
  std::string expected;
  friend void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }
};

class ValueTest : public WasmerTest, public ::testing::WithParamInterface<ValueCase> {};

// An expression may hold several values separated by commas; run joins them with spaces.
TEST_P(ValueTest, Evaluates) {
  EXPECT_EQ(run("local V = wasmer.Value\nreturn " + GetParam().expression), GetParam().expected);
}

// 64-bit values go in and out as text because a Lua number, a double, is exact only up to 2^53.
// Unsigned input wraps to the signed value of the same bits, so 4294967295 becomes -1. The
// parentheses around pcall keep its first result and drop the error message.
INSTANTIATE_TEST_SUITE_P(
    Values, ValueTest,
    ::testing::Values(
        ValueCase{"I32", "V.i32(-5):type(), V.i32(-5):value()", "i32 -5"},
        ValueCase{"I32FromUnsigned", "V.i32(4294967295):value()", "-1"},
        ValueCase{"I64ExactText", "tostring(V.i64('-9223372036854775808'))",
                  "-9223372036854775808"},
        ValueCase{"I64FromUnsignedText", "tostring(V.i64('18446744073709551615'))", "-1"},
        ValueCase{"F32", "V.f32(0.1):type(), tostring(V.f32(0.1))", "f32 0.100000001"},
        ValueCase{"F64", "V('f64', 0.1):value() == 0.1", "true"},
        ValueCase{"Equality", "V.i32(3) == V.i32(3), V.i32(3) == V.i64(3)", "true false"},
        ValueCase{"I32Fraction", "(pcall(V.i32, 1.5))", "false"},
        ValueCase{"I64BadText", "(pcall(V.i64, '12x'))", "false"},
        ValueCase{"UnknownKind", "(pcall(V, 'v128', 1))", "false"},
        ValueCase{"HiddenMetatable", "getmetatable(V.i32(1)), getmetatable(V)", "false false"}),
    varnok::testing::CaseName());

}  // namespace
}  // namespace varnok::wasmer

// The FileInfo userdata: its three read-only fields and everything else refused.
#include "lambda_server/v1/context/file_info.h"

#include <gtest/gtest.h>

#include "varnok/testing/lua_state.h"

namespace varnok::lambda_server::v1 {
namespace {

class FileInfoTest : public varnok::testing::LuaStateTest {
 protected:
  // Leaves the record as the Lua global f, which the scripts in these tests read. A second call
  // would replace it.
  void set_file(wire::store_v1::FileInfo record) {
    push_file_info(L, std::move(record));
    lua_setglobal(L, "f");
  }
};

// Fills in created_at as well, so that UnknownKeysFail refuses a field that really has a value in
// the record.
wire::store_v1::FileInfo record(std::string id, uint32_t size, std::string filename) {
  wire::store_v1::FileInfo info;
  info.id = std::move(id);
  info.size = size;
  info.filename = std::move(filename);
  info.created_at = wire::store_v1::Timestamp{.seconds = 1700000000, .nanos = 5};
  return info;
}

TEST_F(FileInfoTest, ReadsTheRecord) {
  set_file(record("0b5c", 12, "deploy.yaml"));
  EXPECT_EQ(eval("return f.id .. '|' .. f.filename .. '|' .. f.size"), "0b5c|deploy.yaml|12");
  // Checked apart from the values, because the .. operator turns numbers into strings and would
  // hide a size stored as text.
  EXPECT_EQ(eval("return type(f.id) .. type(f.filename) .. type(f.size)"), "stringstringnumber");
  EXPECT_EQ(eval("return type(f)"), "userdata");
}

TEST_F(FileInfoTest, EmptyRecordGivesEmptyStringsAndZero) {
  set_file(wire::store_v1::FileInfo{});
  EXPECT_EQ(eval("return string.format('%q %q %s', f.id, f.filename, f.size)"), "\"\" \"\" 0");
}

// 4294967295 is 2^32 - 1, the top of the uint32_t range. A detour through a signed 32-bit integer
// would show up here as -1.
TEST_F(FileInfoTest, LargestSizeKeepsItsValue) {
  set_file(record("x", 4294967295u, "big"));
  EXPECT_EQ(eval("return string.format('%.0f', f.size)"), "4294967295");
  EXPECT_EQ(eval("return f.size == 2^32 - 1"), "true");
}

TEST_F(FileInfoTest, UnknownKeysFail) {
  set_file(record("x", 1, "a"));
  // The record has a creation time, but scripts cannot read it.
  EXPECT_EQ(error_of("return f.created_at"),
            "[string \"test\"]:1: attempt to get an unknown field 'created_at'");
  EXPECT_EQ(error_of("return f.name"),
            "[string \"test\"]:1: attempt to get an unknown field 'name'");
  // A key that is not a string is refused like any other, with its text form in the message.
  EXPECT_EQ(error_of("return f[1]"), "[string \"test\"]:1: attempt to get an unknown field '1'");
  EXPECT_EQ(eval("local ok, e = pcall(function() return f.size_bytes end) return ok"), "false");
}

TEST_F(FileInfoTest, AssignmentIsRefusedAndChangesNothing) {
  set_file(record("x", 1, "a"));
  // Real fields and invented ones fail with the same message, so a script cannot add a field
  // either.
  EXPECT_EQ(error_of("f.id = 'y'"),
            "[string \"test\"]:1: attempt to set field 'id' of read-only FileInfo");
  EXPECT_EQ(error_of("f.size = 2"),
            "[string \"test\"]:1: attempt to set field 'size' of read-only FileInfo");
  EXPECT_EQ(error_of("f.extra = 2"),
            "[string \"test\"]:1: attempt to set field 'extra' of read-only FileInfo");
  // Reads the fields again after the refused writes: id "x" followed by size 1.
  EXPECT_EQ(eval("return f.id .. f.size"), "x1");
}

TEST_F(FileInfoTest, MetatableIsHidden) {
  set_file(record("x", 1, "a"));
  // Lua returns the metatable's __metatable field in place of the table when there is one. The
  // answer false, and not nil, shows that a metatable exists but is withheld.
  EXPECT_EQ(eval("return getmetatable(f)"), "false");
  // setmetatable accepts only a table as its first argument, so it raises an error for a userdata
  // and pcall reports false.
  EXPECT_EQ(eval("return pcall(setmetatable, f, {})"), "false");
}

}  // namespace
}  // namespace varnok::lambda_server::v1

// Lambdas from ID.lua files: which identifiers are refused, and what a look-up answers.
#include "varnok/dev_store/lambda_directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.h"
#include "varnok/testing/case_name.h"
#include "varnok/testing/status_is.h"

namespace varnok::dev_store {
namespace {

using varnok::testing::StatusIs;

struct IdCase {
  std::string name;
  std::string id;
  bool accepted;
};

void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }

class LambdaIdTest : public ::testing::TestWithParam<IdCase> {};

// Works on the identifier alone, without any directory or file, so the verdict cannot depend on
// what exists on disk.
TEST_P(LambdaIdTest, RefusesIdentifiersThatCouldLeaveTheDirectory) {
  absl::Status status = validate_lambda_id(GetParam().id);
  if (GetParam().accepted) {
    EXPECT_TRUE(status.ok()) << status;
  } else {
    EXPECT_THAT(status, StatusIs(absl::StatusCode::kInvalidArgument));
  }
}

// A single dot is accepted because "." plus ".lua" is the ordinary file name "..lua", while ".."
// is refused even in the middle of a name. The NUL case passes its length, 3, because the string
// would otherwise end at the NUL and become the accepted identifier "a".
INSTANTIATE_TEST_SUITE_P(
    Ids, LambdaIdTest,
    ::testing::Values(IdCase{"plain", "hello", true}, IdCase{"dotted", "hello.v2", true},
                      IdCase{"uuid", "6f1c-22ab", true}, IdCase{"single_dot", ".", true},
                      IdCase{"empty", "", false}, IdCase{"parent", "..", false},
                      IdCase{"parent_prefix", "../secret", false},
                      IdCase{"dots_inside", "a..b", false}, IdCase{"slash", "a/b", false},
                      IdCase{"absolute", "/etc/passwd", false},
                      IdCase{"nul", std::string("a\0b", 3), false}),
    varnok::testing::CaseName());

class LambdaDirectoryTest : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of the statement, so the contents are on disk before
  // the next look-up. Writing again replaces the old contents.
  void write(const std::string& file, const std::string& contents) {
    std::ofstream(dir_.path() / file, std::ios::binary) << contents;
  }

  TempDir dir_;
  // Must stay below dir_: members are initialised in declaration order, and this one needs the
  // finished path.
  LambdaDirectory lambdas_{dir_.path()};
};

TEST_F(LambdaDirectoryTest, ReadsTheFileAgainOnEveryLookUp) {
  write("hello.lua", "return 1");
  EXPECT_EQ(lambdas_.read_script("hello").value_or("?"), "return 1");
  // The same LambdaDirectory object must see the new text, so a script cannot be cached between
  // look-ups.
  write("hello.lua", "return 2");
  EXPECT_EQ(lambdas_.read_script("hello").value_or("?"), "return 2");
}

TEST_F(LambdaDirectoryTest, UnknownLambdaIsNotFoundAndNamesIt) {
  absl::StatusOr<std::string> script = lambdas_.read_script("missing");
  EXPECT_THAT(script, StatusIs(absl::StatusCode::kNotFound, ::testing::HasSubstr("missing")));
}

TEST_F(LambdaDirectoryTest, DirectoryNamedLikeALambdaIsNotOne) {
  // The path exists under the right name, so a check for existence alone would not be enough.
  std::filesystem::create_directory(dir_.path() / "folder.lua");
  EXPECT_THAT(lambdas_.read_script("folder"), StatusIs(absl::StatusCode::kNotFound));
}

TEST_F(LambdaDirectoryTest, EscapingIdentifierIsRefusedEvenWhenTheTargetExists) {
  std::filesystem::create_directory(dir_.path() / "inner");
  LambdaDirectory inner(dir_.path() / "inner");
  // Lies one level above inner, exactly where "../outside" points. The expected code is therefore
  // kInvalidArgument: the identifier is refused, not looked up and missed.
  write("outside.lua", "return 'outside'");
  EXPECT_THAT(inner.read_script("../outside"), StatusIs(absl::StatusCode::kInvalidArgument));
}

TEST_F(LambdaDirectoryTest, ScriptThatIsNotUtf8IsRefused) {
  // The byte 0xff never occurs in valid UTF-8.
  write("binary.lua", "return '\xff'");
  EXPECT_THAT(lambdas_.read_script("binary"), StatusIs(absl::StatusCode::kFailedPrecondition));
}

}  // namespace
}  // namespace varnok::dev_store

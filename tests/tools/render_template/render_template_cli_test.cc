// varnok-render-template as a template author runs it: output byte for byte, and the exit
// status of each kind of failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "varnok/settings/environment.h"

namespace {

namespace fs = std::filesystem;

// Each test writes its inputs into a temporary directory of its own, runs the tool through the
// shell and compares what comes back in a ToolRun. SetUp must find the tool and make the directory
// before a test can write or run, and TearDown removes it again. run() sends both output streams
// to files in that directory and reads them once the command has ended, so a second run in one
// test replaces the files but not a ToolRun already returned.
struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

class RenderTemplateCli : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::optional<std::string> bin =
        varnok::settings::env_value("VARNOK_BIN_DIR", varnok::settings::EnvText::kAnyBytes);
    // A fatal failure here leaves SetUp before the empty optional is dereferenced, and GoogleTest
    // then skips the test body.
    ASSERT_TRUE(bin.has_value()) << "VARNOK_BIN_DIR is not set";
    tool_ = fs::path(*bin) / "varnok-render-template";
    ASSERT_TRUE(fs::exists(tool_)) << tool_;
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer ending in them; dir_
    // is taken from that buffer only after the call.
    std::string dir_template = (fs::temp_directory_path() / "render_template_XXXXXX").string();
    ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
    dir_ = dir_template;
  }
  void TearDown() override {
    // The error_code overload reports a failed removal without throwing. TearDown also runs after
    // a failed SetUp, when dir_ may still be empty and there is nothing to remove.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path write(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool can open it. Writing the same name again replaces the content.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // A file that cannot be opened reads as an empty string, just as an empty file does.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Runs the tool through the shell with `args`, standard input from `stdin_file` if given.
  ToolRun run(const std::string& args, const fs::path& stdin_file = "/dev/null") {
    const fs::path out = dir_ / "stdout";
    const fs::path err = dir_ / "stderr";
    // The paths added here are in single quotes, but `args` is spliced in as it stands, so callers
    // quote the paths they pass. No path may itself contain a single quote.
    const std::string command = "'" + tool_.string() + "' " + args + " < '" + stdin_file.string() +
                                "' > '" + out.string() + "' 2> '" + err.string() + "'";
    const int status = std::system(command.c_str());
    ToolRun r;
    // system() returns a wait status, from which WEXITSTATUS takes the code the tool exited with.
    // If the shell was ended by a signal there is no such code, and -1 matches no expected status.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read(out);
    r.err = read(err);
    return r;
  }

  fs::path tool_;
  fs::path dir_;
};

TEST_F(RenderTemplateCli, RendersByteForByte) {
  const auto tmpl = write("t.tmpl", "name: {{ .name | quote }}\nn: {{ .n }} r: {{ .r }}\n\xC3\xA9");
  const auto values = write("v.json", R"({"name":"web","n":3,"r":2.5})");
  const ToolRun r = run("--values '" + values.string() + "' '" + tmpl.string() + "'");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The template ends without a newline and so does the output: the tool must add nothing of its
  // own. The two UTF-8 bytes at the end pass through unchanged.
  EXPECT_EQ(r.out, "name: \"web\"\nn: 3 r: 2.5\n\xC3\xA9");
  EXPECT_EQ(r.err, "");
}

TEST_F(RenderTemplateCli, ReadsTheTemplateFromStandardInput) {
  const auto tmpl = write("t.tmpl", "{{ .missing }}|{{ upper \"x\" }}");
  // The argument "-" names standard input as the template. No values file is given, so .missing
  // has nothing to find and renders as "<no value>".
  const ToolRun r = run("-", tmpl);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "<no value>|X");
}

TEST_F(RenderTemplateCli, EmptyTemplateGivesNoOutput) {
  const ToolRun r = run("'" + write("t.tmpl", "").string() + "'");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
}

TEST_F(RenderTemplateCli, ParseErrorExitsTwo) {
  // The unknown function is on the second line, hence ":2:" in the message. The "ok" before it
  // must not reach standard output.
  const ToolRun r = run("'" + write("t.tmpl", "ok\n{{ toYaml . }}").string() + "'");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, ::testing::HasSubstr("template: :2: function \"toYaml\" not defined"));
}

TEST_F(RenderTemplateCli, ExecutionErrorExitsOne) {
  const auto values = write("v.json", R"({"labels":{"a":"b"}})");
  // This template parses, since quote is a known function; it fails only when quote is handed a
  // map, so the status is 1 and not 2.
  const ToolRun r = run("--values '" + values.string() + "' '" +
                        write("t.tmpl", "{{ quote .labels }}").string() + "'");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err,
              ::testing::HasSubstr("A literal arg is required requires exactly 1 argument(s)"));
}

TEST_F(RenderTemplateCli, UnreadableInputExitsThree) {
  const auto tmpl = write("t.tmpl", "x");
  // The template and the values file are made absent in turn, and both give the same status and
  // message.
  ToolRun r = run("'" + (dir_ / "absent.tmpl").string() + "'");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_THAT(r.err, ::testing::HasSubstr("cannot read"));
  r = run("--values '" + (dir_ / "absent.json").string() + "' '" + tmpl.string() + "'");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_THAT(r.err, ::testing::HasSubstr("cannot read"));
}

// A lambda's generateFileFromHelmTemplate takes a list as a map keyed "1", "2", ...; so does
// the tool.
TEST_F(RenderTemplateCli, ListsRenderAsInALambda) {
  const auto values = write("v.json", R"({"hosts":["a","b"]})");
  const auto tmpl = write("t.tmpl", "{{ range $k, $v := .hosts }}{{ $k }}={{ $v }} {{ end }}");
  const ToolRun r = run("--values '" + values.string() + "' '" + tmpl.string() + "'");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "1=a 2=b ");
}

TEST_F(RenderTemplateCli, BadValuesExitThree) {
  const auto tmpl = write("t.tmpl", "x");
  // The three inputs are JSON that is cut short, a top level that is not a table, and a null
  // inside a list. Each round overwrites v.json, whose name the message must contain.
  for (const std::string json : {"{", R"("text")", R"({"a":[1,null]})"}) {
    const ToolRun r =
        run("--values '" + write("v.json", json).string() + "' '" + tmpl.string() + "'");
    EXPECT_EQ(r.exit_code, 3) << json;
    EXPECT_EQ(r.out, "") << json;
    EXPECT_THAT(r.err, ::testing::HasSubstr("v.json")) << json;
  }
}

}  // namespace

// Inputs that must end in an error, never in a crash: deep nesting, runaway recursion,
// oversized output, execution on a thread with a small stack, and random garbage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <random>

#include "template_test_support.h"
#include "varnok/testing/case_name.h"
#include "varnok/testing/status_is.h"

namespace varnok::gotemplate {
namespace {

using varnok::testing::A;
using varnok::testing::I;
using varnok::testing::M;
using varnok::testing::render;
using varnok::testing::S;
using varnok::testing::standard_dot;
using varnok::testing::U;

using varnok::testing::StatusIs;

// Appends `s` to an empty string `n` times, so a zero or negative `n` gives an empty string.
std::string repeated(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Renders on a thread of its own with a stack of `stack_bytes`, so that a test decides how much
// stack the engine has whatever the build (sanitizers make every frame larger).
absl::StatusOr<std::string> render_with_stack(size_t stack_bytes, const std::string& text,
                                              const Value& dot) {
  // The references avoid copying the input and stay valid because the caller joins the thread
  // before it returns. `job{text, dot}` leaves `result` to its own initializer.
  struct Job {
    const std::string& text;
    const Value& dot;
    absl::StatusOr<std::string> result = std::string();
  } job{text, dot};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The size is read when the thread is created, so it has to be set on `attr` before
  // `pthread_create`.
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  // The lambda captures nothing, which lets it convert to the plain function pointer that pthreads
  // expects. Everything it needs travels through the `void*` to `job`.
  const int created = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* job = static_cast<Job*>(arg);
        job->result = render(job->text, job->dot);
        return nullptr;
      },
      &job);
  // Destroying the attributes does not affect a thread already started, and doing it before the
  // check releases them on the failure path too.
  pthread_attr_destroy(&attr);
  if (created != 0) return absl::InternalError("cannot start a thread");
  // `job` lives in this frame, so the thread must have finished before the function returns. The
  // join also makes the written `result` visible here.
  pthread_join(thread, nullptr);
  return job.result;
}

// Far more than the depth limits need in any build; only touched pages are ever mapped.
constexpr size_t kAmpleStack = size_t{512} << 20;

// Nothing is executed, so an error seen through this helper comes from the parser alone.
absl::Status parse_only(const std::string& text) {
  Engine engine;
  return engine.parse(text);
}

// An OK status has an empty message, so comparing the message also fails the test if the parse
// succeeds.
TEST(Robustness, DeepParenthesesFailToParse) {
  const std::string text = "{{" + repeated("(", 100000) + "1" + repeated(")", 100000) + "}}";
  EXPECT_EQ(parse_only(text).message(), "template: :1: max expression depth exceeded");
}

TEST(Robustness, DeepControlNestingFailsToParse) {
  for (const std::string& open : {std::string("{{if 1}}"), std::string("{{with 1}}"),
                                  std::string("{{range 1}}"), std::string("{{block \"b\" 1}}")}) {
    // Each opener gets its own `{{end}}`, so the text is balanced and depth is the only thing left
    // to reject.
    const std::string text = repeated(open, 100000) + repeated("{{end}}", 100000);
    EXPECT_EQ(parse_only(text).message(), "template: :1: max nesting depth exceeded") << open;
  }
}

// One `{{end}}` closes the whole chain, so the text looks flat, yet the parser is expected to
// count each `else if` as a further level and give the same error as for real nesting.
TEST(Robustness, LongElseIfChainFailsToParse) {
  const std::string text = "{{if 0}}" + repeated("{{else if 0}}", 100000) + "{{end}}";
  EXPECT_EQ(parse_only(text).message(), "template: :1: max nesting depth exceeded");
}

TEST(Robustness, NestingWithinTheLimitWorks) {
  // Both halves of the text use this depth. They stand side by side rather than inside each other,
  // so their depths do not add up: the parentheses print `1`, then the `if` blocks print `x`.
  const int depth = kMaxParseDepth - 1;
  const std::string text = "{{" + repeated("(", depth) + "1" + repeated(")", depth) + "}}" +
                           repeated("{{if 1}}", depth) + "x" + repeated("{{end}}", depth);
  const auto got = render_with_stack(kAmpleStack, text, standard_dot());
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(*got, "1x");
}

// On a stack ample for the depth limit (frames are several times larger under
// AddressSanitizer), so that the limit, not the stack guard, ends it.
TEST(Robustness, InfiniteRecursionStops) {
  const auto got = render_with_stack(
      kAmpleStack, "{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}",
      standard_dot());
  ASSERT_FALSE(got.ok());
  // Column 25 is a zero-based byte offset: `{{define "r"}}` takes 14 bytes and `{{template `
  // another 11, which leads to the quoted name. The position is that of the call inside `r`, not
  // of the top-level call that started the recursion.
  EXPECT_EQ(got.status().message(),
            "template: :1:25: executing \"r\" at <{{template \"r\" .}}>: exceeded maximum "
            "template depth (1000)");
}

// Each round from `a` to `b` and back opens 60 blocks and makes two template calls. The starting
// dot of 1 matters, because `{{with .}}` would skip its body for an empty value and end the
// recursion.
TEST(Robustness, MutualRecursionThroughNestedBodiesStops) {
  const std::string body =
      repeated("{{if 1}}{{with .}}", 30) + "{{template \"b\" .}}" + repeated("{{end}}{{end}}", 30);
  const auto got = render("{{define \"a\"}}" + body +
                              "{{end}}{{define \"b\"}}{{template \"a\" .}}"
                              "{{end}}{{template \"a\" 1}}",
                          standard_dot());
  ASSERT_FALSE(got.ok());
  // Only the words shared by the template depth and nesting depth messages are checked, so either
  // limit may end the run.
  EXPECT_THAT(got.status().message(), ::testing::HasSubstr("exceeded maximum"));
}

// Each call prints one `x` and passes on the string without its first byte, until the empty string
// makes `{{if .}}` false. With 900 bytes that is 901 nested calls, just under the limit of 1000.
TEST(Robustness, BoundedRecursionWorks) {
  const auto got = render_with_stack(
      kAmpleStack,
      "{{define \"count\"}}{{if .}}x{{template \"count\" (slice . 1)}}{{end}}{{end}}"
      "{{template \"count\" .s}}",
      M({{"s", S(std::string(900, 'a'))}}));
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(*got, std::string(900, 'x'));
}

TEST(Robustness, OutputSizeIsBounded) {
  // One `repeat` yields 10,000,000 bytes, which is below the bound by itself. Six of them make
  // 60,000,000 bytes and the seventh passes 67,108,864, so it is the running total that has to be
  // checked, not a single piece.
  const auto got = render("{{range 100}}{{repeat 1000000 \"xxxxxxxxxx\"}}{{end}}", standard_dot());
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.status().message(), ::testing::HasSubstr("output exceeds 67108864 bytes"));
}

// Loops that would run for ages: each ends at the first time its stop check says so, however
// little the loop's body does.
struct LongLoopCase {
  std::string name;
  std::string text;
  // Also sets the loop count, since ranging over an integer runs the body that many times.
  Value dot;
};

class LongLoopTest : public ::testing::TestWithParam<LongLoopCase> {};

TEST_P(LongLoopTest, StopsAtTheFirstYes) {
  Engine engine;
  ASSERT_TRUE(engine.parse(GetParam().text).ok());
  int asked = 0;
  // The check says yes on its third call. A final count of exactly 3 shows both that the loop kept
  // asking and that nothing asked again after the yes.
  const auto got = engine.execute(GetParam().dot, [&asked] { return ++asked == 3; });
  EXPECT_THAT(got, StatusIs(absl::StatusCode::kCancelled, kStoppedMessage));
  EXPECT_EQ(asked, 3);
}

// None of these templates writes output, so the output size limit cannot end them and only the
// stop check can. In `nested_ranges`, `$` is the top-level dot, so both loops count to 2^40, which
// makes 2^80 inner rounds.
INSTANTIATE_TEST_SUITE_P(
    Loops, LongLoopTest,
    ::testing::Values(
        LongLoopCase{"empty_range_over_a_huge_integer", "{{range .}}{{end}}", I(int64_t{1} << 62)},
        LongLoopCase{"nested_ranges", "{{range $i := .}}{{range $j := $}}{{end}}{{end}}",
                     U(uint64_t{1} << 40)},
        LongLoopCase{"range_with_a_quiet_body", "{{range .}}{{$x := 1}}{{if false}}{{end}}{{end}}",
                     I(int64_t{1} << 62)},
        LongLoopCase{"loop_through_a_template",
                     "{{define \"t\"}}{{end}}{{range .}}{{template \"t\"}}{{end}}",
                     I(int64_t{1} << 62)}),
    varnok::testing::CaseName());

// A check that never says yes is still asked as the steps add up, and changes nothing.
TEST(Robustness, StopCheckThatSaysNoChangesNothing) {
  Engine engine;
  ASSERT_TRUE(engine.parse("{{range 20000}}.{{end}}").ok());
  int asked = 0;
  const auto got = engine.execute(Value::nil(), [&asked] {
    ++asked;
    return false;
  });
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(*got, std::string(20000, '.'));
  // Counts at least two steps for each of the 20000 rounds. It is a lower bound, so counting
  // further steps does not break the test.
  EXPECT_GE(asked, 20000 * 2 / kStepsPerStopCheck);
}

// Deep recursion on a thread whose stack is far smaller than the depth limits assume must
// stop with an error, not overflow the stack.
TEST(Robustness, SmallThreadStackEndsInError) {
  // One call of `r` opens 120 blocks, so nesting grows far faster than template depth, and the
  // nesting message is the one expected. The blocks test the literal 1 rather than the dot, so the
  // recursion goes on whatever value `range` hands down.
  const std::string body = repeated("{{if 1}}{{with 1}}{{range 1}}", 40) + "{{template \"r\" .}}" +
                           repeated("{{end}}{{end}}{{end}}", 40);
  const auto got = render_with_stack(
      size_t{1} << 20, "{{define \"r\"}}" + body + "{{end}}{{template \"r\" 1}}", standard_dot());
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.status().message(), ::testing::HasSubstr("exceeded maximum nesting depth"));
}

// Random token soup: every outcome is fine except a crash or a hang.
TEST(Robustness, RandomInputNeverCrashes) {
  // Fragments are mixed with complete actions so that some texts parse and reach execution. Lone
  // quotes, comment marks and the byte `\xFF`, which is never valid in UTF-8, exercise the lexer.
  static const char* const kTokens[] = {"{{",
                                        "}}",
                                        "{{- ",
                                        " -}}",
                                        "(",
                                        ")",
                                        " ",
                                        "\n",
                                        "|",
                                        ":=",
                                        "=",
                                        ",",
                                        ".",
                                        ".name",
                                        ".list",
                                        ".labels.app",
                                        "$",
                                        "$x",
                                        "$x := ",
                                        "if ",
                                        "else ",
                                        "end",
                                        "range ",
                                        "with ",
                                        "define ",
                                        "template ",
                                        "block ",
                                        "break",
                                        "continue",
                                        "\"s\"",
                                        "`r`",
                                        "'c'",
                                        "1",
                                        "-2",
                                        "0x1F",
                                        "2.5",
                                        "nil",
                                        "true",
                                        "and ",
                                        "or ",
                                        "not ",
                                        "len ",
                                        "index ",
                                        "slice ",
                                        "printf ",
                                        "print ",
                                        "eq ",
                                        "lt ",
                                        "html ",
                                        "js ",
                                        "call ",
                                        "upper ",
                                        "default ",
                                        "substring ",
                                        "repeat ",
                                        "split ",
                                        "join ",
                                        "/*",
                                        "*/",
                                        "\"",
                                        "x",
                                        "\xFF",
                                        "{{end}}",
                                        "{{else}}",
                                        "{{range .list}}",
                                        "{{if .t}}",
                                        "{{define \"d\"}}",
                                        "{{template \"d\" .}}",
                                        "{{with .nested}}"};
  // The fixed seed repeats the same texts on every run with one standard library. The
  // distributions are implementation-defined, so another library may pick other texts from the
  // same seed.
  std::mt19937 rng(12345);
  // Both ends of the distribution are inclusive, hence the `- 1`; without it the index could run
  // one past the array.
  std::uniform_int_distribution<size_t> pick(0, std::size(kTokens) - 1);
  std::uniform_int_distribution<int> length(1, 40);
  const Value dot = standard_dot();
  int rendered = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += kTokens[pick(rng)];
    const auto got = render(text, dot);
    if (got.ok()) ++rendered;
  }
  EXPECT_GT(rendered, 0);  // the soup is not all errors, so execution was exercised too
}

}  // namespace
}  // namespace varnok::gotemplate

// Executions under a budget: what they build is charged while it lives and all given back at
// the end, a limit too small ends them with RESOURCE_EXHAUSTED whichever function builds, and
// a stop requested while a function runs ends them there.
#include "varnok/gotemplate/budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "template_test_support.h"
#include "varnok/testing/case_name.h"
#include "varnok/testing/status_is.h"

namespace varnok::gotemplate {
namespace {

using varnok::testing::A;
using varnok::testing::M;
using varnok::testing::S;

using varnok::testing::StatusIs;

// Counts like a state's account: a cap, what is held, and the most ever held.
class CountingLimit final : public MemoryLimit {
 public:
  explicit CountingLimit(size_t cap) : cap_(cap) {}
  bool charge(size_t bytes) override {
    if (bytes > cap_ - std::min(cap_, held_)) return false;
    held_ += bytes;
    peak_ = std::max(peak_, held_);
    return true;
  }
  void release(size_t bytes) override {
    ASSERT_LE(bytes, held_) << "released more than was charged";
    held_ -= bytes;
  }
  size_t held() const { return held_; }
  size_t peak() const { return peak_; }

 private:
  size_t cap_;
  size_t held_ = 0;
  size_t peak_ = 0;
};

absl::StatusOr<std::string> render_with(std::string_view text, const Value& dot,
                                        const StopCheck& should_stop, MemoryLimit* memory) {
  Engine engine;
  for (auto& f : sprig_functions()) engine.add_function(f.name, f.signature, f.fn);
  if (auto parsed = engine.parse(text); !parsed.ok()) return parsed;
  return engine.execute(dot, should_stop, memory);
}

Value big_dot() {
  return M({{"s", S(std::string(size_t{4} << 20, 'a'))},
            {"list", A(Array(100000, S("item")))},
            {"lines", S(std::string(size_t{1} << 20, '\n'))},
            {"words", S([] {
               std::string s;
               for (int i = 0; i < 300000; ++i) s += "word ";
               return s;
             }())}});
}

// Each builds about 4 MB or more, in one function or in the output: under a cap of 1 MB it is
// refused, under a generous one it renders as without any limit, charged at least
// `min_peak` bytes (1 MB = 10^6 bytes) at its peak and nothing after.
struct BuildCase {
  std::string name;
  std::string text;
  size_t min_peak;
};

void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

class BudgetBuildTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BudgetBuildTest, ChargesWhileItLivesAndRefusesPastTheLimit) {
  const BuildCase& c = GetParam();
  const Value dot = big_dot();
  const absl::StatusOr<std::string> unlimited = render_with(c.text, dot, {}, nullptr);
  ASSERT_TRUE(unlimited.ok()) << unlimited.status();

  CountingLimit generous(size_t{1} << 30);
  const absl::StatusOr<std::string> counted = render_with(c.text, dot, {}, &generous);
  ASSERT_TRUE(counted.ok()) << counted.status();
  EXPECT_EQ(*counted, *unlimited);
  EXPECT_GE(generous.peak(), c.min_peak);
  EXPECT_EQ(generous.held(), 0u) << "charges outlived the execution";

  CountingLimit small(size_t{1} << 20);
  const absl::StatusOr<std::string> refused = render_with(c.text, dot, {}, &small);
  EXPECT_THAT(refused, StatusIs(absl::StatusCode::kResourceExhausted, kOutOfMemoryMessage));
  EXPECT_LE(small.peak(), size_t{1} << 20);
  EXPECT_EQ(small.held(), 0u);
}

constexpr size_t kMB = 1000000;

INSTANTIATE_TEST_SUITE_P(
    Functions, BudgetBuildTest,
    ::testing::Values(
        BuildCase{"output", "{{ .s }}", 4 * kMB},
        BuildCase{"repeat", "{{ $a := repeat 4000000 \"a\" }}{{ len $a }}", 4 * kMB},
        // Each entry charged: a hundred thousand of them.
        BuildCase{"split", "{{ len (split \",\" (repeat 100000 \",\")) }}", 12 * kMB},
        BuildCase{"split_runes", "{{ len (split \"\" (repeat 100000 \"\xC3\xA9\")) }}", 12 * kMB},
        BuildCase{"replace", "{{ $a := replace \"a\" \"bb\" .s }}{{ len $a }}", 8 * kMB},
        BuildCase{"indent", "{{ $a := indent 4 .lines }}{{ len $a }}", 5 * kMB},
        BuildCase{"nindent", "{{ $a := nindent 4 .lines }}{{ len $a }}", 5 * kMB},
        BuildCase{"join", "{{ len (join \"--\" (split \" \" .words)) }}", 4 * kMB},
        BuildCase{"upper", "{{ $a := upper .s }}{{ len $a }}", 4 * kMB},
        BuildCase{"upper_unicode", "{{ $a := upper (repeat 2000000 \"é\") }}{{ len $a }}", 4 * kMB},
        BuildCase{"untitle", "{{ $a := untitle .words }}{{ len $a }}", 3 * kMB / 2},
        BuildCase{"nospace", "{{ $a := nospace .words }}{{ len $a }}", 6 * kMB / 5},
        BuildCase{"base64", "{{ $a := base64encode .s }}{{ len $a }}", 5 * kMB},
        BuildCase{"base32", "{{ $a := base32encode .s }}{{ len $a }}", 6 * kMB},
        BuildCase{"base64_decode", "{{ $a := base64decode (base64encode .s) }}{{ len $a }}",
                  4 * kMB},
        BuildCase{"rand", "{{ $a := randAlpha 4000000 }}{{ len $a }}", 4 * kMB},
        BuildCase{"printf", "{{ $a := printf \"%s%s\" .s .s }}{{ len $a }}", 8 * kMB},
        BuildCase{"print", "{{ $a := print .s 1 .s }}{{ len $a }}", 8 * kMB},
        BuildCase{"println", "{{ $a := println .s .s }}{{ len $a }}", 8 * kMB},
        // What the escapers are given, printed first when it is not one string, counts too.
        BuildCase{"html", "{{ $a := html .s 1 }}{{ len $a }}", 8 * kMB},
        BuildCase{"js", "{{ $a := js .s }}{{ len $a }}", 4 * kMB},
        BuildCase{"urlquery", "{{ $a := urlquery .s }}{{ len $a }}", 4 * kMB},
        BuildCase{"output_of_a_list", "{{ range 10 }}{{ $.list }}{{ end }}", 5 * kMB},
        // Functions that copy at most an argument are charged once they return.
        BuildCase{"trim", "{{ $a := trim (printf \" %s \" .s) }}{{ len $a }}", 4 * kMB},
        BuildCase{"slice", "{{ len (slice .list 1) }}", 12 * kMB},
        // Values held in variables stay charged until they go out of scope.
        BuildCase{"variables",
                  "{{ $a := upper .s }}{{ $b := lower $a }}{{ $c := upper $b }}{{ len $c }}",
                  12 * kMB}),
    varnok::testing::CaseName());

// A stop requested while a function runs ends the execution with CANCELLED, and what the
// function built is given back.
TEST(Budget, AStopEndsAFunctionMidway) {
  for (const char* text :
       {"{{ $a := split \",\" (repeat 8000000 \",\") }}", "{{ $a := replace \"a\" \"bb\" .s }}",
        "{{ $a := upper .s }}", "{{ $a := contains (printf \"%sb\" (repeat 4096 \"a\")) .s }}",
        "{{ $a := trimAll \"a\" .s }}", "{{ $a := base64encode .s }}",
        // The printers and escapers: a template of a few steps, whose whole time is in them.
        "{{ $a := printf \"%s%s\" .s .s }}", "{{ $a := print .s .s }}", "{{ $a := println .s }}",
        "{{ $a := html .s }}", "{{ $a := js .s }}", "{{ $a := urlquery .s }}"}) {
    SCOPED_TRACE(text);
    CountingLimit limit(size_t{1} << 30);
    // Answers true from the second question on: the first comes after the executor's first
    // kStepsPerStopCheck steps, the second from inside the function.
    int asked = 0;
    const absl::StatusOr<std::string> out = render_with(
        text, big_dot(), [&] { return ++asked > 1; }, &limit);
    EXPECT_THAT(out, StatusIs(absl::StatusCode::kCancelled, kStoppedMessage));
    EXPECT_EQ(limit.held(), 0u);
  }
}

TEST(Budget, TextBuilderChargesItsCapacityAndGivesItBack) {
  CountingLimit limit(1000);
  {
    Budget budget({}, &limit);
    TextBuilder out(budget);
    out.append(std::string(300, 'x'));
    EXPECT_GE(limit.held(), 300u);
    out.append(std::string(800, 'x'));
    EXPECT_TRUE(out.failed());
    EXPECT_TRUE(budget.refused());
    EXPECT_EQ(out.size(), 300u) << "a refused append must add nothing";
    out.append("more");
    EXPECT_EQ(out.size(), 300u);
  }
  EXPECT_EQ(limit.held(), 0u);
}

}  // namespace
}  // namespace varnok::gotemplate

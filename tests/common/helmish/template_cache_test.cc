// TemplateCache: answers exactly as an uncached render, keeps parses by text only, stays
// within its limits in least-recently-used order, and serves several threads at once.
#include "varnok/helmish/template_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "varnok/helmish/helmish.h"
#include "varnok/testing/case_name.h"
#include "varnok/testing/status_is.h"

namespace varnok::helmish {
namespace {

using gotemplate::Value;
using varnok::testing::StatusIs;

Value values(std::string name) {
  return Value::map({{"name", Value::string(std::move(name))},
                     {"replicas", Value::number(3)},
                     {"labels", Value::map({{"app", Value::string("x")}})}});
}

struct RenderCase {
  std::string name;
  std::string text;
};
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class SameAnswers : public ::testing::TestWithParam<RenderCase> {};

// Rendered twice through one cache (a miss, then a hit), with different values each time:
// both answers, failures included, equal an uncached render's.
TEST_P(SameAnswers, AsUncachedOnMissAndHit) {
  TemplateCache cache;
  for (const char* name : {"web", "db"}) {
    const absl::StatusOr<std::string> want = generate(GetParam().text, values(name));
    const absl::StatusOr<std::string> got = cache.generate(GetParam().text, values(name));
    ASSERT_EQ(got.status(), want.status()) << name;
    if (want.ok()) {
      EXPECT_EQ(*got, *want) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Templates, SameAnswers,
    ::testing::Values(RenderCase{"Fields", "{{ .name | quote }} x{{ .replicas }}"},
                      RenderCase{"RangeAndDefine",
                                 "{{ define \"t\" }}[{{ . }}]{{ end }}{{ range $k, $v := .labels }}"
                                 "{{ $k }}={{ template \"t\" $v }}{{ end }}"},
                      RenderCase{"Empty", ""},
                      // Not kept, so the second render must fail the same way again.
                      RenderCase{"ParseError", "{{ .name | nosuchfunction }}"},
                      RenderCase{"ExecutionError", "{{ quote .labels }}"}),
    varnok::testing::CaseName());

TEST(TemplateCacheTest, KeepsParsedTextsButNotFailedOnes) {
  TemplateCache cache;
  ASSERT_TRUE(cache.generate("a{{ .name }}", values("x")).ok());
  ASSERT_FALSE(cache.generate("{{ if }}", values("x")).ok());
  EXPECT_TRUE(cache.contains("a{{ .name }}"));
  EXPECT_FALSE(cache.contains("{{ if }}"));
  EXPECT_EQ(cache.size(), 1u);
}

// A stopped render stays CANCELLED, cached or not, where other execution errors become
// INTERNAL: its caller must tell "you stopped me" from "the template failed".
TEST(TemplateCacheTest, StoppedRenderStaysCancelled) {
  const std::string text = "{{range .}}{{end}}";
  const Value forever = Value::signed_integer(int64_t{1} << 62);
  const auto stop_now = [] { return true; };
  TemplateCache cache;
  for (int pass = 0; pass < 2; ++pass) {  // a miss, then a hit
    const auto cached = cache.generate(text, forever, stop_now);
    EXPECT_THAT(cached, StatusIs(absl::StatusCode::kCancelled));
  }
  EXPECT_THAT(generate(text, forever, stop_now), StatusIs(absl::StatusCode::kCancelled));
  EXPECT_THAT(generate("{{index . 1}}", forever, stop_now), StatusIs(absl::StatusCode::kInternal));
}

TEST(TemplateCacheTest, EvictsTheLeastRecentlyUsedAtTheEntryLimit) {
  TemplateCache cache(TemplateCacheLimits{.max_entries = 2});
  ASSERT_TRUE(cache.generate("a", values("x")).ok());
  ASSERT_TRUE(cache.generate("b", values("x")).ok());
  ASSERT_TRUE(cache.generate("a", values("x")).ok());  // a is now the most recent
  ASSERT_TRUE(cache.generate("c", values("x")).ok());
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(cache.contains("a"));
  EXPECT_FALSE(cache.contains("b"));
  EXPECT_TRUE(cache.contains("c"));
}

TEST(TemplateCacheTest, StaysWithinTheByteBudget) {
  const std::string big(1000, 'x');
  const std::string small = "s";
  // Room for one big entry and the small one, not for two big ones.
  TemplateCache cache(TemplateCacheLimits{.max_bytes = TemplateCache::charge(big.size()) +
                                                       TemplateCache::charge(small.size())});
  ASSERT_TRUE(cache.generate(big, values("x")).ok());
  ASSERT_TRUE(cache.generate(small, values("x")).ok());
  EXPECT_EQ(cache.size(), 2u);
  const std::string other_big(1000, 'y');
  EXPECT_EQ(*cache.generate(other_big, values("x")), other_big);
  EXPECT_FALSE(cache.contains(big));
  EXPECT_TRUE(cache.contains(other_big));
}

TEST(TemplateCacheTest, RendersButDoesNotKeepATextLargerThanTheBudget) {
  const std::string big(1000, 'x');
  TemplateCache cache(TemplateCacheLimits{.max_bytes = TemplateCache::charge(big.size()) - 1});
  EXPECT_EQ(*cache.generate(big, values("x")), big);
  EXPECT_EQ(cache.size(), 0u);
}

// Threads share parsed trees while entries are evicted under them; every render must still
// give its own values' answer (run under a thread sanitizer, this also checks the sharing).
TEST(TemplateCacheTest, ServesThreadsAtOnce) {
  TemplateCache cache(TemplateCacheLimits{.max_entries = 3});
  const std::vector<std::string> texts = {"{{ .name }}-1", "{{ .name | upper }}-2",
                                          "{{ range .labels }}{{ . }}{{ end }}-{{ .name }}",
                                          "{{ .name | quote }}-4", "{{ printf \"%s\" .name }}-5"};
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const std::string& text = texts[(i + t) % texts.size()];
        const Value dot = values("n" + std::to_string(t * 1000 + i));
        if (cache.generate(text, dot) != generate(text, dot)) ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
  EXPECT_LE(cache.size(), 3u);
}

}  // namespace
}  // namespace varnok::helmish

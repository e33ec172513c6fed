// How long one render of a ~2 KB service configuration with ~50 values takes: parsing (with
// a fresh engine and function table), executing, both together through helmish::generate,
// and through the service's parse cache, which parses a text it has seen only once.
#include <benchmark/benchmark.h>

#include <string>

#include "varnok/gotemplate/engine.h"
#include "varnok/gotemplate/sprig.h"
#include "varnok/gotemplate/value.h"
#include "varnok/helmish/helmish.h"
#include "varnok/helmish/template_cache.h"

namespace {

using varnok::gotemplate::Map;
using varnok::gotemplate::Value;

// Nearly every kind of action appears here: pipelines, if/else, range over maps, with, and a
// define called through template. Its paths must match the keys that values() builds. values()
// leaves out .db.pool and .logging.format, so those two lines take their fallbacks, 10 and "json",
// while the other uses of default find a value. A burst of 250 is above 100 and takes the "high"
// branch, and the enabled TLS flag brings in the certificate and key lines.
constexpr char kTemplate[] =
    R"(# {{ .service.name | upper }} configuration, generated {{ "at deploy" }}
{{- /* Values come from the lambda's table. */}}
service:
  name: {{ .service.name | quote }}
  id: {{ .service.id | quote }}
  environment: {{ .service.environment | default "production" }}
  region: {{ .service.region | lower }}
  description: {{ .service.description | trunc 40 | quote }}
  owner: {{ printf "%s <%s>" .owner.name .owner.email | quote }}
listen:
  host: {{ .listen.host | default "0.0.0.0" }}
  port: {{ .listen.port }}
  tls: {{ if .listen.tls.enabled }}on{{ else }}off{{ end }}
{{- if .listen.tls.enabled }}
  certificate: {{ .listen.tls.cert | quote }}
  key: {{ .listen.tls.key | quote }}
{{- end }}
limits:
  connections: {{ .limits.connections }}
  request_bytes: {{ .limits.request_bytes }}
  timeout_seconds: {{ .limits.timeout }}
  ratio: {{ printf "%.2f" .limits.ratio }}
  burst: {{ if gt .limits.burst 100 }}high{{ else }}low{{ end }}
database:
  url: {{ printf "postgres://%s@%s:%v/%s" .db.user .db.host .db.port .db.name | quote }}
  pool: {{ .db.pool | default 10 }}
  replicas:
{{- range $i, $host := .db.replicas }}
    - {{ $i }}: {{ $host }}
{{- end }}
features:
{{- range $name, $on := .features }}
  {{ $name }}: {{ $on }}
{{- end }}
labels:
{{- range $k, $v := .labels }}
  {{ $k | replace "_" "-" }}: {{ $v | quote }}
{{- end }}
logging:
  level: {{ .logging.level | upper }}
  format: {{ .logging.format | default "json" }}
  sampling: {{ .logging.sampling }}
{{- with .logging.file }}
  file: {{ . | quote }}
{{- end }}
metrics:
  enabled: {{ .metrics.enabled }}
  path: {{ .metrics.path | default "/metrics" | quote }}
  interval: {{ .metrics.interval }}s
  namespace: {{ .metrics.namespace | default .service.name | nospace }}
secrets:
  token: {{ .secrets.token | base64encode }}
  salt: {{ .secrets.salt | base64encode | trunc 12 }}
notes: |
{{ .notes | indent 2 }}
{{- define "footer" }}
# {{ .service.name }} / {{ .service.id }} / {{ len .labels }} labels
{{- end }}
{{ template "footer" . }}
)";

// Builds the dot that the template is rendered with. The benchmarks call it before their timed
// loops, so building the maps is not part of any result.
Value values() {
  auto s = [](const char* v) { return Value::string(v); };
  // Numbers go in as double, whole ones such as port 8443 included, so formatting them is part of
  // the measured work.
  auto n = [](double v) { return Value::number(v); };
  Map labels;
  // Gives the keys label_0 to label_7. The underscore is there for the template's replace, which
  // turns label_0 into label-0.
  for (int i = 0; i < 8; ++i) {
    labels.emplace("label_" + std::to_string(i), s("value-of-a-label"));
  }
  Map features;
  for (const char* f : {"cache", "metrics", "tracing", "gzip", "http2", "retries"}) {
    // Only "gzip" starts with a g, so it is the one feature set to false and the range prints both
    // boolean values.
    features.emplace(f, Value::boolean(f[0] != 'g'));
  }
  // Several values are chosen so that a function has something to change: the region has capitals
  // for lower, the metrics namespace has a space for nospace, and the description is 44 characters
  // long, so trunc 40 drops the last four and ends it at "wareh". The replicas are a map with the
  // string keys "1" to "3", not a list, so $i in that range is a key. The notes have three lines
  // for indent to work on.
  return Value::map({
      {"service", Value::map({{"name", s("orders")},
                              {"id", s("svc-0042")},
                              {"environment", s("staging")},
                              {"region", s("EU-West-1")},
                              {"description", s("Takes orders and hands them to the warehouse")}})},
      {"owner", Value::map({{"name", s("Platform Team")}, {"email", s("platform@example.org")}})},
      {"listen", Value::map({{"host", s("10.0.0.5")},
                             {"port", n(8443)},
                             {"tls", Value::map({{"enabled", Value::boolean(true)},
                                                 {"cert", s("/etc/tls/cert.pem")},
                                                 {"key", s("/etc/tls/key.pem")}})}})},
      {"limits", Value::map({{"connections", n(1024)},
                             {"request_bytes", n(4194304)},
                             {"timeout", n(30)},
                             {"ratio", n(0.75)},
                             {"burst", n(250)}})},
      {"db", Value::map({{"user", s("orders")},
                         {"host", s("db.internal")},
                         {"port", n(5432)},
                         {"name", s("orders")},
                         {"replicas", Value::map({{"1", s("db-r1.internal")},
                                                  {"2", s("db-r2.internal")},
                                                  {"3", s("db-r3.internal")}})}})},
      {"features", Value::map(std::move(features))},
      {"labels", Value::map(std::move(labels))},
      {"logging",
       Value::map(
           {{"level", s("info")}, {"sampling", n(0.1)}, {"file", s("/var/log/orders.log")}})},
      {"metrics", Value::map({{"enabled", Value::boolean(true)},
                              {"path", s("/internal/metrics")},
                              {"interval", n(15)},
                              {"namespace", s("orders backend")}})},
      {"secrets", Value::map({{"token", s("c2PcofB6RUVzr9Nn")}, {"salt", s("pepper-and-salt")}})},
      {"notes", s("First line of notes.\nSecond line of notes.\nThird line.")},
  });
}

// Gives an engine with its functions registered and nothing parsed yet. BM_Parse and BM_Execute
// both start from it, so they work with the same function table.
varnok::gotemplate::Engine make_engine() {
  varnok::gotemplate::Engine engine;
  // The members of each entry are moved into the engine, so the list is used up by this loop.
  for (auto& f : varnok::gotemplate::sprig_functions()) {
    engine.add_function(std::move(f.name), std::move(f.signature), std::move(f.fn));
  }
  // The quote function comes from helmish and is registered separately, after the loop over the
  // sprig list.
  engine.add_function("quote", varnok::helmish::quote);
  return engine;
}

// Times the set-up alone. BM_Parse repeats this set-up in each iteration, so subtracting this
// result from that one leaves the cost of the parse itself.
void BM_EngineSetup(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(make_engine());
}
BENCHMARK(BM_EngineSetup);

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    // A new engine per iteration means that each parse starts without anything left from the
    // previous one.
    auto engine = make_engine();
    benchmark::DoNotOptimize(engine.parse(kTemplate));
  }
}
BENCHMARK(BM_Parse);

// Parses once before the loop and then executes the same engine with the same dot, so neither the
// parse nor the function table is in the time.
void BM_Execute(benchmark::State& state) {
  auto engine = make_engine();
  // An error set before the loop makes the loop run no iterations, so a template that failed to
  // parse is never executed.
  if (!engine.parse(kTemplate).ok()) state.SkipWithError("template does not parse");
  const Value dot = values();
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = engine.execute(dot);
    if (!out.ok()) state.SkipWithError("template does not execute");
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  // A plain counter: it shows the size of the last render as it is, not divided by time or
  // iterations.
  state.counters["output_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Execute);

// No engine is kept between iterations: the text and the dot are handed over each time. The result
// can be held against BM_Parse and BM_Execute added together.
void BM_Generate(benchmark::State& state) {
  const Value dot = values();
  for (auto _ : state) benchmark::DoNotOptimize(varnok::helmish::generate(kTemplate, dot));
}
BENCHMARK(BM_Generate);

void BM_GenerateCached(benchmark::State& state) {
  const Value dot = values();
  // The cache must live outside the loop. Made inside it, each iteration would meet an empty cache
  // and parse again, and the difference from BM_Generate would no longer show what caching saves.
  varnok::helmish::TemplateCache cache;
  for (auto _ : state) benchmark::DoNotOptimize(cache.generate(kTemplate, dot));
}
BENCHMARK(BM_GenerateCached);

}  // namespace

BENCHMARK_MAIN();

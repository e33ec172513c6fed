// The Sprig function table: names, Go parameter types and implementations, plus the
// functions that need the clock or randomness (now, rand*) and default.
#include "varnok/gotemplate/sprig.h"

#include <sys/random.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "absl/status/status.h"
#include "builtins.h"
#include "fmt.h"
#include "sprig_internal.h"
#include "varnok/text/concat.h"

namespace varnok::gotemplate {
namespace {

using sprig::Args;

// Checks arguments against the signature, for callers that bypass the engine.
absl::Status check_args(std::string_view name, const Signature& sig, Args args) {
  const size_t fixed = sig.params.size();
  // With a variadic type the fixed parameters are only a minimum. "default" has one fixed and one
  // variadic kAny, so a single argument passes and an empty list fails with "want at least 1 got
  // 0"; dfault relies on this when it reads args[0].
  if (sig.variadic ? args.size() < fixed : args.size() != fixed) {
    return absl::InvalidArgumentError(text::concat("wrong number of args for ", name, ": want ",
                                                   sig.variadic ? "at least " : "", fixed, " got ",
                                                   args.size()));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    // Arguments past the fixed ones share the variadic type. Without one, the count check above
    // guarantees i < fixed, so the empty optional is not dereferenced.
    const ParamType t = i < fixed ? sig.params[i] : *sig.variadic;
    const Value& v = args[i];
    // kInt accepts signed numbers only, because sprig::integer reads the argument with
    // as_signed().
    const bool ok =
        t == ParamType::kAny || (t == ParamType::kString && v.is_string()) ||
        (t == ParamType::kInt && v.is_number() && v.number_kind() == NumberKind::kSigned);
    if (!ok) {
      return absl::InvalidArgumentError(text::concat("wrong type for value; expected ",
                                                     t == ParamType::kString ? "string" : "int",
                                                     "; got ", fmt::go_type_name(v)));
    }
  }
  return absl::OkStatus();
}

// Wraps a body so that check_args runs before it on each call, which is what lets bodies index and
// cast their arguments unchecked.
NamedFunction make(std::string name, Signature sig,
                   absl::StatusOr<Value> (*body)(Budget& budget, Args args)) {
  BudgetedFunction fn = [name, sig, body](Budget& budget, Args args) -> absl::StatusOr<Value> {
    if (auto s = check_args(name, sig, args); !s.ok()) return s;
    return body(budget, args);
  };
  // The lambda captured its own copies of name and sig, so moving the originals out here leaves
  // the check intact.
  return NamedFunction{std::move(name), std::move(sig), std::move(fn)};
}

// A function whose result is at most a copy of part of an argument, or small: built first,
// then charged.
template <absl::StatusOr<Value> (*body)(Args)>
absl::StatusOr<Value> charged_after(Budget& budget, Args args) {
  absl::StatusOr<Value> result = body(args);
  // Errors and non-string results, such as the booleans of has_suffix, need no charge.
  if (!result.ok() || !result->is_string()) return result;
  const std::string& text = result->as_string();
  // The same threshold as in built(): short strings carry no charge.
  if (text.size() < Value::kSharedStringBytes) return result;
  // Compares addresses, not contents. A result that is the very string object of an argument, as
  // dfault may return, passes through without being charged here; an equal string stored elsewhere
  // is charged.
  for (const Value& arg : args) {
    if (arg.is_string() && &arg.as_string() == &text) return result;
  }
  std::optional<Charge> charge = budget.charge(text.size());
  if (!charge) return sprig::gave_up();
  return Value::with_charge(*std::move(result), *std::move(charge));
}

// --- random strings ------------------------------------------------------------------------

constexpr std::string_view kAlphaNumeric =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kNumeric = "0123456789";
// The 95 printable characters from space to tilde. random_string divides by the alphabet's size
// and picks with one byte, so an alphabet must hold 1 to 256 characters; above 256 its limit would
// be 0 and no byte would be accepted.
constexpr std::string_view kAscii =
    " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz"
    "{|}~";

// `count` characters drawn uniformly from `alphabet` with the kernel's cryptographic random
// source, as Sprig draws them from crypto/rand. A negative count gives "" (Sprig ignores
// that error).
absl::StatusOr<Value> random_string(Budget& budget, std::string_view name,
                                    std::string_view alphabet, int64_t count) {
  if (count <= 0) return Value::string("");
  // The count is positive here, so the cast keeps its value. The check comes before reserve() so
  // that an oversized request is refused before room is asked for.
  if (auto s = sprig::check_result_size(name, static_cast<uint64_t>(count)); !s.ok()) return s;
  // Bytes at or above `limit` would favour some characters; they are drawn again.
  const unsigned limit = 256 - 256 % alphabet.size();
  TextBuilder out(budget);
  out.reserve(static_cast<size_t>(count));
  unsigned char buf[256];
  // Rejected bytes add nothing, so one buffer may not suffice even for a count below 256; progress
  // is measured by the characters written, not the bytes drawn.
  while (out.size() < static_cast<size_t>(count) && !out.failed()) {
    const ssize_t n = getrandom(buf, sizeof(buf), 0);
    if (n <= 0) return absl::InternalError(text::concat(name, ": no random data available"));
    for (ssize_t i = 0; i < n && out.size() < static_cast<size_t>(count); ++i) {
      // For the 62 letters and digits the limit is 248 = 4 * 62, so each character comes from
      // exactly four byte values. Without the test, bytes 248 to 255 would give the first eight
      // characters a fifth.
      if (buf[i] < limit) out += alphabet[buf[i] % alphabet.size()];
    }
  }
  return sprig::built(out);
}

absl::StatusOr<Value> rand_alpha_numeric(Budget& budget, Args args) {
  // The name passed here appears in error messages, so it should match the one registered in
  // sprig_functions().
  return random_string(budget, "randAlphaNumeric", kAlphaNumeric, sprig::integer(args, 0));
}
absl::StatusOr<Value> rand_alpha(Budget& budget, Args args) {
  return random_string(budget, "randAlpha", kAlpha, sprig::integer(args, 0));
}
absl::StatusOr<Value> rand_ascii(Budget& budget, Args args) {
  return random_string(budget, "randAscii", kAscii, sprig::integer(args, 0));
}
absl::StatusOr<Value> rand_numeric(Budget& budget, Args args) {
  return random_string(budget, "randNumeric", kNumeric, sprig::integer(args, 0));
}

// --- now and default -------------------------------------------------------------------------

// The current local time as Go prints a time.Time: "2006-01-02 15:04:05.999999999 -0700 MST"
// (without the monotonic clock reading Go appends).
absl::StatusOr<Value> now(Args) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // floor, unlike a truncating cast, rounds towards the past, so the remainder below is never
  // negative: 0.25 s before the epoch becomes second -1 plus 750000000 ns.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  const std::time_t t = seconds.count();
  std::tm local{};
  localtime_r(&t, &local);
  char date[32];
  std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &local);
  std::string out = date;
  // The fraction is padded to nine digits, then loses its trailing zeros: 120000000 ns gives
  // ".120000000", then ".12". A whole second prints no fraction at all, and the nonzero test
  // ensures that the stripping loop stops at a digit.
  if (nanos.count() != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof(fraction), ".%09lld", static_cast<long long>(nanos.count()));
    std::string f = fraction;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  // Seconds east of UTC. The sign is taken off before dividing so that hours and minutes both
  // print as positive numbers: -12600 gives 210 minutes, hence " -0330".
  const long offset = local.tm_gmtoff;
  const long abs_minutes = (offset < 0 ? -offset : offset) / 60;
  char zone[48];
  std::snprintf(zone, sizeof(zone), " %c%02ld%02ld", offset < 0 ? '-' : '+', abs_minutes / 60,
                abs_minutes % 60);
  out += zone;
  out += ' ';
  // A zone without an abbreviation repeats its numeric offset; zone + 1 skips the leading space
  // written above.
  out += local.tm_zone != nullptr && local.tm_zone[0] != '\0' ? local.tm_zone : zone + 1;
  return Value::string(std::move(out));
}

// Sprig's empty(): Go's zero values and empty containers.
bool empty(const Value& v) { return !builtins::is_true(v) && !v.is_object() && !v.is_function(); }

// The fallback comes first and the value second, so ("x", "") gives "x" and ("x", "y") gives "y".
// With the value absent the fallback is returned too; arguments after the second are ignored.
absl::StatusOr<Value> dfault(Args args) {
  if (args.size() < 2 || empty(args[1])) return args[0];
  return args[1];
}

}  // namespace

// Builds a new table on each call. Bodies that take a Budget are registered directly; those that
// take only Args go through charged_after, which gives them the signature make() expects and
// charges their longer strings.
std::vector<NamedFunction> sprig_functions() {
  using P = ParamType;
  const Signature s1{{P::kString}, std::nullopt};
  const Signature s2{{P::kString, P::kString}, std::nullopt};
  const Signature s3{{P::kString, P::kString, P::kString}, std::nullopt};
  const Signature i1{{P::kInt}, std::nullopt};
  // The numbers come before the text, so a template pipeline, which supplies the last argument,
  // can pass the text in.
  const Signature is{{P::kInt, P::kString}, std::nullopt};
  const Signature iis{{P::kInt, P::kInt, P::kString}, std::nullopt};
  std::vector<NamedFunction> table;
  table.push_back(make("base64encode", s1, sprig::base64encode));
  table.push_back(make("base64decode", s1, sprig::base64decode));
  table.push_back(make("base32encode", s1, sprig::base32encode));
  table.push_back(make("base32decode", s1, sprig::base32decode));
  table.push_back(make("abbrev", is, charged_after<sprig::abbrev>));
  table.push_back(make("abbrevboth", iis, charged_after<sprig::abbrevboth>));
  table.push_back(make("upper", s1, sprig::upper));
  table.push_back(make("lower", s1, sprig::lower));
  table.push_back(make("initials", s1, sprig::initials));
  table.push_back(make("randAlphaNumeric", i1, rand_alpha_numeric));
  table.push_back(make("randAlpha", i1, rand_alpha));
  table.push_back(make("randAscii", i1, rand_ascii));
  table.push_back(make("randNumeric", i1, rand_numeric));
  table.push_back(make("untitle", s1, sprig::untitle));
  table.push_back(make("replace", s3, sprig::replace));
  table.push_back(make("plural", Signature{{P::kString, P::kString, P::kInt}, std::nullopt},
                       charged_after<sprig::plural>));
  table.push_back(make("trunc", is, charged_after<sprig::trunc>));
  // kAny because join accepts an array or a single value and formats items that are not strings.
  table.push_back(make("join", Signature{{P::kString, P::kAny}, std::nullopt}, sprig::join));
  table.push_back(make("split", s2, sprig::split));
  table.push_back(make("substring", iis, charged_after<sprig::substring>));
  table.push_back(make("trim", s1, sprig::trim));
  table.push_back(make("trimAll", s2, sprig::trim_all));
  table.push_back(make("trimSuffix", s2, charged_after<sprig::trim_suffix>));
  table.push_back(make("trimPrefix", s2, charged_after<sprig::trim_prefix>));
  table.push_back(make("contains", s2, sprig::contains));
  // These two return booleans, so charged_after serves only to adapt the signature.
  table.push_back(make("hasSuffix", s2, charged_after<sprig::has_suffix>));
  table.push_back(make("hasPrefix", s2, charged_after<sprig::has_prefix>));
  table.push_back(make("nospace", s1, sprig::nospace));
  table.push_back(make("repeat", is, sprig::repeat));
  table.push_back(make("indent", is, sprig::indent));
  table.push_back(make("nindent", is, sprig::nindent));
  table.push_back(make("now", Signature{{}, std::nullopt}, charged_after<now>));
  // The fallback is required and the value is variadic, so a call with no value still reaches
  // dfault instead of failing the count check.
  table.push_back(make("default", Signature{{P::kAny}, P::kAny}, charged_after<dfault>));
  return table;
}

}  // namespace varnok::gotemplate

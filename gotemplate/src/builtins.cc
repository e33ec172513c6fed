// Go's text/template built-in functions over template values.
#include "builtins.h"

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "fmt.h"
#include "sprig_internal.h"
#include "unicode.h"
#include "varnok/text/concat.h"

namespace varnok::gotemplate::builtins {
namespace {

using Args = std::span<const Value>;

absl::Status fail(std::string message) { return absl::InvalidArgumentError(std::move(message)); }

// A missing value and nil are treated alike by the comparisons, indexing, slicing and escaping
// below.
bool is_nil_like(const Value& v) { return v.is_no_value() || v.is_nil(); }

// Each row pairs a name and id with the types of the required arguments and then the type of
// further ones, nullopt where none may follow. The functions below read args[0] and args[1]
// unchecked, so a row must require at least as many arguments as its function reads. The array
// size has to match the number of rows, since a larger one would add empty entries.
const std::array<Builtin, 19>& table() {
  using A = ArgType;
  // Built once and never destroyed before program exit, so the pointers that find returns into it
  // stay valid.
  static const std::array<Builtin, 19> kTable = {{
      {"and", Id::kAnd, {{A::kValue}, A::kValue}},
      {"call", Id::kCall, {{A::kValue}, A::kValue}},
      {"html", Id::kHtml, {{}, A::kAny}},
      {"index", Id::kIndex, {{A::kValue}, A::kValue}},
      {"slice", Id::kSlice, {{A::kValue}, A::kValue}},
      {"js", Id::kJs, {{}, A::kAny}},
      {"len", Id::kLen, {{A::kValue}, std::nullopt}},
      {"not", Id::kNot, {{A::kValue}, std::nullopt}},
      {"or", Id::kOr, {{A::kValue}, A::kValue}},
      {"print", Id::kPrint, {{}, A::kAny}},
      {"printf", Id::kPrintf, {{A::kString}, A::kAny}},
      {"println", Id::kPrintln, {{}, A::kAny}},
      {"urlquery", Id::kUrlquery, {{}, A::kAny}},
      {"eq", Id::kEq, {{A::kValue}, A::kValue}},
      {"ge", Id::kGe, {{A::kValue, A::kValue}, std::nullopt}},
      {"gt", Id::kGt, {{A::kValue, A::kValue}, std::nullopt}},
      {"le", Id::kLe, {{A::kValue, A::kValue}, std::nullopt}},
      {"lt", Id::kLt, {{A::kValue, A::kValue}, std::nullopt}},
      {"ne", Id::kNe, {{A::kValue, A::kValue}, std::nullopt}},
  }};
  return kTable;
}

// --- comparison --------------------------------------------------------------------------------

enum class BasicKind { kInvalid, kBool, kFloat, kInt, kString, kUint };

constexpr std::string_view kBadComparisonType = "invalid type for comparison";
constexpr std::string_view kBadComparison = "incompatible types for comparison";
constexpr std::string_view kNoComparison = "missing argument for comparison";

// The three number flavours stay distinct here, so callers must handle signed against unsigned
// themselves. Whatever is not a bool, string or number, nil included, comes out as kInvalid.
BasicKind basic_kind(const Value& v) {
  switch (v.kind()) {
    case Kind::kBool:
      return BasicKind::kBool;
    case Kind::kString:
      return BasicKind::kString;
    case Kind::kNumber:
      switch (v.number_kind()) {
        case NumberKind::kSigned:
          return BasicKind::kInt;
        case NumberKind::kUnsigned:
          return BasicKind::kUint;
        case NumberKind::kDouble:
          return BasicKind::kFloat;
      }
      break;
    default:
      break;
  }
  return BasicKind::kInvalid;
}

// True when the first value equals at least one of the others. The search ends at the first match,
// so later arguments are not type-checked: eq 1 1 "x" is true, while eq 1 "x" 1 fails on the
// string.
absl::StatusOr<bool> eq(const Value& a, Args others) {
  if (others.empty()) return fail(std::string(kNoComparison));
  const BasicKind k1 = basic_kind(a);
  for (const Value& b : others) {
    const BasicKind k2 = basic_kind(b);
    bool truth = false;
    if (k1 != k2) {
      if (k1 == BasicKind::kInt && k2 == BasicKind::kUint) {
        // The sign is tested before the cast, because -1 would turn into 2^64-1 and match that
        // unsigned value.
        truth = a.as_signed() >= 0 && static_cast<uint64_t>(a.as_signed()) == b.as_unsigned();
      } else if (k1 == BasicKind::kUint && k2 == BasicKind::kInt) {
        truth = b.as_signed() >= 0 && a.as_unsigned() == static_cast<uint64_t>(b.as_signed());
      } else if (!is_nil_like(a) && !is_nil_like(b)) {
        // A basic value against nil is merely unequal and does not get here. A string against a
        // number does, and so does a double against an integer.
        return fail(std::string(kBadComparison));
      }
    } else {
      switch (k1) {
        case BasicKind::kBool:
          truth = a.as_bool() == b.as_bool();
          break;
        case BasicKind::kFloat:
          truth = a.as_double() == b.as_double();
          break;
        case BasicKind::kInt:
          truth = a.as_signed() == b.as_signed();
          break;
        case BasicKind::kUint:
          truth = a.as_unsigned() == b.as_unsigned();
          break;
        case BasicKind::kString:
          truth = a.as_string() == b.as_string();
          break;
        case BasicKind::kInvalid: {
          // Maps, arrays, objects, functions and nil: only nil comparisons are defined.
          const bool same_kind = a.kind() == b.kind() || is_nil_like(a) || is_nil_like(b) ||
                                 (is_nil_like(a) && is_nil_like(b));
          if (!same_kind) {
            const Value parts[] = {a, Value::string(fmt::go_type_name(a)),
                                   Value::string(fmt::go_type_name(b)), b};
            return fail(fmt::sprintf("non-comparable types %s: %v, %s: %v", parts));
          }
          if (is_nil_like(a) || is_nil_like(b)) {
            // At least one side is nil here: two nils are equal, and an array or map against nil
            // is unequal.
            truth = is_nil_like(a) == is_nil_like(b);
          } else if (b.is_object()) {
            // Objects are the one non-nil kind in this branch that can be compared. Two maps, two
            // arrays or two functions end in the error below, even when they are the same value.
            truth = a == b;
          } else {
            const Value parts[] = {b, Value::string(fmt::go_type_name(b))};
            return fail(fmt::sprintf("non-comparable type %s: %v", parts));
          }
          break;
        }
      }
    }
    if (truth) return true;
  }
  return false;
}

// Invalid kinds are refused before the kinds are compared, so nil against a number reports an
// invalid type, not incompatible ones. Mixed signed and unsigned integers are compared by value.
absl::StatusOr<bool> lt(const Value& a, const Value& b) {
  const BasicKind k1 = basic_kind(a);
  if (k1 == BasicKind::kInvalid) return fail(std::string(kBadComparisonType));
  const BasicKind k2 = basic_kind(b);
  if (k2 == BasicKind::kInvalid) return fail(std::string(kBadComparisonType));
  if (k1 != k2) {
    if (k1 == BasicKind::kInt && k2 == BasicKind::kUint) {
      // A negative number is below every unsigned one. Without the first test, -1 would be cast to
      // 2^64-1 and compare as the largest.
      return a.as_signed() < 0 || static_cast<uint64_t>(a.as_signed()) < b.as_unsigned();
    }
    if (k1 == BasicKind::kUint && k2 == BasicKind::kInt) {
      // The mirror case: no unsigned number is below a negative one, so the cast is made just for
      // b >= 0.
      return b.as_signed() >= 0 && a.as_unsigned() < static_cast<uint64_t>(b.as_signed());
    }
    return fail(std::string(kBadComparison));
  }
  switch (k1) {
    case BasicKind::kFloat:
      return a.as_double() < b.as_double();
    case BasicKind::kInt:
      return a.as_signed() < b.as_signed();
    case BasicKind::kUint:
      return a.as_unsigned() < b.as_unsigned();
    case BasicKind::kString:
      // Strings are ordered by their bytes, so "Z" comes before "a".
      return a.as_string() < b.as_string();
    default:
      // Two bools end up here: they can be equal but have no order.
      return fail(std::string(kBadComparisonType));
  }
}

absl::StatusOr<bool> le(const Value& a, const Value& b) {
  auto less = lt(a, b);
  // Returns early with either the error or a true result. The equality test thus runs only on
  // operands that lt has accepted.
  if (!less.ok() || *less) return less;
  return eq(a, Args(&b, 1));
}

// --- len, index, slice -------------------------------------------------------------------------

absl::StatusOr<Value> length(const Value& item) {
  switch (item.kind()) {
    case Kind::kNoValue:
      return fail("reflect: call of reflect.Value.Type on zero Value");
    case Kind::kNil:
      return fail("len of nil pointer");
    case Kind::kString:
      // Strings count in bytes, not characters: "é" in UTF-8 has length 2. The result is signed,
      // like Go's int.
      return Value::signed_integer(static_cast<int64_t>(item.as_string().size()));
    case Kind::kMap:
      return Value::signed_integer(static_cast<int64_t>(item.as_map().size()));
    case Kind::kArray:
      return Value::signed_integer(static_cast<int64_t>(item.as_array().size()));
    default:
      return fail("len of type " + fmt::go_type_name(item));
  }
}

// Go's indexArg: an integer index within [0, cap].
absl::StatusOr<int64_t> index_arg(const Value& index, size_t cap) {
  // The upper bound is inclusive because the end of a slice may equal the length. The index
  // function, which needs an existing element, rejects that one value itself.
  int64_t x;
  if (is_nil_like(index)) return fail("cannot index slice/array with nil");
  if (index.is_number() && index.number_kind() == NumberKind::kSigned) {
    x = index.as_signed();
  } else if (index.is_number() && index.number_kind() == NumberKind::kUnsigned) {
    // Values above the signed 64-bit maximum wrap to negative numbers, which the range test below
    // refuses: 2^64-1 becomes -1.
    x = static_cast<int64_t>(index.as_unsigned());
  } else {
    return fail("cannot index slice/array with type " + fmt::go_type_name(index));
  }
  if (x < 0 || static_cast<uint64_t>(x) > cap) return fail(text::concat("index out of range: ", x));
  return x;
}

// Applies the indexes one after another, each to the result of the one before: index m "a" 2 looks
// up "a" in m and then takes element 2 of what it found. With no indexes the item itself is
// returned.
absl::StatusOr<Value> index(Args args) {
  Value item = args[0];
  if (is_nil_like(item)) return fail("index of untyped nil");
  for (const Value& idx : args.subspan(1)) {
    // The first item cannot be nil after the test above, but an absent map key in an earlier round
    // leaves nil here, and a further index into it fails.
    if (item.is_nil()) return fail("index of nil pointer");
    switch (item.kind()) {
      case Kind::kArray:
      case Kind::kString: {
        const bool is_string = item.is_string();
        const size_t len = is_string ? item.as_string().size() : item.as_array().size();
        auto x = index_arg(idx, len);
        if (!x.ok()) return x.status();
        // index_arg lets the length itself through, and reading that position would run past the
        // end.
        if (static_cast<size_t>(*x) == len) {
          return fail(is_string ? "reflect: string index out of range"
                                : "reflect: slice index out of range");
        }
        if (is_string) {
          // Indexing a string yields the byte as a number: index "abc" 0 is 97. The cast through
          // unsigned char keeps bytes from 0x80 up from being sign-extended into huge values.
          item = Value::unsigned_integer(static_cast<unsigned char>(item.as_string()[*x]));
        } else {
          // The element is copied into a temporary first. It lives in the array that item holds,
          // and item may be its last holder, so assigning straight from it could free the source
          // while it is being read.
          item = Value(item.as_array()[*x]);
        }
        break;
      }
      case Kind::kMap: {
        if (is_nil_like(idx)) return fail("value is nil; should be of type string");
        if (!idx.is_string()) {
          return fail("value has type " + fmt::go_type_name(idx) + "; should be string");
        }
        const Map& map = item.as_map();
        const auto found = map.find(idx.as_string());
        // A missing key yields the map's zero element: a nil interface.
        item = found == map.end() ? Value::nil() : found->second;
        // A missing value stored under the key reads like an absent key, so a lookup never yields
        // the no-value marker.
        if (item.is_no_value()) item = Value::nil();
        break;
      }
      default:
        return fail("can't index item of type " + fmt::go_type_name(item));
    }
  }
  return item;
}

// Takes up to three indexes: start, end and, for arrays, a capacity. The capacity is range-checked
// and must not be below the end, but has no other effect on the result.
absl::StatusOr<Value> slice(Args args) {
  const Value& item = args[0];
  if (is_nil_like(item)) return fail("slice of untyped nil");
  const Args indexes = args.subspan(1);
  if (indexes.size() > 3) return fail(text::concat("too many slice indexes: ", indexes.size()));
  size_t cap;
  if (item.is_string()) {
    if (indexes.size() == 3) return fail("cannot 3-index slice a string");
    cap = item.as_string().size();
  } else if (item.is_array()) {
    cap = item.as_array().size();
  } else {
    return fail("can't slice item of type " + fmt::go_type_name(item));
  }
  // The defaults cover the whole item, and the given indexes overwrite them from the left. For
  // five elements, slice x 1 gives {1, 5, 0} and so elements 1 to 4.
  std::array<int64_t, 3> idx = {0, static_cast<int64_t>(cap), 0};
  for (size_t i = 0; i < indexes.size(); ++i) {
    auto x = index_arg(indexes[i], cap);
    if (!x.ok()) return x.status();
    idx[i] = *x;
  }
  // Both indexes are already within the length, but their order is not yet known. A start beyond
  // the end would make the length or iterator range below invalid.
  if (idx[0] > idx[1]) return fail(text::concat("invalid slice index: ", idx[0], " > ", idx[1]));
  if (indexes.size() == 3 && idx[1] > idx[2]) {
    return fail(text::concat("invalid slice index: ", idx[1], " > ", idx[2]));
  }
  // The cut is by bytes, so it can fall inside a multi-byte character.
  if (item.is_string()) return Value::string(item.as_string().substr(idx[0], idx[1] - idx[0]));
  const Array& items = item.as_array();
  return Value::array(Array(items.begin() + idx[0], items.begin() + idx[1]));
}

// --- escapers ----------------------------------------------------------------------------------

// Writes an escaped copy of a text: the characters kept as they are go in runs of at most a
// builder's piece, so that a long text is charged and counted (and stopped) as it goes.
class EscapedText {
 public:
  // Only a view and a reference are held, so the text and the builder must outlive this object.
  // For "a<b" in HTML, keep(1) writes nothing yet, replace(1, 1, ...) writes "a" and then the
  // entity, and finish writes "b".
  EscapedText(std::string_view text, TextBuilder& out) : text_(text), out_(out) {}

  bool failed() const { return out_.failed(); }
  // The characters up to `end` are kept.
  void keep(size_t end) {
    // Kept characters normally just stay pending; they are written when a whole piece has
    // gathered, so that a long text without replacements does not wait for the end.
    if (end - run_ >= TextBuilder::kPieceBytes) flush(end);
  }
  // The `width` bytes at `at` become `replacement`.
  void replace(size_t at, size_t width, std::string_view replacement) {
    // The pending run precedes the replaced bytes and must go out first. Moving run_ past them
    // afterwards keeps the originals out of the output.
    flush(at);
    out_.append(replacement);
    run_ = at + width;
  }
  // Has to be called after the last character, or the pending tail is lost.
  void finish() { flush(text_.size()); }

 private:
  void flush(size_t end) {
    out_.append(text_.substr(run_, end - run_));
    run_ = end;
  }

  std::string_view text_;
  TextBuilder& out_;
  size_t run_ = 0;  // where the characters not yet written start
};

// The text html, js and urlquery escape: a lone string as it is, else Sprint of the
// arguments with nil shown as "<no value>", built into `printed`.
std::string_view eval_args(Args args, TextBuilder& printed) {
  // No copy is made: the result is a view into the argument, or below into the builder's text, and
  // is valid only while that one lives and is unchanged.
  if (args.size() == 1 && args[0].is_string()) return args[0].as_string();
  // The arguments are read-only, so the nil replacement works on a copy of the list.
  std::vector<Value> printable(args.begin(), args.end());
  for (Value& v : printable) {
    if (is_nil_like(v)) v = Value::string("<no value>");
  }
  fmt::sprint(printed, printable);
  return printed.text();
}

absl::StatusOr<Value> escaped(Budget& budget, Args args,
                              void (*escape)(std::string_view, TextBuilder&)) {
  // This builder must stay alive until the escaper is done, since the text may be a view into it.
  // Its charge is then held alongside that of the output.
  TextBuilder printed(budget);
  const std::string_view text = eval_args(args, printed);
  TextBuilder out(budget);
  escape(text, out);
  return sprig::built(out);
}

template <void (*print)(TextBuilder&, std::span<const Value>)>
absl::StatusOr<Value> printed(Budget& budget, Args args) {
  TextBuilder out(budget);
  print(out, args);
  return sprig::built(out);
}

}  // namespace

// The match is exact and case-sensitive; an unknown name gives null.
const Builtin* find(std::string_view name) {
  for (const Builtin& b : table()) {
    if (b.name == name) return &b;
  }
  return nullptr;
}

// Empty strings, maps and arrays are false, as are zero, nil and a missing value. Objects and
// functions are true, even an object without fields.
bool is_true(const Value& v) {
  switch (v.kind()) {
    case Kind::kNoValue:
    case Kind::kNil:
      return false;
    case Kind::kBool:
      return v.as_bool();
    case Kind::kString:
      return !v.as_string().empty();
    case Kind::kMap:
      return !v.as_map().empty();
    case Kind::kArray:
      return !v.as_array().empty();
    case Kind::kObject:
    case Kind::kFunction:
      return true;
    case Kind::kNumber:
      switch (v.number_kind()) {
        case NumberKind::kSigned:
          return v.as_signed() != 0;
        case NumberKind::kUnsigned:
          return v.as_unsigned() != 0;
        case NumberKind::kDouble:
          // NaN differs from zero and therefore counts as true.
          return v.as_double() != 0;
      }
  }
  return false;
}

// Going byte by byte is enough for UTF-8, because the bytes of a multi-byte character are all 0x80
// or above and match no case. Existing entities are not recognised: "&lt;" becomes "&amp;lt;".
void html_escape(std::string_view s, TextBuilder& out) {
  EscapedText text(s, out);
  for (size_t i = 0; i < s.size() && !text.failed(); ++i) {
    switch (s[i]) {
      case '"':
        text.replace(i, 1, "&#34;");
        break;
      case '\'':
        text.replace(i, 1, "&#39;");
        break;
      case '&':
        text.replace(i, 1, "&amp;");
        break;
      case '<':
        text.replace(i, 1, "&lt;");
        break;
      case '>':
        text.replace(i, 1, "&gt;");
        break;
      case '\0':
        // These three bytes are U+FFFD, the replacement character, in UTF-8.
        text.replace(i, 1, "\xEF\xBF\xBD");
        break;
      default:
        text.keep(i + 1);
        break;
    }
  }
  text.finish();
}

void js_escape(std::string_view s, TextBuilder& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  EscapedText text(s, out);
  // The index is advanced in the body, since a decoded character can span several bytes. The loop
  // ends early once the builder has failed.
  for (size_t i = 0; i < s.size() && !text.failed();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\':
          text.replace(i, 1, "\\\\");
          break;
        case '\'':
          text.replace(i, 1, "\\'");
          break;
        case '"':
          text.replace(i, 1, "\\\"");
          break;
        case '<':
          text.replace(i, 1, "\\u003C");
          break;
        case '>':
          text.replace(i, 1, "\\u003E");
          break;
        case '&':
          text.replace(i, 1, "\\u0026");
          break;
        case '=':
          text.replace(i, 1, "\\u003D");
          break;
        default:
          if (c < ' ') {
            const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            text.replace(i, 1, std::string_view(escape, sizeof(escape)));
          } else {
            text.keep(i + 1);
          }
          break;
      }
      ++i;
      continue;
    }
    // Only bytes from 0x80 up get here, so decoding is skipped for plain ASCII.
    const auto d = unicode::decode_rune(s.substr(i));
    if (unicode::is_print(d.rune)) {
      text.keep(i + d.width);
    } else {
      char buf[16];
      // Four digits are the minimum, not a limit: a code point above 0xFFFF is written with five
      // or six. The buffer has room for the prefix, eight digits and the terminator.
      const int length = std::snprintf(buf, sizeof(buf), "\\u%04X", static_cast<unsigned>(d.rune));
      text.replace(i, d.width, std::string_view(buf, static_cast<size_t>(length)));
    }
    i += d.width;
  }
  text.finish();
}

void query_escape(std::string_view s, TextBuilder& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  EscapedText text(s, out);
  for (size_t i = 0; i < s.size() && !text.failed(); ++i) {
    // Works on bytes, so each byte of a multi-byte character gets its own escape: "é" in UTF-8
    // becomes %C3%A9.
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      text.keep(i + 1);
    } else if (c == ' ') {
      // A literal plus sign takes the branch below and becomes %2B, so the two remain
      // distinguishable.
      text.replace(i, 1, "+");
    } else {
      const char escape[] = {'%', kHex[c >> 4], kHex[c & 0xF]};
      text.replace(i, 1, std::string_view(escape, sizeof(escape)));
    }
  }
  text.finish();
}

// Slice copies its result without being handed the budget, whereas the printing and escaping
// functions charge their text through a builder as it grows.
bool charged_after(Id id) { return id == Id::kSlice; }

// Expects arguments that already fit the signature in the table: their number and the string kind
// of a printf format are not checked again here.
absl::StatusOr<Value> apply(Budget& budget, Id id, Args args) {
  switch (id) {
    case Id::kNot:
      return Value::boolean(!is_true(args[0]));
    case Id::kLen:
      return length(args[0]);
    case Id::kIndex:
      return index(args);
    case Id::kSlice:
      return slice(args);
    case Id::kPrint:
      return printed<fmt::sprint>(budget, args);
    case Id::kPrintln:
      return printed<fmt::sprintln>(budget, args);
    case Id::kPrintf: {
      TextBuilder out(budget);
      fmt::sprintf(out, args[0].as_string(), args.subspan(1));
      return sprig::built(out);
    }
    case Id::kHtml:
      return escaped(budget, args, html_escape);
    case Id::kJs:
      return escaped(budget, args, js_escape);
    case Id::kUrlquery:
      return escaped(budget, args, query_escape);
    case Id::kEq: {
      auto r = eq(args[0], args.subspan(1));
      if (!r.ok()) return r.status();
      return Value::boolean(*r);
    }
    case Id::kNe: {
      auto r = eq(args[0], args.subspan(1));
      if (!r.ok()) return r.status();
      // Only a successful comparison is negated; operands that eq refuses give an error for ne as
      // well.
      return Value::boolean(!*r);
    }
    case Id::kLt: {
      auto r = lt(args[0], args[1]);
      if (!r.ok()) return r.status();
      return Value::boolean(*r);
    }
    case Id::kLe: {
      auto r = le(args[0], args[1]);
      if (!r.ok()) return r.status();
      return Value::boolean(*r);
    }
    case Id::kGt: {
      // Greater is computed as not less-or-equal. With a NaN operand, lt and eq are both false, so
      // gt and likewise ge answer true.
      auto r = le(args[0], args[1]);
      if (!r.ok()) return r.status();
      return Value::boolean(!*r);
    }
    case Id::kGe: {
      auto r = lt(args[0], args[1]);
      if (!r.ok()) return r.status();
      return Value::boolean(!*r);
    }
    // These three have rows in the table, so find returns them too, but the caller has to evaluate
    // them itself and must not pass their ids here.
    case Id::kAnd:
    case Id::kOr:
    case Id::kCall:
      break;
  }
  return fail("internal error: built-in evaluated by the executor");
}

}  // namespace varnok::gotemplate::builtins

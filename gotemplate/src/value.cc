// Construction, inspection and equality of template values.
#include "varnok/gotemplate/value.h"

#include <cmath>
#include <utility>

namespace varnok::gotemplate {

// Kept apart from the no-value state: kind() tells the two by their storage index, so operator==
// finds them unequal.
Value Value::nil() { return Value(std::in_place_type<NilTag>); }
Value Value::boolean(bool b) { return Value(std::in_place_type<bool>, b); }
namespace {

// A value's storage that keeps `charge` until the last copy of the value is gone.
template <class T>
std::shared_ptr<const T> keep_charged(T value, Charge charge) {
  // Value and charge share one allocation, so neither can be freed before the other.
  struct Held {
    T value;
    Charge charge;
  };
  auto held = std::make_shared<const Held>(Held{std::move(value), std::move(charge)});
  // An aliasing pointer: it points at the inner value but owns the whole Held, so the charge goes
  // when the last pointer does.
  return std::shared_ptr<const T>(held, &held->value);
}

}  // namespace

Value Value::string(std::string s) {
  // Short strings sit inline and are duplicated with each copy of the Value; from
  // kSharedStringBytes up, copies share one buffer. Both forms report Kind::kString, and
  // as_string() reads either.
  if (s.size() < kSharedStringBytes) return Value(std::in_place_type<std::string>, std::move(s));
  return Value(std::in_place_type<std::shared_ptr<const std::string>>,
               std::make_shared<const std::string>(std::move(s)));
}

// Takes the shared form even for a short string, since the inline form has no place to keep the
// charge.
Value Value::string(std::string s, Charge charge) {
  return Value(std::in_place_type<std::shared_ptr<const std::string>>,
               keep_charged(std::move(s), std::move(charge)));
}

Value Value::map(Map entries, Charge charge) {
  return Value(std::in_place_type<std::shared_ptr<const Map>>,
               keep_charged(std::move(entries), std::move(charge)));
}

Value Value::array(Array items, Charge charge) {
  return Value(std::in_place_type<std::shared_ptr<const Array>>,
               keep_charged(std::move(items), std::move(charge)));
}
Value Value::unsigned_integer(uint64_t u) { return Value(std::in_place_type<uint64_t>, u); }
Value Value::signed_integer(int64_t i) { return Value(std::in_place_type<int64_t>, i); }
Value Value::floating(double d) { return Value(std::in_place_type<double>, d); }

// Whole numbers in range become integers: 3.0 is stored as unsigned 3 and -2.0 as signed -2, while
// 2.5, 1e20, infinities and NaN stay doubles. Negative zero passes the d >= 0 test and becomes
// unsigned 0.
Value Value::number(double d) {
  // 2^64 and -2^63 are exact doubles; the comparisons keep the casts below defined.
  constexpr double kTwoTo64 = 18446744073709551616.0;
  constexpr double kMinusTwoTo63 = -9223372036854775808.0;
  if (std::isfinite(d) && std::trunc(d) == d) {
    if (d >= 0 && d < kTwoTo64) return unsigned_integer(static_cast<uint64_t>(d));
    if (d < 0 && d >= kMinusTwoTo63) return signed_integer(static_cast<int64_t>(d));
  }
  return floating(d);
}

Value Value::map(Map entries) {
  return Value(std::in_place_type<std::shared_ptr<const Map>>,
               std::make_shared<const Map>(std::move(entries)));
}
// Holds the same Map type as map(), but the ObjectBox wrapper gives it its own storage index.
// as_map() reads both, yet an object never equals a map with the same entries.
Value Value::object(Map fields) {
  return Value(std::in_place_type<ObjectBox>,
               ObjectBox{std::make_shared<const Map>(std::move(fields))});
}
Value Value::array(Array items) {
  return Value(std::in_place_type<std::shared_ptr<const Array>>,
               std::make_shared<const Array>(std::move(items)));
}
Value Value::function(Function fn) {
  return Value(std::in_place_type<std::shared_ptr<const Function>>,
               std::make_shared<const Function>(std::move(fn)));
}

// Rewraps a string, map or array so that its storage also holds the charge. For other kinds,
// objects included, the value comes back as it was and the charge ends with this call.
Value Value::with_charge(Value value, Charge charge) {
  struct Held {
    Value value;
    Charge charge;
  };
  // Read before the move below, which leaves `value` unfit to be asked for its kind.
  const Kind kind = value.kind();
  if (kind != Kind::kString && kind != Kind::kMap && kind != Kind::kArray) return value;
  auto held = std::make_shared<const Held>(Held{std::move(value), std::move(charge)});
  switch (kind) {
    case Kind::kString:
      // The pointer leads into the Value inside Held, which stays in place on the heap, so even an
      // inline string can be shared this way without copying its characters.
      return Value(std::in_place_type<std::shared_ptr<const std::string>>,
                   std::shared_ptr<const std::string>(held, &held->value.as_string()));
    case Kind::kMap:
      return Value(std::in_place_type<std::shared_ptr<const Map>>,
                   std::shared_ptr<const Map>(held, &held->value.as_map()));
    default:
      return Value(std::in_place_type<std::shared_ptr<const Array>>,
                   std::shared_ptr<const Array>(held, &held->value.as_array()));
  }
}

// The numbers follow the order of the alternatives in storage_, so reordering them means changing
// this switch. An index without a case counts as a number; a new non-numeric alternative needs its
// own.
Kind Value::kind() const {
  switch (storage_.index()) {
    case 0:
      return Kind::kNoValue;
    case 1:
      return Kind::kNil;
    case 2:
      return Kind::kBool;
    case 3:
      return Kind::kString;
    case 4:
      return Kind::kObject;
    case 5:
      return Kind::kMap;
    case 6:
      return Kind::kArray;
    case 7:
      return Kind::kFunction;
    case 11:
      return Kind::kString;
    default:
      return Kind::kNumber;
  }
}

// Like the other accessors, this throws std::bad_variant_access when the value holds another kind,
// so check kind() first.
bool Value::as_bool() const { return std::get<bool>(storage_); }
const std::string& Value::as_string() const {
  if (const auto* shared = std::get_if<std::shared_ptr<const std::string>>(&storage_)) {
    return **shared;
  }
  return std::get<std::string>(storage_);
}
const Map& Value::as_map() const {
  if (const auto* object = std::get_if<ObjectBox>(&storage_)) return *object->fields;
  return *std::get<std::shared_ptr<const Map>>(storage_);
}
const Array& Value::as_array() const { return *std::get<std::shared_ptr<const Array>>(storage_); }
const Function& Value::as_function() const {
  return *std::get<std::shared_ptr<const Function>>(storage_);
}

// Answers kDouble for whatever is not an integer, non-numbers included; it means something only
// when kind() is kNumber.
NumberKind Value::number_kind() const {
  if (std::holds_alternative<uint64_t>(storage_)) return NumberKind::kUnsigned;
  if (std::holds_alternative<int64_t>(storage_)) return NumberKind::kSigned;
  return NumberKind::kDouble;
}
uint64_t Value::as_unsigned() const { return std::get<uint64_t>(storage_); }
int64_t Value::as_signed() const { return std::get<int64_t>(storage_); }
double Value::as_double() const { return std::get<double>(storage_); }

bool operator==(const Value& a, const Value& b) {
  // Comes before the index check because equal strings may be stored in different forms, inline
  // and shared.
  if (a.is_string() && b.is_string()) return a.as_string() == b.as_string();
  // Also separates the number types: unsigned 1 differs from floating(1.0), though number(1.0)
  // equals it because it is stored as unsigned.
  if (a.storage_.index() != b.storage_.index()) return false;
  switch (a.kind()) {
    case Kind::kNoValue:
    case Kind::kNil:
      return true;
    case Kind::kObject:
    case Kind::kMap:
      return a.as_map() == b.as_map();
    case Kind::kArray:
      return a.as_array() == b.as_array();
    case Kind::kFunction:
      // Functions compare by identity: copies of one Value are equal, two separate function()
      // results are not.
      return &a.as_function() == &b.as_function();
    default:
      // Only booleans and numbers get here, both of the same alternative; a NaN is unequal even to
      // itself.
      return a.storage_ == b.storage_;
  }
}

}  // namespace varnok::gotemplate

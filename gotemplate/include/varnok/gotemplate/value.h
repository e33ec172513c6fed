// The value model that templates are executed against: what a template can read, pass to
// functions and print, with the kinds and number flavours that Go's text/template sees.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/status/statusor.h"
#include "varnok/gotemplate/budget.h"

namespace varnok::gotemplate {

class Value;

// Keys iterate in byte order, which is the order Go uses to print and range over maps.
using Map = std::map<std::string, Value, std::less<>>;
using Array = std::vector<Value>;

// A template function: gets its arguments in template order and answers with a value or a
// function error (any non-OK status; its message is the error's display text).
using Function = std::function<absl::StatusOr<Value>(std::span<const Value> args)>;

enum class Kind {
  kNoValue,  // the marker of a missing value (a map key that is absent)
  kNil,
  kBool,
  kString,
  kObject,  // named fields; unlike a map, reading an absent field is an error
  kMap,
  kArray,
  kFunction,
  kNumber,
};

enum class NumberKind { kUnsigned, kSigned, kDouble };

// Immutable once built; copies share containers and strings longer than kSharedStringBytes,
// so passing values around is cheap.
class Value {
 public:
  Value() = default;  // no value

  static Value no_value() { return Value(); }
  static Value nil();
  static Value boolean(bool b);
  static Value string(std::string s);
  static Value unsigned_integer(uint64_t u);
  static Value signed_integer(int64_t i);
  static Value floating(double d);
  // A number from a double as scripts hold numbers: an integral value within 64-bit range
  // becomes an unsigned integer when not negative and a signed one when negative; any other
  // value (fractional, out of range, infinite, NaN) stays a double.
  static Value number(double d);
  static Value map(Map entries);
  static Value object(Map fields);
  static Value array(Array items);
  static Value function(Function fn);
  // The same, holding `charge` for as long as a copy of the value lives: how an execution
  // counts the values its functions build (budget.h).
  static Value string(std::string s, Charge charge);
  static Value map(Map entries, Charge charge);
  static Value array(Array items, Charge charge);
  // `value` itself, holding `charge` as well for as long as a copy of its string, map or array
  // lives (for a value of another kind the charge is given back at once).
  static Value with_charge(Value value, Charge charge);

  static constexpr size_t kSharedStringBytes = 256;

  Kind kind() const;
  bool is_no_value() const { return kind() == Kind::kNoValue; }
  bool is_nil() const { return kind() == Kind::kNil; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_object() const { return kind() == Kind::kObject; }
  bool is_map() const { return kind() == Kind::kMap; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_function() const { return kind() == Kind::kFunction; }
  bool is_number() const { return kind() == Kind::kNumber; }

  // Accessors; each requires the matching kind.
  bool as_bool() const;
  const std::string& as_string() const;
  const Map& as_map() const;  // for kMap and kObject
  const Array& as_array() const;
  const Function& as_function() const;
  NumberKind number_kind() const;
  uint64_t as_unsigned() const;
  int64_t as_signed() const;
  double as_double() const;

  // Structural equality (functions compare by identity); for tests.
  friend bool operator==(const Value& a, const Value& b);

 private:
  struct NilTag {
    bool operator==(const NilTag&) const = default;
  };
  struct ObjectBox {
    std::shared_ptr<const Map> fields;
    // Not defaulted: clang checks a defaulted comparison while Value is still incomplete,
    // and the lookup of == for the pointer instantiates the map's pair of Value.
    bool operator==(const ObjectBox& other) const { return fields == other.fields; }
  };
  using Storage =
      std::variant<std::monostate, NilTag, bool, std::string, ObjectBox, std::shared_ptr<const Map>,
                   std::shared_ptr<const Array>, std::shared_ptr<const Function>, uint64_t, int64_t,
                   double, std::shared_ptr<const std::string>>;
  // Builds the alternative in place: moving a temporary variant in made GCC warn that the
  // other alternatives "may be used uninitialized" once sanitizers were on.
  template <class T, class... Args>
  explicit Value(std::in_place_type_t<T> type, Args&&... args)
      : storage_(type, std::forward<Args>(args)...) {}

  Storage storage_;
};

}  // namespace varnok::gotemplate

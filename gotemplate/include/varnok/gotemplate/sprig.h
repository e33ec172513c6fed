// The Sprig template functions this engine offers, with Sprig's (Go) behaviour:
// base64encode, base64decode, base32encode, base32decode, abbrev, abbrevboth, upper, lower,
// initials, randAlphaNumeric, randAlpha, randAscii, randNumeric, untitle, replace, plural,
// trunc, join, split, substring, trim, trimAll, trimSuffix, trimPrefix, contains, hasSuffix,
// hasPrefix, nospace, repeat, indent, nindent, now, default.
#pragma once

#include <string>
#include <vector>

#include "varnok/gotemplate/engine.h"
#include "varnok/gotemplate/value.h"

namespace varnok::gotemplate {

struct NamedFunction {
  std::string name;
  Signature signature;  // Sprig's Go parameter types
  BudgetedFunction fn;  // counts its work and charges what it builds
};

// The 33 functions above, in that order. Each checks its arguments itself as well, so it is
// safe to call directly; through the engine, argument errors read as Go's.
std::vector<NamedFunction> sprig_functions();

}  // namespace varnok::gotemplate

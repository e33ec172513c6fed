// Charges, the execution's budget and the text builder that charges as it grows.
#include "varnok/gotemplate/budget.h"

#include <algorithm>
#include <utility>

#include "unicode.h"

namespace varnok::gotemplate {

// The source is left with no limit and zero bytes, so its destructor releases nothing and the
// bytes are given back just once, by the new holder.
Charge::Charge(Charge&& other) noexcept
    : limit_(std::exchange(other.limit_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

Charge& Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    // What this charge already holds must go back to its own limit before the fields are
    // overwritten.
    shrink_to(0);
    limit_ = std::exchange(other.limit_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

Charge::~Charge() { shrink_to(0); }

// The limit is asked first, so a refusal leaves the count as it was.
bool Charge::grow(size_t more) {
  if (limit_ != nullptr && !limit_->charge(more)) return false;
  bytes_ += more;
  return true;
}

void Charge::shrink_to(size_t bytes) {
  if (bytes >= bytes_) return;
  if (limit_ != nullptr) limit_->release(bytes_ - bytes);
  bytes_ = bytes;
}

// Returns true when work must stop, and keeps doing so once stopped. With 10 steps left, step(4)
// leaves 6 and a following step(6) runs the check.
bool Budget::step(size_t steps) {
  if (stopped_) return true;
  if (steps < steps_until_check_) {
    steps_until_check_ -= steps;
    return false;
  }
  steps_until_check_ = kStepsPerStopCheck;
  if (should_stop_ && should_stop_()) stopped_ = true;
  return stopped_;
}

std::optional<Charge> Budget::charge(size_t bytes) {
  Charge charge = empty_charge();
  if (!grow(charge, bytes)) return std::nullopt;
  return charge;
}

bool Budget::grow(Charge& charge, size_t more) {
  if (charge.grow(more)) return true;
  refused_ = true;
  return false;
}

bool TextBuilder::reserve(size_t bytes) {
  if (failed()) return false;
  // The argument is a total size, not an increase: with 64 bytes charged, reserve(100) charges 36
  // more.
  if (bytes <= charge_.bytes()) return true;
  if (!budget_.grow(charge_, bytes - charge_.bytes())) return false;
  text_.reserve(bytes);
  return true;
}

void TextBuilder::append(std::string_view text) {
  if (failed()) return;
  // At least doubling the charge keeps small appends from asking the limit each time.
  if (text_.size() + text.size() > charge_.bytes() &&
      !reserve(std::max({text_.size() + text.size(), 2 * charge_.bytes(), size_t{64}}))) {
    return;
  }
  // A long text goes in a piece at a time, each counted: a stop is seen within a piece.
  while (text.size() > kPieceBytes && !failed()) {
    append_counted(text.substr(0, kPieceBytes));
    text.remove_prefix(kPieceBytes);
  }
  if (!failed()) append_counted(text);
}

void TextBuilder::append_counted(std::string_view text) {
  text_.append(text);
  unstepped_ += text.size();
  if (unstepped_ >= kBytesPerStep) {
    budget_.step(unstepped_ / kBytesPerStep);
    // The remainder is carried over, so many short appends still add up to steps.
    unstepped_ %= kBytesPerStep;
  }
}

void TextBuilder::append_rune(char32_t rune) {
  std::string encoded;
  unicode::append_rune(encoded, rune);
  append(encoded);
}

std::string TextBuilder::take(Charge* charge) {
  *charge = std::move(charge_);
  charge_ = budget_.empty_charge();
  return std::move(text_);
}

}  // namespace varnok::gotemplate

// The template lexer, following the states of Go's text/template lexer.
#include "lexer.h"

#include <algorithm>
#include <cstdio>

#include "strconv.h"
#include "unicode.h"

namespace varnok::gotemplate {
namespace {

// Cuts template text into items on demand, as a state machine that moves between plain text and
// the inside of an action. next_item() runs the step for the current state until it yields an
// item, whose text is the input between start_ and pos_; emitting or ignoring then moves start_ up
// to pos_. Trim markers and comments are consumed here, so the caller sees neither. An error ends
// the machine, and after it only kEof comes. Item text is a view into the input, which has to
// outlive the items.
constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";
constexpr size_t kTrimMarkerLen = 2;  // "- " or " -"
// Lies above the Unicode range, so no decoded character can be mistaken for the end of input.
constexpr char32_t kEofRune = static_cast<char32_t>(-1);

bool is_space(char32_t r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }

bool is_alphanumeric(char32_t r) {
  return r == '_' || unicode::is_letter(r) || unicode::is_digit(r);
}

// The space after '-' is required: it is what keeps "{{-3}}" an action holding the number -3
// rather than a trim marker before 3.
bool has_left_trim_marker(std::string_view s) {
  return s.size() >= 2 && s[0] == '-' && is_space(static_cast<unsigned char>(s[1]));
}

bool has_right_trim_marker(std::string_view s) {
  return s.size() >= 2 && is_space(static_cast<unsigned char>(s[0])) && s[1] == '-';
}

bool is_trim_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Go's %#U: U+0041 'A' for printable runes, U+0000 otherwise.
std::string sharp_u(char32_t r) {
  // Large enough for the longest result, "U+" with eight hex digits and the terminator.
  char buf[16];
  std::snprintf(buf, sizeof(buf), "U+%04X", static_cast<unsigned>(r));
  std::string out = buf;
  if (unicode::is_print(r)) {
    out += " '";
    unicode::append_rune(out, r);
    out += "'";
  }
  return out;
}

// Matches exact lower-case words. "true" and "false" are left to lex_identifier(), which also
// turns break and continue back into identifiers when they are switched off.
ItemType keyword(std::string_view word) {
  if (word == "block") return ItemType::kBlock;
  if (word == "break") return ItemType::kBreak;
  if (word == "continue") return ItemType::kContinue;
  if (word == "define") return ItemType::kDefine;
  if (word == "else") return ItemType::kElse;
  if (word == "end") return ItemType::kEnd;
  if (word == "if") return ItemType::kIf;
  if (word == "range") return ItemType::kRange;
  if (word == "nil") return ItemType::kNil;
  if (word == "template") return ItemType::kTemplate;
  if (word == "with") return ItemType::kWith;
  return ItemType::kIdentifier;
}

}  // namespace

std::string item_to_string(const Item& item) {
  if (item.type == ItemType::kEof) return "EOF";
  if (item.type == ItemType::kError) return item.message;
  // Depends on the order of ItemType: everything declared after kKeyword prints this way,
  // including kDot, which gives "<.>".
  if (item.type > ItemType::kKeyword) return "<" + std::string(item.val) + ">";
  // Go's %.10q: at most ten runes, quoted, then an ellipsis.
  if (item.val.size() > 10) {
    // The size test counts bytes but the cut counts runes, so four three-byte runes (12 bytes) are
    // kept whole and still get the ellipsis.
    size_t end = 0;
    for (int runes = 0; runes < 10 && end < item.val.size(); ++runes) {
      end += unicode::decode_rune(item.val.substr(end)).width;
    }
    return strconv::quote(item.val.substr(0, end)) + "...";
  }
  return strconv::quote(item.val);
}

char32_t Lexer::next() {
  // Recorded at the end of input too, where pos_ does not move, so a backup() after kEofRune does
  // nothing. Only one step can be undone.
  last_pos_ = pos_;
  if (pos_ >= input_.size()) return kEofRune;
  const auto d = unicode::decode_rune(input_.substr(pos_));
  pos_ += d.width;
  return d.rune;
}

char32_t Lexer::peek() {
  // Restoring last_pos_ lets a backup() after peek() still undo the next() that came before it.
  const size_t saved_last = last_pos_;
  const char32_t r = next();
  pos_ = last_pos_;
  last_pos_ = saved_last;
  return r;
}

bool Lexer::accept(std::string_view valid) {
  const char32_t r = next();
  // The range check has to come before the narrowing to char: U+0130 would otherwise be cut to
  // 0x30 and pass for the digit '0'.
  if (r != kEofRune && r < 0x80 && valid.find(static_cast<char>(r)) != std::string_view::npos) {
    return true;
  }
  backup();
  return false;
}

void Lexer::accept_run(std::string_view valid) {
  while (accept(valid)) {
  }
}

void Lexer::ignore() {
  // Counts the newlines being passed over, so start_line_ keeps matching start_ whether the text
  // was emitted or dropped.
  start_line_ += static_cast<int>(std::count(input_.begin() + start_, input_.begin() + pos_, '\n'));
  start_ = pos_;
}

Item Lexer::emit(ItemType type) {
  Item item;
  item.type = type;
  item.pos = start_;
  item.val = input_.substr(start_, pos_ - start_);
  // Read before ignore() advances the line, so an item spanning several lines reports its first
  // one.
  item.line = start_line_;
  ignore();
  return item;
}

Item Lexer::error(std::string message) {
  Item item;
  item.type = ItemType::kError;
  item.pos = start_;
  item.message = std::move(message);
  item.line = start_line_;
  // Lexing cannot resume after an error; later calls to next_item() return kEof.
  state_ = State::kDone;
  return item;
}

Item Lexer::next_item() {
  Item item;
  // Loops because a step may consume input without yielding an item, as a dropped comment does.
  for (;;) {
    switch (state_) {
      case State::kDone: {
        Item eof;
        eof.type = ItemType::kEof;
        eof.pos = input_.size();
        eof.line = start_line_;
        return eof;
      }
      case State::kText:
        if (lex_text(&item)) return item;
        break;
      case State::kInsideAction:
        if (lex_inside_action(&item)) return item;
        break;
    }
  }
}

bool Lexer::lex_text(Item* out) {
  const size_t x = input_.find(kLeftDelim, pos_);
  if (x == std::string_view::npos) {
    // The remaining text goes out first; the next call finds nothing left and emits kEof.
    pos_ = input_.size();
    if (pos_ > start_) {
      *out = emit(ItemType::kText);
      return true;
    }
    *out = emit(ItemType::kEof);
    state_ = State::kDone;
    return true;
  }
  if (x > pos_) {
    pos_ = x;
    size_t trim = 0;
    // Whitespace before "{{- " is left out of the text item but still passed through ignore(), so
    // its newlines are counted. For "ab  {{- x}}" pos_ is 4 and trim is 2: "ab" is emitted, then
    // the two spaces are dropped.
    if (has_left_trim_marker(input_.substr(pos_ + kLeftDelim.size()))) {
      size_t end = pos_;
      while (end > start_ && is_trim_space(input_[end - 1])) --end;
      trim = pos_ - end;
    }
    pos_ -= trim;
    Item text = emit(ItemType::kText);
    pos_ += trim;
    ignore();
    // Text that was all trimmed away yields no item, and the delimiter is handled in the same
    // call.
    if (!text.val.empty()) {
      *out = std::move(text);
      return true;
    }
  }
  return lex_left_delim(out);
}

// Expects pos_ at "{{". A comment is recognized only directly after the delimiter or its trim
// marker.
bool Lexer::lex_left_delim(Item* out) {
  pos_ += kLeftDelim.size();
  const bool trim = has_left_trim_marker(input_.substr(pos_));
  const size_t after_marker = trim ? kTrimMarkerLen : 0;
  if (input_.substr(pos_ + after_marker).starts_with(kLeftComment)) {
    pos_ += after_marker;
    ignore();
    return lex_comment(out);
  }
  // Emitted before the marker is skipped, so the item's text is "{{" alone.
  Item delim = emit(ItemType::kLeftDelim);
  pos_ += after_marker;
  ignore();
  paren_depth_ = 0;
  state_ = State::kInsideAction;
  *out = std::move(delim);
  return true;
}

bool Lexer::lex_comment(Item* out) {
  pos_ += kLeftComment.size();
  const size_t x = input_.find(kRightComment, pos_);
  if (x == std::string_view::npos) {
    *out = error("unclosed comment");
    return true;
  }
  pos_ = x + kRightComment.size();
  bool trim = false;
  if (!at_right_delim(&trim)) {
    *out = error("comment ends before closing delimiter");
    return true;
  }
  if (trim) pos_ += kTrimMarkerLen;
  pos_ += kRightDelim.size();
  if (trim) {
    while (pos_ < input_.size() && is_trim_space(input_[pos_])) ++pos_;
  }
  ignore();
  state_ = State::kText;
  return false;  // comments are dropped
}

bool Lexer::at_right_delim(bool* trim_space) {
  const std::string_view rest = input_.substr(pos_);
  if (has_right_trim_marker(rest) && rest.substr(kTrimMarkerLen).starts_with(kRightDelim)) {
    *trim_space = true;
    return true;
  }
  *trim_space = false;
  return rest.starts_with(kRightDelim);
}

// Called only once at_right_delim() has matched; the second call here just finds out whether a
// trim marker comes first. The marker is dropped before the item and the whitespace behind "}}"
// after it.
Item Lexer::lex_right_delim() {
  bool trim = false;
  at_right_delim(&trim);
  if (trim) {
    pos_ += kTrimMarkerLen;
    ignore();
  }
  pos_ += kRightDelim.size();
  Item delim = emit(ItemType::kRightDelim);
  if (trim) {
    while (pos_ < input_.size() && is_trim_space(input_[pos_])) ++pos_;
    ignore();
  }
  state_ = State::kText;
  return delim;
}

bool Lexer::lex_inside_action(Item* out) {
  bool trim = false;
  // Tested before the space check, since a trimming delimiter itself begins with a space.
  // Delimiters inside strings never get here, because the quote functions consume a literal whole.
  if (at_right_delim(&trim)) {
    if (paren_depth_ == 0) {
      *out = lex_right_delim();
    } else {
      *out = error("unclosed left paren");
    }
    return true;
  }
  const char32_t r = next();
  if (r == kEofRune) {
    *out = error("unclosed action");
    return true;
  }
  if (is_space(r)) {
    backup();
    return lex_space(out);
  }
  switch (r) {
    case '=':
      *out = emit(ItemType::kAssign);
      return true;
    case ':':
      if (next() != '=') {
        *out = error("expected :=");
        return true;
      }
      *out = emit(ItemType::kDeclare);
      return true;
    case '|':
      *out = emit(ItemType::kPipe);
      return true;
    case '"':
      *out = lex_quote();
      return true;
    case '`':
      *out = lex_raw_quote();
      return true;
    case '$':
      *out =
          at_terminator() ? emit(ItemType::kVariable) : lex_field_or_variable(ItemType::kVariable);
      return true;
    case '\'':
      *out = lex_char();
      return true;
    case '(':
      *out = emit(ItemType::kLeftParen);
      ++paren_depth_;
      return true;
    case ')':
      if (--paren_depth_ < 0) {
        *out = error("unexpected right paren");
      } else {
        *out = emit(ItemType::kRightParen);
      }
      return true;
    default:
      break;
  }
  if (r == '.') {
    // A dot before a digit, as in ".5", goes on to the number case; before another character it
    // starts a field or stands alone.
    if (pos_ < input_.size() && (input_[pos_] < '0' || input_[pos_] > '9')) {
      *out = lex_field_or_variable(ItemType::kField);
      return true;
    }
  }
  if (r == '.' || r == '+' || r == '-' || (r >= '0' && r <= '9')) {
    backup();
    *out = lex_number();
    return true;
  }
  if (is_alphanumeric(r)) {
    backup();
    *out = lex_identifier();
    return true;
  }
  if (r < 0x80 && unicode::is_print(r)) {
    *out = emit(ItemType::kChar);
    return true;
  }
  *out = error("unrecognized character in action: " + sharp_u(r));
  return true;
}

// Entered with at least one space at pos_, which makes looking back one byte below valid.
bool Lexer::lex_space(Item* out) {
  int spaces = 0;
  while (is_space(peek())) {
    next();
    ++spaces;
  }
  // A space followed by '-' and the right delimiter belongs to a trim marker, not to the
  // space item.
  const std::string_view rest = input_.substr(pos_ - 1);
  if (has_right_trim_marker(rest) && rest.substr(kTrimMarkerLen).starts_with(kRightDelim)) {
    // Gives the last space back to the marker: in "x  -}}" the first space becomes the kSpace item
    // and the second is left for the delimiter.
    --pos_;
    if (spaces == 1) return false;  // the space is part of " -}}"
  }
  *out = emit(ItemType::kSpace);
  return true;
}

// Tells whether a word may end here. It rejects operators written against a name, so "$x+1" fails
// with a bad character, while "$x.y" splits into a variable and a field.
bool Lexer::at_terminator() {
  const char32_t r = peek();
  if (is_space(r)) return true;
  switch (r) {
    case kEofRune:
    case '.':
    case ',':
    case '|':
    case ':':
    case ')':
    case '(':
      return true;
    default:
      return input_.substr(pos_).starts_with(kRightDelim);
  }
}

Item Lexer::lex_identifier() {
  char32_t r;
  while (is_alphanumeric(r = next())) {
  }
  backup();
  // r is still the character that stopped the loop. It cannot be kEofRune here, because the end of
  // input counts as a terminator.
  if (!at_terminator()) return error("bad character " + sharp_u(r));
  const std::string_view word = input_.substr(start_, pos_ - start_);
  ItemType type = keyword(word);
  if ((type == ItemType::kBreak && !break_ok_) || (type == ItemType::kContinue && !continue_ok_)) {
    type = ItemType::kIdentifier;
  }
  if (type == ItemType::kIdentifier && (word == "true" || word == "false")) type = ItemType::kBool;
  return emit(type);
}

Item Lexer::lex_field_or_variable(ItemType type) {
  // A lone '.' becomes kDot, a lone '$' stays a variable.
  if (at_terminator()) return emit(type == ItemType::kVariable ? type : ItemType::kDot);
  char32_t r;
  while (is_alphanumeric(r = next())) {
  }
  backup();
  if (!at_terminator()) return error("bad character " + sharp_u(r));
  return emit(type);
}

// Finds only the closing quote; how many characters lie between is checked when the parser
// converts the constant.
Item Lexer::lex_char() {
  for (;;) {
    char32_t r = next();
    if (r == '\\') {
      r = next();
      // Skips the escaped character so that \' does not end the constant. A backslash before a
      // newline or the end falls through to the error.
      if (r != kEofRune && r != '\n') continue;
    }
    if (r == kEofRune || r == '\n') return error("unterminated character constant");
    if (r == '\'') break;
  }
  return emit(ItemType::kCharConstant);
}

Item Lexer::lex_number() {
  if (!scan_number()) {
    return error("bad number syntax: " + strconv::quote(input_.substr(start_, pos_ - start_)));
  }
  const char32_t sign = peek();
  if (sign == '+' || sign == '-') {
    // A sign straight after a number is accepted only for a complex constant: "1+2i" passes, "1+2"
    // is bad syntax.
    if (!scan_number() || input_[pos_ - 1] != 'i') {
      return error("bad number syntax: " + strconv::quote(input_.substr(start_, pos_ - start_)));
    }
    return emit(ItemType::kComplex);
  }
  return emit(ItemType::kNumber);
}

// Checks the rough shape only; the parser converts the text and rejects what has no value.
bool Lexer::scan_number() {
  accept("+-");
  std::string_view digits = "0123456789_";
  if (accept("0")) {
    if (accept("xX")) {
      digits = "0123456789abcdefABCDEF_";
    } else if (accept("oO")) {
      digits = "01234567_";
    } else if (accept("bB")) {
      digits = "01_";
    }
  }
  accept_run(digits);
  if (accept(".")) accept_run(digits);
  // The size of the digit set stands for the base: 11 characters is decimal, 23 is hexadecimal. In
  // hexadecimal 'e' is a digit, so the exponent there is 'p'.
  if (digits.size() == 11 && accept("eE")) {
    accept("+-");
    accept_run("0123456789_");
  }
  if (digits.size() == 23 && accept("pP")) {
    accept("+-");
    accept_run("0123456789_");
  }
  accept("i");
  if (is_alphanumeric(peek())) {
    // Takes in the offending character so that the error quotes it, as in "3k".
    next();
    return false;
  }
  return true;
}

Item Lexer::lex_quote() {
  for (;;) {
    char32_t r = next();
    if (r == '\\') {
      r = next();
      if (r != kEofRune && r != '\n') continue;
    }
    if (r == kEofRune || r == '\n') return error("unterminated quoted string");
    if (r == '"') break;
  }
  return emit(ItemType::kString);
}

// Newlines are allowed and a backslash has no special meaning, so only the next backquote ends the
// string.
Item Lexer::lex_raw_quote() {
  for (;;) {
    const char32_t r = next();
    if (r == kEofRune) return error("unterminated raw quoted string");
    if (r == '`') break;
  }
  return emit(ItemType::kRawString);
}

}  // namespace varnok::gotemplate

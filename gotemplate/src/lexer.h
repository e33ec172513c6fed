// Splits template text into the items of Go's text/template lexer: text, delimiters (with
// trim markers applied), and the words, literals and punctuation inside actions. Items are
// produced on demand so that a parse error earlier in the text wins over a lexical error later.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnok::gotemplate {

enum class ItemType {
  kError,
  kBool,
  kChar,  // printable ASCII character inside an action, such as ','
  kCharConstant,
  kComplex,
  kAssign,   // =
  kDeclare,  // :=
  kEof,
  kField,  // .name
  kIdentifier,
  kLeftDelim,
  kLeftParen,
  kNumber,
  kPipe,
  kRawString,
  kRightDelim,
  kRightParen,
  kSpace,
  kString,
  kText,
  kVariable,  // $ or $name
  // Keywords; every type from here on prints as <word>.
  kKeyword,
  kBlock,
  kBreak,
  kContinue,
  kDot,
  kDefine,
  kElse,
  kEnd,
  kIf,
  kNil,
  kRange,
  kTemplate,
  kWith,
};

struct Item {
  ItemType type = ItemType::kEof;
  size_t pos = 0;        // byte offset of the item in the input
  std::string_view val;  // the item's text (empty for errors)
  std::string message;   // the text of an error item
  int line = 1;          // line on which the item starts
};

// Go's item.String(): how an item appears in "unexpected ..." errors.
std::string item_to_string(const Item& item);

class Lexer {
 public:
  explicit Lexer(std::string_view input) : input_(input) {}

  // `break` and `continue` are keywords unless functions of those names exist.
  void set_break_ok(bool ok) { break_ok_ = ok; }
  void set_continue_ok(bool ok) { continue_ok_ = ok; }

  // The next item; after an error or the end, kEof forever.
  Item next_item();

 private:
  enum class State { kText, kInsideAction, kDone };

  char32_t next();
  void backup() { pos_ = last_pos_; }
  char32_t peek();
  bool accept(std::string_view valid);
  void accept_run(std::string_view valid);
  void ignore();
  Item emit(ItemType type);
  Item error(std::string message);
  bool at_terminator();
  bool at_right_delim(bool* trim_space);

  bool lex_text(Item* out);
  bool lex_left_delim(Item* out);
  bool lex_comment(Item* out);
  Item lex_right_delim();
  bool lex_inside_action(Item* out);
  bool lex_space(Item* out);
  Item lex_identifier();
  Item lex_field_or_variable(ItemType type);
  Item lex_char();
  Item lex_number();
  bool scan_number();
  Item lex_quote();
  Item lex_raw_quote();

  std::string_view input_;
  size_t pos_ = 0;
  size_t start_ = 0;
  size_t last_pos_ = 0;  // position before the last next(), for backup()
  int start_line_ = 1;   // line at start_
  int paren_depth_ = 0;
  State state_ = State::kText;
  bool break_ok_ = true;
  bool continue_ok_ = true;
};

}  // namespace varnok::gotemplate

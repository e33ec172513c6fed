// What one execution may spend: time, until its caller's stop check answers true, and memory,
// as its caller's memory limit counts it. Template functions that can work long or build large
// values consult the execution's Budget as they go, the way the executor does between steps.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace varnok::gotemplate {

// Asked every kStepsPerStopCheck steps of an execution; once it answers true, the execution
// ends with CANCELLED kStoppedMessage. A template's loops can run far longer than anyone
// waits for them (a range over a large integer, nested ranges), so a caller that may give up
// passes one.
using StopCheck = std::function<bool()>;
inline constexpr int kStepsPerStopCheck = 4096;
inline constexpr char kStoppedMessage[] = "template execution was stopped";

// Counts the memory an execution holds for its caller: its output, and the values its
// functions build, while they live. Used by one thread at a time.
class MemoryLimit {
 public:
  // Counts `bytes` about to be held; false, with nothing counted, when they do not fit.
  virtual bool charge(size_t bytes) = 0;
  // Gives back bytes counted by charge.
  virtual void release(size_t bytes) = 0;

 protected:
  ~MemoryLimit() = default;
};

// An execution that the memory limit refused ends with RESOURCE_EXHAUSTED kOutOfMemoryMessage.
inline constexpr char kOutOfMemoryMessage[] = "template execution ran out of memory";

// Bytes counted against a MemoryLimit (none: nothing counted), given back when destroyed.
class Charge {
 public:
  Charge() = default;
  Charge(MemoryLimit* limit, size_t bytes) : limit_(limit), bytes_(bytes) {}
  Charge(Charge&& other) noexcept;
  Charge& operator=(Charge&& other) noexcept;
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;
  ~Charge();

  size_t bytes() const { return bytes_; }
  // Counts `more` bytes as well; false, with nothing more counted, when the limit refuses.
  bool grow(size_t more);
  // Gives back what is counted beyond `bytes`.
  void shrink_to(size_t bytes);

 private:
  MemoryLimit* limit_ = nullptr;
  size_t bytes_ = 0;
};

// Per execution; values it charged must not outlive its MemoryLimit.
class Budget {
 public:
  // Either may be absent: no stop, no memory limit.
  explicit Budget(StopCheck should_stop = {}, MemoryLimit* memory = nullptr)
      : should_stop_(std::move(should_stop)), memory_(memory) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Counts `steps` units of work, and asks the stop check whenever kStepsPerStopCheck more
  // have passed. True once it has answered true.
  bool step(size_t steps = 1);
  // Bytes about to be held, or nullopt (remembered in refused()) when the limit refuses.
  std::optional<Charge> charge(size_t bytes);
  // A charge of nothing yet against the budget's limit, to grow.
  Charge empty_charge() const { return Charge(memory_, 0); }
  // As Charge::grow, remembered in refused() when refused.
  bool grow(Charge& charge, size_t more);

  bool stopped() const { return stopped_; }
  bool refused() const { return refused_; }
  // Whether the work in progress should be abandoned: stopped or refused.
  bool failed() const { return stopped_ || refused_; }

 private:
  StopCheck should_stop_;
  MemoryLimit* memory_;
  size_t steps_until_check_ = kStepsPerStopCheck;
  bool stopped_ = false;
  bool refused_ = false;
};

// A string built under a Budget: its capacity is charged before it grows, and appending also
// counts a step per kBytesPerStep bytes, a long text kPieceBytes at a time. Once the budget has
// failed, appends are dropped, so a loop that builds text checks failed() and gives up.
class TextBuilder {
 public:
  static constexpr size_t kBytesPerStep = 64;
  static constexpr size_t kPieceBytes = size_t{1} << 20;

  explicit TextBuilder(Budget& budget) : budget_(budget), charge_(budget.empty_charge()) {}

  // Room for `bytes` in all, charged now; false when refused.
  bool reserve(size_t bytes);
  void append(std::string_view text);
  void push_back(char c) { append(std::string_view(&c, 1)); }
  // The UTF-8 form of `rune`, U+FFFD for an invalid one.
  void append_rune(char32_t rune);
  TextBuilder& operator+=(std::string_view text) {
    append(text);
    return *this;
  }
  TextBuilder& operator+=(char c) {
    push_back(c);
    return *this;
  }

  bool failed() const { return budget_.failed(); }
  size_t size() const { return text_.size(); }
  std::string& text() { return text_; }
  // The text and its charge, which the caller keeps for as long as it holds the text.
  std::string take(Charge* charge);

 private:
  void append_counted(std::string_view text);

  Budget& budget_;
  std::string text_;
  Charge charge_;
  size_t unstepped_ = 0;
};

}  // namespace varnok::gotemplate

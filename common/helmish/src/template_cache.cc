// The parse cache: an LRU of parsed engines keyed by template text, bounded in count and bytes.
#include "varnok/helmish/template_cache.h"

#include <utility>

#include "helm_engine.h"

namespace varnok::helmish {
namespace {

// A deliberately generous estimate of an entry's heap: the parse tree (a node of a few dozen
// bytes per handful of text bytes) and the engine's own table of the 34 functions.
constexpr size_t kTreeBytesPerTextByte = 16;
constexpr size_t kEngineBytes = 8 << 10;

}  // namespace

TemplateCache::TemplateCache(TemplateCacheLimits limits) : limits_(limits) {}

size_t TemplateCache::charge(size_t text_bytes) {
  // The key and the engine's copy of the text, the tree, the function table.
  return 2 * text_bytes + text_bytes * kTreeBytesPerTextByte + kEngineBytes;
}

absl::StatusOr<std::string> TemplateCache::generate(std::string_view template_text,
                                                    const gotemplate::Value& value,
                                                    const gotemplate::StopCheck& should_stop,
                                                    gotemplate::MemoryLimit* memory) {
  EnginePtr engine = find(template_text);
  gotemplate::Charge parse;
  if (engine == nullptr) {
    // The parse this call makes is its own until the cache takes it; a kept one is the cache's,
    // which its own limits bound.
    parse = gotemplate::Charge(memory, 0);
    if (!parse.grow(charge(template_text.size()))) {
      return absl::ResourceExhaustedError(gotemplate::kOutOfMemoryMessage);
    }
    // Parsed without the lock: a slow parse must not hold up renders of other texts.
    absl::StatusOr<gotemplate::Engine> parsed = internal::parse_helm_template(template_text);
    if (!parsed.ok()) return parsed.status();
    engine = insert(template_text, std::make_shared<const gotemplate::Engine>(*std::move(parsed)));
  }
  return internal::execute_helm_template(*engine, value, should_stop, memory);
}

size_t TemplateCache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lru_.size();
}

bool TemplateCache::contains(std::string_view template_text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index_.contains(template_text);
}

TemplateCache::EnginePtr TemplateCache::find(std::string_view template_text) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = index_.find(template_text);
  if (found == index_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, found->second);
  return found->second->engine;
}

TemplateCache::EnginePtr TemplateCache::insert(std::string_view template_text, EnginePtr engine) {
  const size_t bytes = charge(template_text.size());
  if (bytes > limits_.max_bytes || limits_.max_entries == 0) return engine;
  std::lock_guard<std::mutex> lock(mutex_);
  // Another thread may have parsed the same text meanwhile; keep the first.
  if (const auto found = index_.find(template_text); found != index_.end()) {
    return found->second->engine;
  }
  while (!lru_.empty() &&
         (lru_.size() >= limits_.max_entries || bytes_ + bytes > limits_.max_bytes)) {
    bytes_ -= lru_.back().bytes;
    index_.erase(lru_.back().text);
    lru_.pop_back();
  }
  lru_.push_front(Entry{std::string(template_text), engine, bytes});
  index_.emplace(lru_.front().text, lru_.begin());
  bytes_ += bytes;
  return engine;
}

}  // namespace varnok::helmish

// Renders Helm-style templates like helmish::generate, reusing the parse of a template text
// seen before: the parse depends only on the text and the fixed function set.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "varnok/gotemplate/engine.h"
#include "varnok/gotemplate/value.h"

namespace varnok::helmish {

struct TemplateCacheLimits {
  size_t max_entries = 256;
  // Charged per entry: an estimate of its parse tree and function table (see
  // TemplateCache::charge); a text whose charge alone exceeds this is never kept.
  size_t max_bytes = size_t{32} << 20;
};

// Thread-safe: any number of threads may render at once. Parsed templates are shared between
// threads read-only (the executor only reads the trees and the stateless function table) and
// live until the last render using them ends, even after eviction. The least recently used
// entry goes first when either limit is reached. Texts that fail to parse are not kept.
class TemplateCache {
 public:
  explicit TemplateCache(TemplateCacheLimits limits = {});
  TemplateCache(const TemplateCache&) = delete;
  TemplateCache& operator=(const TemplateCache&) = delete;

  // Same answers as helmish::generate for the same text and value. A text parsed for this
  // call (not found in the cache) is charged to `memory` by charge() while the call runs.
  absl::StatusOr<std::string> generate(std::string_view template_text,
                                       const gotemplate::Value& value,
                                       const gotemplate::StopCheck& should_stop = {},
                                       gotemplate::MemoryLimit* memory = nullptr);

  // Bytes an entry for a text of `text_bytes` is charged against max_bytes.
  static size_t charge(size_t text_bytes);

  size_t size() const;
  bool contains(std::string_view template_text) const;

 private:
  using EnginePtr = std::shared_ptr<const gotemplate::Engine>;
  struct Entry {
    std::string text;
    EnginePtr engine;
    size_t bytes;
  };
  using Lru = std::list<Entry>;  // most recently used first

  EnginePtr find(std::string_view template_text);
  EnginePtr insert(std::string_view template_text, EnginePtr engine);

  const TemplateCacheLimits limits_;
  mutable std::mutex mutex_;
  Lru lru_;
  // Keys view the text held by their entry; list nodes never move.
  absl::flat_hash_map<std::string_view, Lru::iterator> index_;
  size_t bytes_ = 0;
};

}  // namespace varnok::helmish

// to_context_value: a depth-first walk over raw table entries with a cycle check and a
// memo of tables already converted.
#include "varnok/context_value/context_value.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "varnok/gotemplate/engine.h"
#include "varnok/lua/host_function.h"

namespace varnok::context_value {
namespace {

using gotemplate::Value;

class Converter {
 public:
  Converter(lua_State* L, gotemplate::Budget& budget) : L_(L), budget_(budget) {}

  // The table at the absolute stack index `index`, itself at nesting level `depth`.
  lua::Result<Value> table(int index, int depth) {
    if (depth > kMaxContextValueDepth) return too_deep();
    const void* identity = lua_topointer(L_, index);
    if (auto done = converted_.find(identity); done != converted_.end()) {
      // Shared again further down: the copy must fit under the limit where it lands too.
      if (depth + done->second.height - 1 > kMaxContextValueDepth) return too_deep();
      height_ = done->second.height;
      return done->second.value;
    }
    if (!open_.insert(identity).second) {
      return lua::Error::runtime("Service instance table contains itself");
    }
    // Key and value of this level, plus room for the key copy of a number.
    if (!lua_checkstack(L_, 3)) return too_deep();
    gotemplate::Map entries;
    gotemplate::Charge charge = budget_.empty_charge();
    int children_height = 0;
    lua_pushnil(L_);
    while (lua_next(L_, index) != 0) {
      const int value_index = lua_gettop(L_);
      budget_.step();
      budget_.grow(charge, gotemplate::kEntryBytes + copied_bytes(value_index - 1) +
                               copied_bytes(value_index));
      if (budget_.failed()) {
        lua_pop(L_, 2);
        return gave_up();
      }
      // A number key is converted from a copy: converting it in place would break `next`.
      lua::Result<std::string> key = lua::to_utf8_string(L_, value_index - 1);
      if (!key.ok()) {
        lua_pop(L_, 2);
        return std::move(key).error();
      }
      height_ = 0;
      lua::Result<Value> value = entry(value_index, depth);
      children_height = std::max(children_height, height_);
      lua_pop(L_, 1);
      if (!value.ok()) {
        lua_pop(L_, 1);
        return std::move(value).error();
      }
      entries.insert_or_assign(std::move(key).value(), std::move(value).value());
    }
    open_.erase(identity);
    Value map = Value::map(std::move(entries), std::move(charge));
    height_ = children_height + 1;
    converted_.emplace(identity, Converted{map, height_});
    return map;
  }

 private:
  lua::Result<Value> entry(int index, int depth) {
    switch (lua_type(L_, index)) {
      case LUA_TTABLE:
        return table(index, depth + 1);
      case LUA_TBOOLEAN:
        return Value::boolean(lua_toboolean(L_, index) != 0);
      case LUA_TNUMBER:
        return Value::number(lua_tonumber(L_, index));
      case LUA_TSTRING: {
        lua::Result<std::string> text = lua::to_utf8_string(L_, index);
        if (!text.ok()) return std::move(text).error();
        return Value::string(std::move(text).value());
      }
      default:
        return lua::Error::runtime("Unsupported datatype in service instance");
    }
  }

  // Bytes a copy of the string at `index` takes besides its std::string: none for other kinds
  // and for strings short enough to be stored inside it.
  size_t copied_bytes(int index) const {
    constexpr size_t kInlineBytes = 15;
    if (lua_type(L_, index) != LUA_TSTRING) return 0;
    const size_t length = lua_objlen(L_, index);
    return length > kInlineBytes ? length : 0;
  }

  lua::Error gave_up() const {
    return budget_.stopped() ? lua::Error::stop() : lua::Error::out_of_memory();
  }

  static lua::Error too_deep() {
    return lua::Error::runtime("Service instance tables nested too deeply");
  }

  struct Converted {
    Value value;
    int height;  // levels of tables, itself included
  };

  lua_State* L_;
  gotemplate::Budget& budget_;
  // Tables on the path from the top-level table to the one being converted.
  std::unordered_set<const void*> open_;
  std::unordered_map<const void*, Converted> converted_;
  // The height of the table that the last entry() converted; 0 for other values.
  int height_ = 0;
};

}  // namespace

lua::Result<gotemplate::Value> to_context_value(lua_State* L, int index) {
  gotemplate::Budget unlimited;
  return to_context_value(L, index, unlimited);
}

lua::Result<gotemplate::Value> to_context_value(lua_State* L, int index,
                                                gotemplate::Budget& budget) {
  if (lua_type(L, index) != LUA_TTABLE) {
    return lua::Error::runtime("Expected a service instance table");
  }
  const int absolute = index > 0 ? index : lua_gettop(L) + index + 1;
  return Converter(L, budget).table(absolute, 1);
}

}  // namespace varnok::context_value

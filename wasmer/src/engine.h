// WebAssembly engine on wabt's interpreter. Its interface holds no wabt type, so the Lua
// bindings compile as C++20 while only engine.cc (wabt's headers need C++17) sees wabt.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace varnok::wasmer {

enum class ValueKind { kI32, kI64, kF32, kF64, kV128, kFuncRef, kExternRef, kOther };

// "i32", "i64", "f32", "f64", "v128", "funcref", "externref" or "unknown".
const char* value_kind_name(ValueKind kind);
std::optional<ValueKind> value_kind_from_name(std::string_view name);

// The four kinds that convert to and from Lua numbers; calls with other kinds are refused.
bool is_numeric(ValueKind kind);

// A numeric WebAssembly value; only the field of `kind` is meaningful.
struct WasmValue {
  ValueKind kind = ValueKind::kI32;
  int32_t i32 = 0;
  int64_t i64 = 0;
  float f32 = 0;
  double f64 = 0;

  static WasmValue of_i32(int32_t v);
  static WasmValue of_i64(int64_t v);
  static WasmValue of_f32(float v);
  static WasmValue of_f64(double v);
};

struct FuncSignature {
  std::vector<ValueKind> params;
  std::vector<ValueKind> results;
};

bool operator==(const FuncSignature& a, const FuncSignature& b);

// "(i32, i32) -> (i32)".
std::string describe(const FuncSignature& signature);

enum class ExternKind { kFunction, kTable, kMemory, kGlobal, kTag };

// "function", "table", "memory", "global" or "tag".
const char* extern_kind_name(ExternKind kind);

// One import or export of a module.
struct ExternInfo {
  std::string module;  // imports only: the namespace
  std::string name;
  ExternKind kind = ExternKind::kFunction;
  FuncSignature signature;                   // functions
  ValueKind value_kind = ValueKind::kOther;  // globals: value type; tables: element type
  bool mutable_global = false;
  uint64_t minimum = 0;  // memories (pages) and tables (elements), as declared
  std::optional<uint64_t> maximum;
};

class Store;
class Memory;

// Where a store's linear memories are counted: a memory's bytes are charged before they can be
// used, from instantiation, from the host, or from `memory.grow` inside WebAssembly (which then
// returns -1 past the budget, as past a maximum), and released when the memory is reclaimed.
class MemoryBudget {
 public:
  virtual ~MemoryBudget() = default;
  // Bytes that may still be charged; nullopt when nothing bounds them.
  virtual std::optional<uint64_t> available() const = 0;
  // Counts `bytes`, or returns false and counts nothing.
  virtual bool charge(uint64_t bytes) = 0;
  virtual void release(uint64_t bytes) = 0;
};

// The text of a failure for want of budget, as an out-of-memory failure elsewhere reads.
inline constexpr std::string_view kNotEnoughMemory = "not enough memory";

// How a call is polled for a stop from outside: it runs `slice_instructions` interpreter
// instructions at a time and asks `requested(context)` in between (`context` is the call's). With
// `requested` null or a slice of 0 it runs in one piece and cannot be stopped.
struct StopPolling {
  bool (*requested)(void* context) = nullptr;
  int slice_instructions = 0;
};

// The C++ callable that serves a function import (for the Lua module, a host function written
// in Lua). `context` is what the caller handed to Store::instantiate or Instance::call for the
// run that reached it; `results` arrives sized with its kinds set and is filled in place. An
// error becomes a trap of the running call.
using HostCallback = std::function<absl::Status(void* context, const std::vector<WasmValue>& params,
                                                std::vector<WasmValue>& results)>;

// What satisfies one import: a host callback, or a memory made in the same store.
struct ImportValue {
  HostCallback callback;
  std::shared_ptr<Memory> memory;
};

class Module {
 public:
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const std::vector<ExternInfo>& imports() const { return imports_; }
  const std::vector<ExternInfo>& exports() const { return exports_; }
  Store& store() const { return *store_; }

 private:
  friend class Store;
  struct Impl;
  Module(std::shared_ptr<Store> store, std::unique_ptr<Impl> impl, std::vector<ExternInfo> imports,
         std::vector<ExternInfo> exports);

  std::shared_ptr<Store> store_;  // declared first: outlives impl_, which roots a wabt object
  std::unique_ptr<Impl> impl_;
  std::vector<ExternInfo> imports_;
  std::vector<ExternInfo> exports_;
};

class Memory {
 public:
  ~Memory();
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  uint64_t pages() const;
  uint64_t byte_size() const;
  // Adds `delta` pages; returns the previous page count. Past the store's budget it fails
  // with RESOURCE_EXHAUSTED kNotEnoughMemory.
  absl::StatusOr<uint64_t> grow(uint64_t delta);
  absl::StatusOr<std::string> read(uint64_t offset, uint64_t length) const;
  absl::Status write(uint64_t offset, std::string_view bytes);
  const Store& store() const { return *store_; }

 private:
  friend class Store;
  friend class Instance;
  struct Impl;
  Memory(std::shared_ptr<Store> store, std::unique_ptr<Impl> impl);

  std::shared_ptr<Store> store_;
  std::unique_ptr<Impl> impl_;
};

class Instance {
 public:
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // In the module's export order.
  const std::vector<ExternInfo>& exports() const { return exports_; }

  // Calls the function export at `index` on a fresh interpreter thread. The arguments are
  // checked before anything runs (call_check.h), failing as InvalidArgument; a trap comes back as
  // an error "wasm trap: ...", a call that `stop` ended as a Cancelled error, and one that the
  // store's budget could not follow as RESOURCE_EXHAUSTED kNotEnoughMemory.
  absl::StatusOr<std::vector<WasmValue>> call(size_t index, const std::vector<WasmValue>& args,
                                              void* context, const StopPolling& stop);

  // The memory export at `index`.
  absl::StatusOr<std::shared_ptr<Memory>> memory(size_t index);

 private:
  friend class Store;
  struct Impl;
  Instance(std::shared_ptr<Store> store, std::unique_ptr<Impl> impl,
           std::vector<ExternInfo> exports);

  std::shared_ptr<Store> store_;
  std::unique_ptr<Impl> impl_;
  std::vector<ExternInfo> exports_;
};

// Owns every WebAssembly object made through it; objects keep their store alive. A store is
// used by one thread at a time.
class Store : public std::enable_shared_from_this<Store> {
 public:
  // Without a budget nothing is counted; memories are still bounded by runtime_limits.h.
  static std::shared_ptr<Store> create(std::unique_ptr<MemoryBudget> budget = nullptr);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Decodes and validates a module binary and applies the limits of runtime_limits.h.
  absl::StatusOr<std::shared_ptr<Module>> compile(std::string_view bytes);
  // Whether compile would accept the bytes.
  absl::Status validate(std::string_view bytes);

  // A memory for a module to import; a missing or larger maximum is lowered to the limit. Fails
  // with RESOURCE_EXHAUSTED kNotEnoughMemory past the budget.
  absl::StatusOr<std::shared_ptr<Memory>> new_memory(uint64_t minimum,
                                                     std::optional<uint64_t> maximum);

  // `imports` lines up with module.imports(). Runs the start function, if any, with `context`
  // and in slices under `stop` as Instance::call does (CANCELLED when stopped). Fails with
  // RESOURCE_EXHAUSTED kNotEnoughMemory when the module's own memories do not fit the budget.
  absl::StatusOr<std::shared_ptr<Instance>> instantiate(const Module& module,
                                                        std::vector<ImportValue> imports,
                                                        void* context,
                                                        const StopPolling& stop = {});

  struct Impl;  // defined in engine.cc

 private:
  friend class Instance;
  friend class Memory;
  friend class Module;
  explicit Store(std::unique_ptr<MemoryBudget> budget);

  std::unique_ptr<Impl> impl_;
};

}  // namespace varnok::wasmer

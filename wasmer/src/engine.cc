// Engine on wabt's interpreter: the one place that includes wabt (compiled as C++17). libwabt
// keeps assert() and has no exception support, so every input is checked before it reaches
// wabt and nothing is thrown through its frames.
#include "engine.h"

#include <wabt/binary-reader.h>
#include <wabt/error-formatter.h>
#include <wabt/interp/binary-reader-interp.h>
#include <wabt/interp/interp.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "call_check.h"
#include "counted_memories.h"
#include "runtime_limits.h"
#include "sliced_run.h"

namespace varnok::wasmer {

namespace interp = wabt::interp;

// ---- value kinds -------------------------------------------------------------------------

const char* value_kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::kI32:
      return "i32";
    case ValueKind::kI64:
      return "i64";
    case ValueKind::kF32:
      return "f32";
    case ValueKind::kF64:
      return "f64";
    case ValueKind::kV128:
      return "v128";
    case ValueKind::kFuncRef:
      return "funcref";
    case ValueKind::kExternRef:
      return "externref";
    case ValueKind::kOther:
      break;
  }
  return "unknown";
}

// Searches by the names value_kind_name gives, so the two directions cannot drift apart. kOther is
// not in the list, so "unknown" yields nullopt like other unlisted text.
std::optional<ValueKind> value_kind_from_name(std::string_view name) {
  for (ValueKind kind : {ValueKind::kI32, ValueKind::kI64, ValueKind::kF32, ValueKind::kF64,
                         ValueKind::kV128, ValueKind::kFuncRef, ValueKind::kExternRef}) {
    if (std::string_view(value_kind_name(kind)) == name) return kind;
  }
  return std::nullopt;
}

bool is_numeric(ValueKind kind) {
  return kind == ValueKind::kI32 || kind == ValueKind::kI64 || kind == ValueKind::kF32 ||
         kind == ValueKind::kF64;
}

// The of_ functions set the kind together with the one field that belongs to it; to_value later
// picks the field to read by that kind.
WasmValue WasmValue::of_i32(int32_t v) {
  WasmValue value;
  value.kind = ValueKind::kI32;
  value.i32 = v;
  return value;
}

WasmValue WasmValue::of_i64(int64_t v) {
  WasmValue value;
  value.kind = ValueKind::kI64;
  value.i64 = v;
  return value;
}

WasmValue WasmValue::of_f32(float v) {
  WasmValue value;
  value.kind = ValueKind::kF32;
  value.f32 = v;
  return value;
}

WasmValue WasmValue::of_f64(double v) {
  WasmValue value;
  value.kind = ValueKind::kF64;
  value.f64 = v;
  return value;
}

bool operator==(const FuncSignature& a, const FuncSignature& b) {
  return a.params == b.params && a.results == b.results;
}

// Gives for example "(i32, i64) -> (f32)", and "() -> ()" when both lists are empty.
std::string describe(const FuncSignature& signature) {
  auto names = [](const std::vector<ValueKind>& kinds) {
    return absl::StrJoin(kinds, ", ", [](std::string* out, ValueKind kind) {
      absl::StrAppend(out, value_kind_name(kind));
    });
  };
  return absl::StrCat("(", names(signature.params), ") -> (", names(signature.results), ")");
}

const char* extern_kind_name(ExternKind kind) {
  switch (kind) {
    case ExternKind::kFunction:
      return "function";
    case ExternKind::kTable:
      return "table";
    case ExternKind::kMemory:
      return "memory";
    case ExternKind::kGlobal:
      return "global";
    case ExternKind::kTag:
      break;
  }
  return "tag";
}

namespace {

// A wabt type without a case here becomes kOther, which is_numeric rejects, so a function that
// uses it is listed but cannot be called.
ValueKind kind_of(wabt::Type type) {
  switch (type) {
    case wabt::Type::I32:
      return ValueKind::kI32;
    case wabt::Type::I64:
      return ValueKind::kI64;
    case wabt::Type::F32:
      return ValueKind::kF32;
    case wabt::Type::F64:
      return ValueKind::kF64;
    case wabt::Type::V128:
      return ValueKind::kV128;
    case wabt::Type::FuncRef:
      return ValueKind::kFuncRef;
    case wabt::Type::ExternRef:
      return ValueKind::kExternRef;
    default:
      return ValueKind::kOther;
  }
}

// Only called for numeric kinds.
wabt::Type wabt_type(ValueKind kind) {
  switch (kind) {
    case ValueKind::kI64:
      return wabt::Type::I64;
    case ValueKind::kF32:
      return wabt::Type::F32;
    case ValueKind::kF64:
      return wabt::Type::F64;
    default:
      return wabt::Type::I32;
  }
}

std::vector<ValueKind> kinds_of(const interp::ValueTypes& types) {
  std::vector<ValueKind> kinds;
  kinds.reserve(types.size());
  for (wabt::Type type : types) kinds.push_back(kind_of(type));
  return kinds;
}

// The kinds must have passed is_callable: wabt_type turns whatever is not i64, f32 or f64 into
// I32, so a v128 would silently change the signature.
interp::ValueTypes wabt_types(const std::vector<ValueKind>& kinds) {
  interp::ValueTypes types;
  types.reserve(kinds.size());
  for (ValueKind kind : kinds) types.push_back(wabt_type(kind));
  return types;
}

// The default branch serves kI32. Other kinds without a numeric value would land there too, so
// callers check the kinds against a numeric signature first.
interp::Value to_value(const WasmValue& value) {
  switch (value.kind) {
    case ValueKind::kI64:
      return interp::Value::Make(static_cast<interp::s64>(value.i64));
    case ValueKind::kF32:
      return interp::Value::Make(value.f32);
    case ValueKind::kF64:
      return interp::Value::Make(value.f64);
    default:
      return interp::Value::Make(static_cast<interp::s32>(value.i32));
  }
}

// The kind comes from the function's signature and must match what the interpreter value holds,
// since it alone decides how the value is read.
WasmValue from_value(ValueKind kind, const interp::Value& value) {
  switch (kind) {
    case ValueKind::kI64:
      return WasmValue::of_i64(value.Get<interp::s64>());
    case ValueKind::kF32:
      return WasmValue::of_f32(value.Get<interp::f32>());
    case ValueKind::kF64:
      return WasmValue::of_f64(value.Get<interp::f64>());
    default:
      return WasmValue::of_i32(value.Get<interp::s32>());
  }
}

// Without a declared maximum, `info.maximum` is left untouched.
void set_limits(const wabt::Limits& limits, ExternInfo& info) {
  info.minimum = limits.initial;
  if (limits.has_max) info.maximum = limits.max;
}

// Fills in what follows from the type alone. The module and field names are left to the caller, as
// Store::compile does for imports and exports.
ExternInfo describe_extern(const interp::ExternType& type) {
  ExternInfo info;
  switch (type.kind) {
    case wabt::ExternalKind::Func: {
      const auto& func = *wabt::cast<interp::FuncType>(&type);
      info.kind = ExternKind::kFunction;
      info.signature.params = kinds_of(func.params);
      info.signature.results = kinds_of(func.results);
      break;
    }
    case wabt::ExternalKind::Table: {
      const auto& table = *wabt::cast<interp::TableType>(&type);
      info.kind = ExternKind::kTable;
      info.value_kind = kind_of(table.element);
      set_limits(table.limits, info);
      break;
    }
    case wabt::ExternalKind::Memory:
      info.kind = ExternKind::kMemory;
      set_limits(wabt::cast<interp::MemoryType>(&type)->limits, info);
      break;
    case wabt::ExternalKind::Global: {
      const auto& global = *wabt::cast<interp::GlobalType>(&type);
      info.kind = ExternKind::kGlobal;
      info.value_kind = kind_of(global.type);
      info.mutable_global = global.mut == interp::Mutability::Var;
      break;
    }
    case wabt::ExternalKind::Tag:
      info.kind = ExternKind::kTag;
      break;
  }
  return info;
}

// Takes the text before the reset, which drops this handle's hold on the trap so that a collection
// can reclaim it. A null trap is allowed and gives "unknown failure".
std::string trap_text(interp::Trap::Ptr& trap) {
  std::string text = trap ? trap->message() : std::string("unknown failure");
  trap.reset();
  return text;
}

// ---- module limits -----------------------------------------------------------------------

// Upper estimate of the value-stack slots one activation of `func` can occupy: its params,
// its locals, one slot per instruction of its body, and a call's results. `end` is where the
// body's interpreter code stops.
uint64_t estimate_frame_values(const interp::ModuleDesc& desc, const interp::FuncDesc& func,
                               interp::Istream::Offset end,
                               const std::vector<size_t>& results_by_func, size_t max_results) {
  // Each instruction counts once, even inside a loop, because validated code reaches an
  // instruction with the same stack height each time. Two params, three locals, nine plain
  // instructions and one call returning two values give 2 + 3 + 9 + 2 = 16.
  uint64_t values = func.type.params.size();
  interp::Istream::Offset pc = func.code_offset;
  while (pc < end) {
    // Read moves `pc` past the instruction and its immediates, which is what advances the loop.
    interp::Instr instr = desc.istream.Read(&pc);
    switch (instr.op) {
      case wabt::Opcode::InterpAlloca:
        values += instr.imm_u32;
        break;
      case wabt::Opcode::Call:
      case wabt::Opcode::ReturnCall:
      case wabt::Opcode::InterpCallImport:
        // The function index counts imports first, then the module's own functions, the same order
        // in which check_frames fills `results_by_func`. An index outside the table is charged the
        // largest result count instead.
        values +=
            instr.imm_u32 < results_by_func.size() ? results_by_func[instr.imm_u32] : max_results;
        break;
      case wabt::Opcode::CallIndirect:
      case wabt::Opcode::ReturnCallIndirect:
        values += instr.imm_u32x2.snd < desc.func_types.size()
                      ? desc.func_types[instr.imm_u32x2.snd].results.size()
                      : max_results;
        break;
      default:
        // Instructions that push nothing or only pop are charged a slot too, which keeps the sum
        // an upper estimate.
        values += 1;
        break;
    }
  }
  return values;
}

absl::Status check_frames(const interp::ModuleDesc& desc) {
  // Result counts by function index. Imported functions must be entered before the module's own
  // ones, as that is how call instructions number them.
  std::vector<size_t> results_by_func;
  size_t max_results = 1;
  for (const auto& import : desc.imports) {
    if (const auto* func = wabt::dyn_cast<interp::FuncType>(import.type.type.get())) {
      results_by_func.push_back(func->results.size());
    }
  }
  for (const auto& func : desc.funcs) results_by_func.push_back(func.type.results.size());
  for (const auto& type : desc.func_types) max_results = std::max(max_results, type.results.size());

  // Function bodies lie one after another in the interpreter code; the last one runs up to
  // the end (past it only come the few instructions of data segment offsets).
  std::vector<interp::Istream::Offset> starts;
  for (const auto& func : desc.funcs) starts.push_back(func.code_offset);
  // The functions are searched by code offset below, so the starts need sorting; `desc.funcs`
  // itself keeps its order for the index in the message.
  std::sort(starts.begin(), starts.end());
  for (size_t i = 0; i < desc.funcs.size(); ++i) {
    const interp::FuncDesc& func = desc.funcs[i];
    // upper_bound skips the function's own start and finds the next one. With starts 0, 40 and
    // 100, the body at 40 ends at 100 and the body at 100 ends at the end of the code.
    auto next = std::upper_bound(starts.begin(), starts.end(), func.code_offset);
    interp::Istream::Offset end = next == starts.end() ? desc.istream.end() : *next;
    uint64_t values = estimate_frame_values(desc, func, end, results_by_func, max_results);
    // The table's size minus the module's own functions is the number of imported ones. With three
    // imported functions, `funcs[0]` is therefore reported as "function 3".
    if (values > kMaxFrameValues) {
      return absl::ResourceExhaustedError(absl::StrCat(
          "function ", results_by_func.size() - desc.funcs.size() + i, " may need ", values,
          " value stack slots per call, more than the limit of ", kMaxFrameValues));
    }
  }
  return absl::OkStatus();
}

// Rejects what would start too large and lowers maxima to the limits.
absl::Status apply_limits(interp::ModuleDesc& desc) {
  // Only a too large initial size is refused. A missing or larger maximum is lowered instead, so a
  // module that declares none still loads and simply cannot grow past the limit. A smaller
  // declared maximum stays as it is.
  for (size_t i = 0; i < desc.memories.size(); ++i) {
    wabt::Limits& limits = desc.memories[i].type.limits;
    if (limits.initial > kMaxMemoryPages) {
      return absl::ResourceExhaustedError(absl::StrCat("memory ", i, " starts at ", limits.initial,
                                                       " pages, more than the limit of ",
                                                       kMaxMemoryPages, " pages"));
    }
    if (!limits.has_max || limits.max > kMaxMemoryPages) {
      limits.has_max = true;
      limits.max = kMaxMemoryPages;
    }
  }
  for (size_t i = 0; i < desc.tables.size(); ++i) {
    wabt::Limits& limits = desc.tables[i].type.limits;
    if (limits.initial > kMaxTableElements) {
      return absl::ResourceExhaustedError(absl::StrCat("table ", i, " starts at ", limits.initial,
                                                       " elements, more than the limit of ",
                                                       kMaxTableElements));
    }
    if (!limits.has_max || limits.max > kMaxTableElements) {
      limits.has_max = true;
      limits.max = kMaxTableElements;
    }
  }
  return check_frames(desc);
}

}  // namespace

// ---- store -------------------------------------------------------------------------------

// Each handle roots its wabt object, so the store's collections leave it alone.
struct Module::Impl {
  interp::Module::Ptr module;
  // Taken out of the module: wabt's Instantiate would run it in one piece, which nothing
  // could stop. Store::instantiate runs it in slices like every call.
  std::optional<interp::Index> start;
};

struct Memory::Impl {
  interp::Memory::Ptr memory;
};

struct Instance::Impl {
  interp::Instance::Ptr instance;
};

// The interpreter store together with what its handles and host callbacks share: the counted
// memories, the context of the innermost run, the nesting depth and the threshold for the next
// collection.
struct Store::Impl {
  // Objects are only reclaimed by an explicit collection; one runs after a top-level call once
  // the object count has doubled since the last one.
  static constexpr size_t kFirstCollection = 1024;

  explicit Impl(std::unique_ptr<MemoryBudget> budget) : memories(store, std::move(budget)) {}

  interp::Store store;
  // Members are destroyed in reverse order, so this one goes while the store it refers to still
  // exists.
  CountedMemories memories;  // after `store`, whose memories it follows
  // What host functions receive while a run is under way. RunScope sets it and puts the former
  // value back.
  void* context = nullptr;
  // Number of RunScopes now open; more than one when a host function starts another run in the
  // same store.
  int depth = 0;
  size_t collect_at = kFirstCollection;

  // Collects unreachable objects when no run is under way.
  void collect() {
    // Returns without a word during a run and leaves `collect_at` alone, so the end of a later
    // outermost run tries again.
    if (depth != 0 || !store.threads().empty()) return;
    store.Collect();
    // Must follow the collection directly: the entries hold plain pointers, and those of reclaimed
    // memories may not be used again.
    memories.forget_collected();
    // With 700 objects left the next collection waits for 1400; with 300 left it waits for 1024,
    // so small stores are not collected after each call.
    collect_at = std::max(kFirstCollection, 2 * store.object_count());
  }

  // Shared by validate and compile, so both refuse the same modules. The size is checked before
  // parsing, and the returned description already carries the lowered limits.
  absl::StatusOr<interp::ModuleDesc> read(std::string_view bytes) {
    if (bytes.size() > kMaxModuleBytes) {
      return absl::ResourceExhaustedError(absl::StrCat(
          "module of ", bytes.size(), " bytes is larger than the limit of ", kMaxModuleBytes));
    }
    interp::ModuleDesc desc;
    wabt::Errors errors;
    wabt::ReadBinaryOptions options(store.features(), nullptr, /*read_debug_names=*/false,
                                    /*stop_on_first_error=*/true,
                                    /*fail_on_custom_section_error=*/false);
    if (wabt::Failed(interp::ReadBinaryInterp("module", bytes.data(), bytes.size(), options,
                                              &errors, &desc))) {
      // The formatted text can end in line breaks or blanks, which are cut off so that it fits
      // into a one-line message. If nothing remains, "malformed binary" stands in.
      std::string text = wabt::FormatErrorsToString(errors, wabt::Location::Type::Binary);
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      return absl::InvalidArgumentError(
          absl::StrCat("invalid module: ", text.empty() ? "malformed binary" : text));
    }
    absl::Status limited = apply_limits(desc);
    if (!limited.ok()) return limited;
    return desc;
  }
};

namespace {

// Marks a run of WebAssembly code: hands `context` to host functions and collects garbage
// once the outermost run is over.
class RunScope {
 public:
  // The previous context is kept because runs nest: a host function may call into WebAssembly with
  // a context of its own, and the outer run must find its own again afterwards.
  RunScope(Store::Impl& impl, void* context) : impl_(impl), saved_context_(impl.context) {
    impl_.context = context;
    ++impl_.depth;
  }
  ~RunScope() {
    impl_.context = saved_context_;
    // The depth has to drop before collect() is tried, which refuses to work while it is above
    // zero. At the end of a nested run it still is, so only the outermost one collects.
    --impl_.depth;
    if (impl_.store.object_count() >= impl_.collect_at) impl_.collect();
  }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  Store::Impl& impl_;
  void* saved_context_;
};

// Builds the callable that wabt invokes for an imported function. It may hold a plain `impl`
// pointer because the HostFunc that owns it lives in that same store. The context is read from
// `impl` at each call, so it is that of the current run and not that of instantiation.
interp::HostFunc::Callback wrap_host_callback(Store::Impl* impl, FuncSignature signature,
                                              HostCallback function) {
  return [impl, signature = std::move(signature), function = std::move(function)](
             interp::Thread&, const interp::Values& params, interp::Values& results,
             interp::Trap::Ptr* out_trap) -> wabt::Result {
    // Nothing may unwind into wabt: every failure, thrown or returned, becomes a trap.
    try {
      std::string error;
      // What the module grew is counted before the host may allocate; what the host allocated
      // bounds the module's growth once it runs on.
      struct BoundOnReturn {
        CountedMemories& memories;
        // As a destructor this runs on each way out of the try block, exceptions included, so the
        // module never resumes with maxima computed before the host's own allocations.
        ~BoundOnReturn() { memories.bound(); }
      } bound_on_return{impl->memories};
      // A refused charge ends the call before the host function runs, and the refusal travels to
      // the caller as the trap's text.
      if (!impl->memories.settle()) {
        error = std::string(kNotEnoughMemory);
      } else if (params.size() == signature.params.size()) {
        std::vector<WasmValue> args;
        args.reserve(params.size());
        for (size_t i = 0; i < params.size(); ++i) {
          args.push_back(from_value(signature.params[i], params[i]));
        }
        std::vector<WasmValue> outs(signature.results.size());
        // Tells the host function which kind each result must have. It may still alter the vector,
        // hence the check after the call.
        for (size_t i = 0; i < outs.size(); ++i) outs[i].kind = signature.results[i];
        absl::Status status = function(impl->context, args, outs);
        // The mismatch is computed even after a failure but used only when the status is ok, so a
        // failing host function keeps its own message.
        if (std::optional<CallMismatch> mismatch = check_values(signature.results, outs);
            status.ok() && mismatch) {
          status = absl::InternalError(mismatch->reason == CallMismatch::Reason::kCount
                                           ? "host function changed its result count"
                                           : "host function result of the wrong type");
        }
        if (status.ok()) {
          results.resize(outs.size());
          for (size_t i = 0; i < outs.size(); ++i) results[i] = to_value(outs[i]);
          return wabt::Result::Ok;
        }
        error = std::string(status.message());
      } else {
        error = "host function called with the wrong number of arguments";
      }
      *out_trap = interp::Trap::New(impl->store, error);
    } catch (const std::exception& e) {
      // Creating the trap can throw as well, for example when memory runs out. The exception is
      // then swallowed, and the call still fails through the Error below, without a new trap.
      try {
        *out_trap = interp::Trap::New(impl->store, e.what());
      } catch (...) {
      }
    } catch (...) {
    }
    // Reached on each path except a successful call, with or without a trap set.
    return wabt::Result::Error;
  };
}

}  // namespace

Store::Store(std::unique_ptr<MemoryBudget> budget)
    : impl_(std::make_unique<Impl>(std::move(budget))) {}

Store::~Store() = default;

// The store has to be owned by a shared_ptr from the start: compile, new_memory and instantiate
// call shared_from_this to let their handles keep it alive.
std::shared_ptr<Store> Store::create(std::unique_ptr<MemoryBudget> budget) {
  return std::shared_ptr<Store>(new Store(std::move(budget)));
}

// Parses and checks like compile, then drops the description, so no module object is created in
// the store.
absl::Status Store::validate(std::string_view bytes) { return impl_->read(bytes).status(); }

absl::StatusOr<std::shared_ptr<Module>> Store::compile(std::string_view bytes) {
  absl::StatusOr<interp::ModuleDesc> desc = impl_->read(bytes);
  if (!desc.ok()) return desc.status();
  // The start function has to be read and cleared before the description moves into the module.
  // Its index counts imported functions too, which is how instantiate looks it up in the
  // instance's functions.
  std::optional<interp::Index> start;
  // The binary format allows one start function.
  if (!desc->starts.empty()) start = desc->starts.front().func_index;
  desc->starts.clear();
  auto module = interp::Module::New(impl_->store, *std::move(desc));
  std::vector<ExternInfo> imports;
  // The types are read from the new module, since `desc` has been moved from. Their order is the
  // order in which instantiate expects its import values.
  for (const auto& import : module->import_types()) {
    ExternInfo info = describe_extern(*import.type);
    info.module = import.module;
    info.name = import.name;
    imports.push_back(std::move(info));
  }
  std::vector<ExternInfo> exports;
  for (const auto& export_type : module->export_types()) {
    ExternInfo info = describe_extern(*export_type.type);
    info.name = export_type.name;
    exports.push_back(std::move(info));
  }
  auto impl = std::make_unique<Module::Impl>(Module::Impl{std::move(module), start});
  // The handle shares ownership of the store, because the object it roots lives there.
  return std::shared_ptr<Module>(
      new Module(shared_from_this(), std::move(impl), std::move(imports), std::move(exports)));
}

// Creates a memory for the host to pass as an import. Its size is checked against the limit and
// the budget before wabt allocates it, and only a memory that has been counted is handed out.
absl::StatusOr<std::shared_ptr<Memory>> Store::new_memory(uint64_t minimum,
                                                          std::optional<uint64_t> maximum) {
  // This check also keeps the byte count below from overflowing: `minimum` is bounded before it is
  // multiplied by the page size. Two pages are 131072 bytes.
  if (minimum > kMaxMemoryPages) {
    return absl::ResourceExhaustedError(absl::StrCat(
        "memory of ", minimum, " pages is larger than the limit of ", kMaxMemoryPages, " pages"));
  }
  if (maximum && *maximum < minimum) {
    return absl::InvalidArgumentError(
        absl::StrCat("memory maximum ", *maximum, " is below its minimum ", minimum));
  }
  if (!impl_->memories.fit(minimum * WABT_PAGE_SIZE)) {
    return absl::ResourceExhaustedError(std::string(kNotEnoughMemory));
  }
  // Never falls below `minimum`, which by now is at most the limit and at most the given maximum.
  uint64_t max_pages = std::min(maximum.value_or(kMaxMemoryPages), kMaxMemoryPages);
  auto memory =
      interp::Memory::New(impl_->store, interp::MemoryType(wabt::Limits(minimum, max_pages)));
  // The order matters: follow() records the present maximum as the declared one, settle() charges
  // the bytes, and only then may bound() lower the maximum.
  impl_->memories.follow(memory);
  // Can refuse although fit() agreed, because settle() also charges what the store's other
  // memories have grown by. The new memory is then left to a later collection.
  if (!impl_->memories.settle()) return absl::ResourceExhaustedError(std::string(kNotEnoughMemory));
  impl_->memories.bound();
  auto impl = std::make_unique<Memory::Impl>(Memory::Impl{std::move(memory)});
  return std::shared_ptr<Memory>(new Memory(shared_from_this(), std::move(impl)));
}

// ---- module ------------------------------------------------------------------------------

Module::Module(std::shared_ptr<Store> store, std::unique_ptr<Impl> impl,
               std::vector<ExternInfo> imports, std::vector<ExternInfo> exports)
    : store_(std::move(store)),
      impl_(std::move(impl)),
      imports_(std::move(imports)),
      exports_(std::move(exports)) {}

Module::~Module() = default;

// ---- memory ------------------------------------------------------------------------------

Memory::Memory(std::shared_ptr<Store> store, std::unique_ptr<Impl> impl)
    : store_(std::move(store)), impl_(std::move(impl)) {}

Memory::~Memory() = default;

uint64_t Memory::pages() const { return impl_->memory->PageSize(); }

uint64_t Memory::byte_size() const { return impl_->memory->ByteSize(); }

absl::StatusOr<uint64_t> Memory::grow(uint64_t delta) {
  // Goes through the counter and not straight to wabt, because the interpreter's own maximum may
  // be lowered at this moment, while the host is held to the declared maximum and the budget.
  return store_->impl_->memories.grow(*impl_->memory, delta);
}

namespace {

// Subtracts instead of adding, as offset + length could wrap around. In a memory of 65536 bytes,
// 10 bytes at offset 65530 fail because only 6 remain. Zero bytes at offset 65536 pass.
absl::Status check_range(uint64_t offset, uint64_t length, uint64_t size) {
  if (offset > size || length > size - offset) {
    return absl::OutOfRangeError(absl::StrCat("out of bounds memory access: ", length,
                                              " bytes at offset ", offset, " in memory of ", size,
                                              " bytes"));
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<std::string> Memory::read(uint64_t offset, uint64_t length) const {
  interp::Memory& memory = *impl_->memory;
  absl::Status in_range = check_range(offset, length, memory.ByteSize());
  if (!in_range.ok()) return in_range;
  const auto* data = reinterpret_cast<const char*>(memory.UnsafeData());
  // Returns a copy, so later writes or growth of the memory do not affect the caller's bytes.
  return std::string(data + offset, length);
}

absl::Status Memory::write(uint64_t offset, std::string_view bytes) {
  interp::Memory& memory = *impl_->memory;
  // The whole range is checked before the first byte is copied, so a failed write changes nothing.
  absl::Status in_range = check_range(offset, bytes.size(), memory.ByteSize());
  if (!in_range.ok()) return in_range;
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(memory.UnsafeData()) + offset);
  return absl::OkStatus();
}

// ---- instance ----------------------------------------------------------------------------

Instance::Instance(std::shared_ptr<Store> store, std::unique_ptr<Impl> impl,
                   std::vector<ExternInfo> exports)
    : store_(std::move(store)), impl_(std::move(impl)), exports_(std::move(exports)) {}

Instance::~Instance() = default;

namespace {

// What a sliced call looks at between two slices: the growth of the store's memories, then the
// caller's stop request.
struct SliceWatch {
  CountedMemories* memories;
  const StopPolling* stop;
  void* context;
  // Tells a run ended by the budget from one ended by the stop request, since between_slices
  // returns true for both.
  bool out_of_memory = false;
};

// Returns true to end the run. `watched` is the SliceWatch that run_function passes along with
// this function.
bool between_slices(void* watched) {
  auto* watch = static_cast<SliceWatch*>(watched);
  // Growth has to be charged before bound(), which shares out what the budget has left; otherwise
  // pages already taken would be offered a second time.
  if (!watch->memories->settle()) {
    watch->out_of_memory = true;
    return true;
  }
  watch->memories->bound();
  return watch->stop->requested(watch->context);
}

struct RunOutcome {
  RunEnd end = RunEnd::kReturned;
  std::string failure;  // the trap's text, for kTrapped
  bool out_of_memory = false;
};

// Runs function `ref` inside a RunScope: WebAssembly code in slices when `stop` can ask, a
// host function (which runs Lua, and stops on its own) in one piece.
RunOutcome run_function(Store::Impl& impl, interp::Ref ref, const interp::Values& params,
                        interp::Values& results, void* context, const StopPolling& stop) {
  RunOutcome outcome;
  // Lives in this frame, which is enough: run_sliced uses its address only until it returns.
  SliceWatch watch{&impl.memories, &stop, context};
  interp::Store& store = impl.store;
  interp::Trap::Ptr trap;
  // The budget may have changed since the last run, so the maxima are set anew before code can
  // grow a memory.
  impl.memories.bound();
  // Without a stop function or with a slice of zero instructions the code runs in one piece.
  // Growth is then settled only on entry to host functions and at the end.
  if (stop.requested != nullptr && stop.slice_instructions > 0 &&
      store.Is<interp::DefinedFunc>(ref)) {
    interp::DefinedFunc::Ptr func{store, ref};
    outcome.end = run_sliced(store, *func, params, results, &trap,
                             SliceCheck{&between_slices, &watch, stop.slice_instructions});
  } else {
    interp::Func::Ptr func{store, ref};
    if (wabt::Failed(func->Call(store, params, results, &trap))) outcome.end = RunEnd::kTrapped;
  }
  if (outcome.end == RunEnd::kTrapped) outcome.failure = trap_text(trap);
  // Charges what grew after the last check, so even a run that returned normally can end as out of
  // memory. If a slice has already met the refusal, settle() is not asked again.
  outcome.out_of_memory = watch.out_of_memory || !impl.memories.settle();
  return outcome;
}

}  // namespace

// Checks and converts the imports, makes sure the initial memories fit, lets wabt build the
// instance, counts its memories, and only then runs the start function. The instance is handed out
// only if all of this succeeds.
absl::StatusOr<std::shared_ptr<Instance>> Store::instantiate(const Module& module,
                                                             std::vector<ImportValue> imports,
                                                             void* context,
                                                             const StopPolling& stop) {
  // Objects of one store mean nothing in another, so a foreign module is refused here and a
  // foreign memory below.
  if (module.store_.get() != this) {
    return absl::InvalidArgumentError("the module belongs to another store");
  }
  const std::vector<ExternInfo>& wanted = module.imports();
  if (imports.size() != wanted.size()) {
    return absl::InvalidArgumentError(
        absl::StrCat("module needs ", wanted.size(), " imports, got ", imports.size()));
  }
  // Held until the instance references them, so nothing can reclaim them in between.
  std::vector<interp::Extern::Ptr> externs;
  interp::RefVec refs;
  for (size_t i = 0; i < wanted.size(); ++i) {
    const ExternInfo& info = wanted[i];
    std::string name = absl::StrCat(info.module, ".", info.name);
    switch (info.kind) {
      case ExternKind::kFunction: {
        if (!imports[i].callback) {
          return absl::InvalidArgumentError(absl::StrCat("import ", name, " must be a function"));
        }
        // A v128 or reference in the signature has to be caught here, since wabt_types would turn
        // it into an i32.
        if (!is_callable(info.signature)) {
          return absl::InvalidArgumentError(absl::StrCat("import ", name, " has the signature ",
                                                         describe(info.signature),
                                                         ", which a host function cannot serve"));
        }
        interp::FuncType type(wabt_types(info.signature.params),
                              wabt_types(info.signature.results));
        auto func = interp::HostFunc::New(
            impl_->store, type,
            wrap_host_callback(impl_.get(), info.signature, std::move(imports[i].callback)));
        // The reference is taken before `func` is moved into `externs`, which keeps the host
        // function alive until the instance does.
        refs.push_back(func.ref());
        externs.emplace_back(std::move(func));
        break;
      }
      case ExternKind::kMemory: {
        const std::shared_ptr<Memory>& memory = imports[i].memory;
        if (!memory) {
          return absl::InvalidArgumentError(absl::StrCat("import ", name, " must be a memory"));
        }
        if (memory->store_.get() != this) {
          return absl::InvalidArgumentError(
              absl::StrCat("import ", name, ": the memory belongs to another store"));
        }
        // Needs no entry in `externs`: the Memory handle in `imports` roots it until this function
        // returns.
        refs.push_back(memory->impl_->memory.ref());
        break;
      }
      default:
        return absl::UnimplementedError(absl::StrCat(
            "import ", name, ": ", extern_kind_name(info.kind), " imports are not supported"));
    }
  }

  // The module's own memories come into being at their initial size inside wabt.
  uint64_t initial_bytes = 0;
  for (const interp::MemoryDesc& memory : module.impl_->module->desc().memories) {
    // All the module's memories are added up, since they come into being together. One of 1 page
    // and one of 3 pages need 262144 bytes to be free.
    initial_bytes += memory.type.limits.initial * WABT_PAGE_SIZE;
  }
  if (!impl_->memories.fit(initial_bytes)) {
    return absl::ResourceExhaustedError(std::string(kNotEnoughMemory));
  }

  interp::Instance::Ptr instance;
  std::string failure;
  bool counted = true;
  bool stopped = false;
  {
    // The block closes the scope before collect() is called further down; with the scope still
    // open, collect() would return without doing anything.
    RunScope scope(*impl_, context);
    interp::Trap::Ptr trap;
    // No WebAssembly code runs while the declared maxima are back, because compile took the start
    // function out of the module. run_function or the end of this block lowers them again.
    impl_->memories.unbound();
    instance = interp::Instance::Instantiate(impl_->store, module.impl_->module.ref(), refs, &trap);
    if (!instance) failure = trap_text(trap);
    if (instance) {
      for (interp::Ref ref : instance->memories()) {
        // Has to happen before the maxima are lowered, as follow() takes the present one for the
        // declared one. A memory that is already followed is not entered twice.
        impl_->memories.follow(interp::Memory::Ptr{impl_->store, ref});
      }
      counted = impl_->memories.settle();
    }
    // The start function runs only once the initial memories are paid for. It takes no arguments
    // and returns nothing, as validation requires.
    if (instance && counted && module.impl_->start) {
      interp::Values results;
      RunOutcome run =
          run_function(*impl_, instance->funcs()[*module.impl_->start], {}, results, context, stop);
      counted = !run.out_of_memory;
      stopped = run.end == RunEnd::kStopped;
      if (run.end == RunEnd::kTrapped) failure = run.failure;
      // A start function that trapped or was stopped leaves no usable instance, so the only handle
      // to it is given up.
      if (run.end != RunEnd::kReturned) instance.reset();
    }
    // What the start function grew counts; past the budget the instance is dropped.
    if (!counted) instance.reset();
    // Needed on the failing paths too, since unbound() raised the maxima of the store's other
    // memories as well.
    impl_->memories.bound();
  }
  // Tested before `stopped`, because a run that the budget ended can also report kStopped. The
  // dropped instance is collected now, so its bytes return to the budget at once unless an outer
  // run is still open.
  if (!counted) {
    impl_->collect();
    return absl::ResourceExhaustedError(std::string(kNotEnoughMemory));
  }
  if (stopped) return absl::CancelledError("the start function was stopped");
  if (!instance) return absl::AbortedError(absl::StrCat("instantiation failed: ", failure));
  auto impl = std::make_unique<Instance::Impl>(Instance::Impl{std::move(instance)});
  // The module's export list is copied in its order, so an index into it is also the index into
  // the interpreter instance's exports.
  return std::shared_ptr<Instance>(
      new Instance(shared_from_this(), std::move(impl), module.exports()));
}

absl::StatusOr<std::vector<WasmValue>> Instance::call(size_t index,
                                                      const std::vector<WasmValue>& args,
                                                      void* context, const StopPolling& stop) {
  if (index >= exports_.size() || exports_[index].kind != ExternKind::kFunction) {
    return absl::InvalidArgumentError("not a function export");
  }
  const ExternInfo& info = exports_[index];
  const FuncSignature& signature = info.signature;
  // Must pass before to_value sees the arguments, as that would read an unexpected kind as an i32.
  // A wrong count gives for example "function 'add' (i32, i32) -> (i32): 2 values expected, got
  // 1".
  if (std::optional<CallMismatch> mismatch = check_arguments(signature, args)) {
    return absl::InvalidArgumentError(absl::StrCat("function '", info.name, "' ",
                                                   describe(signature), ": ", describe(*mismatch)));
  }
  interp::Values params;
  params.reserve(args.size());
  for (const WasmValue& arg : args) params.push_back(to_value(arg));

  interp::Values results;
  // Declared outside the block so that it outlasts the scope. The collection that may run when the
  // scope closes cannot harm `results`, because check_arguments admitted only numeric result
  // kinds.
  RunOutcome run;
  {
    Store::Impl& impl = *store_->impl_;
    RunScope scope(impl, context);
    // A re-exported import is a host function: it runs Lua, which stops on its own.
    run = run_function(impl, impl_->instance->exports()[index], params, results, context, stop);
  }
  // The budget comes first here as well: a run that it ended may also be marked as stopped.
  if (run.out_of_memory) return absl::ResourceExhaustedError(std::string(kNotEnoughMemory));
  if (run.end == RunEnd::kStopped) return absl::CancelledError("the call was stopped");
  if (run.end == RunEnd::kTrapped) {
    return absl::AbortedError(absl::StrCat("wasm trap: ", run.failure));
  }
  // The loop below indexes the signature by result position, so the counts have to agree.
  if (results.size() != signature.results.size()) {
    return absl::InternalError("function returned the wrong number of results");
  }
  std::vector<WasmValue> values;
  values.reserve(results.size());
  for (size_t i = 0; i < results.size(); ++i) {
    values.push_back(from_value(signature.results[i], results[i]));
  }
  return values;
}

// Each call makes a new handle that roots the same memory. It needs no follow() here, since
// instantiate has already entered the instance's memories.
absl::StatusOr<std::shared_ptr<Memory>> Instance::memory(size_t index) {
  if (index >= exports_.size() || exports_[index].kind != ExternKind::kMemory) {
    return absl::InvalidArgumentError("not a memory export");
  }
  interp::Memory::Ptr memory{store_->impl_->store, impl_->instance->exports()[index]};
  auto impl = std::make_unique<Memory::Impl>(Memory::Impl{std::move(memory)});
  return std::shared_ptr<Memory>(new Memory(store_, std::move(impl)));
}

}  // namespace varnok::wasmer

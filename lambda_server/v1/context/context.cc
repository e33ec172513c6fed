// The `Context` userdata type and its two asynchronous file methods.
#include "lambda_server/v1/context/context.h"

#include <optional>
#include <string>
#include <utility>

#include "absl/status/statusor.h"
#include "lambda_server/v1/context/file_info.h"
#include "lambda_server/v1/context/status_text.h"
#include "varnok/context_value/context_value.h"
#include "varnok/file_generation/file_upload.h"
#include "varnok/file_generation/generate_file_from_helm_template.h"
#include "varnok/gotemplate/budget.h"
#include "varnok/lua/memory.h"
#include "varnok/lua/protected_call.h"
#include "varnok/lua/stop.h"
#include "varnok/lua/userdata.h"

namespace varnok::lambda_server::v1 {
namespace {

struct Context {
  std::shared_ptr<grpc::Channel> store_channel;
  std::shared_ptr<helmish::TemplateCache> templates;
};

// ---- Memory ---------------------------------------------------------------------------

// The call state's memory cap as a render's memory limit: what a render builds counts with
// the script's own memory.
class StateMemoryLimit final : public gotemplate::MemoryLimit {
 public:
  explicit StateMemoryLimit(lua_State* L) : memory_(L) {}
  bool charge(size_t bytes) override { return memory_.charge(bytes); }
  void release(size_t bytes) override { memory_.release(bytes); }

 private:
  lua::HostMemory memory_;
};

// What an upload of `bytes` holds until it ends: the contents, and the encoded message that
// carries them to the Store.
size_t upload_bytes(size_t bytes) { return 2 * bytes; }

// ---- The operation behind both methods ------------------------------------------------

// One file generation as seen from Lua. Its Store steps start only in poll(), that is when
// the calling coroutine is resumed: the first poll sends the query, so a call that reaches
// the Store always waits at least once, however fast the Store answers, and a call whose
// coroutine is never resumed sends nothing more. Destroying the operation (the script
// abandoned the call, or the state closed) cancels the step in flight.
class FileOperation final : public lua::AsyncOperation {
 public:
  // `memory` has counted `charged` bytes for the upload, given back when the operation ends.
  FileOperation(file_generation::FileUpload upload, lua::HostMemory memory, size_t charged)
      : upload_(std::move(upload)), memory_(memory), charged_(charged) {}
  ~FileOperation() override { memory_.release(charged_); }

  lua::Poll poll(const lua::Waker& wake) override {
    std::optional<file_generation::FileUpload::Outcome> outcome = upload_.poll([wake] { wake(); });
    if (!outcome) return lua::Pending{};
    if (!outcome->ok()) return lua::Error::runtime(status_text(outcome->status()));
    record_ = *std::move(*outcome);
    return lua::Ready{};
  }

  lua::HostResult push_results(lua_State* L) override {
    push_file_info(L, std::move(record_));
    return 1;
  }

 private:
  file_generation::FileUpload upload_;
  lua::HostMemory memory_;
  size_t charged_;
  wire::store_v1::FileInfo record_;
};

// ---- The methods ----------------------------------------------------------------------

// Arguments: self, file name, contents. The contents are charged before they are copied.
lua::Result<lua::AsyncOperationPtr> start_generate_file_from_contents(Context& self,
                                                                      lua::Args& args) {
  lua::Result<std::string> filename = args.string(2);
  if (!filename.ok()) return std::move(filename).error();
  lua::HostMemory memory(args.state());
  const size_t charged =
      lua_type(args.state(), 3) == LUA_TSTRING ? upload_bytes(lua_objlen(args.state(), 3)) : 0;
  if (!memory.charge(charged)) return lua::Error::out_of_memory();
  lua::Result<std::string> contents = args.string(3);
  if (!contents.ok()) {
    memory.release(charged);
    return std::move(contents).error();
  }
  // The digest of a large text takes a while: it stops with the call.
  lua_State* L = args.state();
  absl::StatusOr<file_generation::FileUpload> upload = file_generation::FileUpload::unless_stopped(
      self.store_channel, std::move(filename).value(), std::move(contents).value(),
      [L] { return lua::stop_requested(L); });
  if (!upload.ok()) {
    memory.release(charged);
    return lua::Error::stop();
  }
  return lua::AsyncOperationPtr(
      std::make_unique<FileOperation>(*std::move(upload), memory, charged));
}

// Arguments: self, template text, values, file name. Both strings are converted before the
// values are looked at. Rendering happens here, so a template that fails is raised before
// anything waits and nothing reaches the Store. A render outlasting its call stops with it,
// the digest of its output too: a template's loops are not Lua code, so the call's stop
// request is asked for here. The
// values, the render and its output count toward the state's memory cap; past it the script
// meets the same "not enough memory" as for its own allocations.
lua::Result<lua::AsyncOperationPtr> start_generate_file_from_helm_template(Context& self,
                                                                           lua::Args& args) {
  lua_State* L = args.state();
  StateMemoryLimit limit(L);
  lua::HostMemory memory(L);
  const size_t text_bytes = lua_type(L, 2) == LUA_TSTRING ? lua_objlen(L, 2) : 0;
  if (!memory.charge(text_bytes)) return lua::Error::out_of_memory();
  struct ReleaseText {
    lua::HostMemory& memory;
    size_t bytes;
    ~ReleaseText() { memory.release(bytes); }
  } release_text{memory, text_bytes};
  lua::Result<std::string> template_text = args.string(2);
  if (!template_text.ok()) return std::move(template_text).error();
  lua::Result<std::string> filename = args.string(4);
  if (!filename.ok()) return std::move(filename).error();
  const gotemplate::StopCheck should_stop = [L] { return lua::stop_requested(L); };
  gotemplate::Budget budget(should_stop, &limit);
  lua::Result<gotemplate::Value> values = context_value::to_context_value(L, 3, budget);
  if (!values.ok()) return std::move(values).error();

  absl::StatusOr<file_generation::FileUpload> upload =
      file_generation::prepare_file_from_helm_template(self.store_channel, *self.templates,
                                                       filename.value(), template_text.value(),
                                                       values.value(), should_stop, &limit);
  if (absl::IsCancelled(upload.status()) && lua::stop_requested(L)) return lua::Error::stop();
  if (absl::IsResourceExhausted(upload.status())) return lua::Error::out_of_memory();
  if (!upload.ok()) return lua::Error::runtime(status_text(upload.status()));
  // The render's charges are given back; the output stays, with the upload, until it ends.
  const size_t charged = upload_bytes(upload->length());
  if (!memory.charge(charged)) return lua::Error::out_of_memory();
  return lua::AsyncOperationPtr(
      std::make_unique<FileOperation>(*std::move(upload), memory, charged));
}

constexpr lua::Method<Context> kContextMethods[] = {
    {.name = "generateFileFromContents", .start = &start_generate_file_from_contents},
    {.name = "generateFileFromHelmTemplate", .start = &start_generate_file_from_helm_template},
};

constexpr lua::UserdataType<Context> kContextType{.name = "Context", .methods = kContextMethods};

}  // namespace

namespace {

// Called protected with the Context to copy as a light userdata.
int push_context_copy(lua_State* L) {
  const Context context = *static_cast<const Context*>(lua_touserdata(L, 1));
  lua_pop(L, 1);
  lua::push_userdata(L, kContextType, context);
  return 1;
}

}  // namespace

absl::Status push_context(lua_State* L, std::shared_ptr<grpc::Channel> store_channel,
                          std::shared_ptr<helmish::TemplateCache> templates) {
  Context context{std::move(store_channel), std::move(templates)};
  lua_pushcfunction(L, push_context_copy);
  lua_pushlightuserdata(L, &context);
  return lua::pcall_with_traceback(L, 1, 1).status();
}

}  // namespace varnok::lambda_server::v1

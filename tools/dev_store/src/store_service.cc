// The development Store's gRPC service: lambdas from a directory, files from a FileStore.
#include "varnok/dev_store/store_service.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <optional>

#include "varnok/grpc_buffers/reaction_order.h"
#include "varnok/logging/log.h"

namespace varnok::dev_store {
namespace {

namespace pb = varnok::store::v1;

using grpc_buffers::adopt_published;
using grpc_buffers::publish_to_reactions;
using grpc_buffers::Reaction;

// Answers the Store's gRPC calls through the callback API. Unary calls do their work inside the
// handler and finish the context's default reactor before returning it, while each upload gets an
// UploadReactor that lives until gRPC reports the call done. State crosses between gRPC's threads,
// so a thread publishes an object before another may use it, and the later reaction adopts it.
// StoreServer binds the address and, when destroyed, ends the running calls before the service may
// go away.
constexpr std::string_view kLogTarget = "varnok_dev_store::service";

// The cast works because absl and gRPC number their status codes alike: kNotFound and NOT_FOUND
// are both 5.
grpc::Status to_grpc(const absl::Status& status) {
  return grpc::Status(static_cast<grpc::StatusCode>(status.code()), std::string(status.message()));
}

void fill_file_info(const StoredFile& file, pb::FileInfo* info) {
  info->set_id(file.id);
  info->set_size(file.size);
  info->set_filename(file.filename);
  info->mutable_created_at()->set_seconds(file.created_seconds);
  info->mutable_created_at()->set_nanos(file.created_nanos);
}

// Receives the chunks of one upload in order and stores them as one file.
class UploadReactor final : public grpc::ServerReadReactor<pb::StreamUploadedFileRequest> {
 public:
  // When no upload can be begun, the call is finished right here without a read. The reactor is
  // still returned to gRPC, and OnDone deletes it as usual.
  UploadReactor(grpc::CallbackServerContext* context, FileStore& files,
                pb::StreamUploadedFileResponse* response)
      : context_(context), response_(response) {
    absl::StatusOr<std::unique_ptr<Upload>> upload = files.begin_upload();
    if (!upload.ok()) {
      fail(upload.status(), log::Level::kError);
      return;
    }
    upload_ = *std::move(upload);
    start_read();
  }

  // A false ok means no further message will come, either because the client has sent everything
  // or because the call broke off. finish_upload tells the two apart.
  void OnReadDone(bool ok) override {
    Reaction reaction(this);
    if (!ok) {
      finish_upload();
      return;
    }
    // The first file_info names the file and later ones are ignored. A message without a chunk
    // appends nothing, as the field then reads as empty.
    if (request_.has_file_info() && !filename_) filename_ = request_.file_info().filename();
    if (absl::Status status = upload_->append(request_.chunk()); !status.ok()) {
      fail(status, log::Level::kError);
      return;
    }
    // Only now may request_ be overwritten, since append has finished with its chunk. This keeps
    // one read in flight at a time and the chunks in order.
    start_read();
  }

  // The last reaction of the call. The reactor was made with new and belongs to no one else, so it
  // deletes itself.
  void OnDone() override {
    adopt_published(this);
    delete this;
  }

 private:
  // The next reaction may start before this one returns, so it is published first.
  void start_read() {
    publish_to_reactions(this);
    StartRead(&request_);
  }

  // OnDone may run on another thread and delete this object before Finish even returns. Callers
  // therefore set everything up beforehand and touch no member afterwards.
  void finish(const grpc::Status& status) {
    publish_to_reactions(this);
    Finish(status);
  }

  void finish_upload() {
    // Reads also end when the call is cancelled, so this test comes before the commit; otherwise a
    // partial file would be stored as if complete.
    if (context_->IsCancelled()) {
      upload_.reset();
      finish(grpc::Status(grpc::StatusCode::CANCELLED, "Upload cancelled"));
      return;
    }
    // Tests whether a file_info ever arrived, not whether the name is empty: an empty filename
    // passes.
    if (!filename_) {
      fail(absl::InvalidArgumentError("Upload carries no file_info, so the file has no name"),
           log::Level::kWarn);
      return;
    }
    absl::StatusOr<StoredFile> file = upload_->commit(*filename_);
    upload_.reset();
    if (!file.ok()) {
      fail(file.status(), log::Level::kError);
      return;
    }
    log::emit(
        log::Level::kInfo, kLogTarget, "Stored file",
        {{"id", file->id}, {"filename", file->filename}, {"size", std::to_string(file->size)}});
    // The response has to be filled before finish, which lets gRPC send it.
    fill_file_info(*file, response_->mutable_file_info());
    finish(grpc::Status::OK);
  }

  // Ends the call, so a caller must return straight after it. It also works with no upload, as
  // when begin_upload failed.
  void fail(const absl::Status& status, log::Level level) {
    upload_.reset();
    log::emit(level, kLogTarget, "Upload failed", {{"e", std::string(status.message())}});
    finish(to_grpc(status));
  }

  grpc::CallbackServerContext* context_;
  // Owned by gRPC and valid until OnDone.
  pb::StreamUploadedFileResponse* response_;
  // Belongs to gRPC from StartRead until OnReadDone, and is reused for each message.
  pb::StreamUploadedFileRequest request_;
  std::unique_ptr<Upload> upload_;
  std::optional<std::string> filename_;
};

}  // namespace

StoreService::StoreService(LambdaDirectory lambdas, FileStore& files)
    : lambdas_(std::move(lambdas)), files_(files) {
  // Built before the server starts and read by every call on gRPC's threads.
  publish_to_reactions(this);
}

grpc::ServerUnaryReactor* StoreService::Noop(grpc::CallbackServerContext* context,
                                             const pb::NoopRequest*, pb::NoopResponse*) {
  // Pairs with the publish in the constructor, which ran on another thread.
  adopt_published(this);
  log::emit(log::Level::kDebug, kLogTarget, "noop()");
  // The context owns this reactor, so nothing here deletes it.
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* StoreService::FindLambda(grpc::CallbackServerContext* context,
                                                   const pb::FindLambdaRequest* request,
                                                   pb::FindLambdaResponse* response) {
  adopt_published(this);
  log::emit(log::Level::kDebug, kLogTarget, "find_lambda()", {{"id", request->id()}});
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  // The file is read anew for each call, so an edited script is served without a restart.
  absl::StatusOr<std::string> script = lambdas_.read_script(request->id());
  if (!script.ok()) {
    log::emit(log::Level::kWarn, kLogTarget, "Lambda look-up failed",
              {{"id", request->id()}, {"e", std::string(script.status().message())}});
    reactor->Finish(to_grpc(script.status()));
    return reactor;
  }
  pb::Lambda* lambda = response->mutable_lambda();
  lambda->set_id(request->id());
  lambda->set_name(request->id());
  lambda->set_script(*std::move(script));
  lambda->set_script_content_type("text/x-lua");
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* StoreService::FindFileInfos(grpc::CallbackServerContext* context,
                                                      const pb::FindFileInfosRequest* request,
                                                      pb::FindFileInfosResponse* response) {
  adopt_published(this);
  FileQuery query;
  // Without a filter the query keeps its defaults. The has_ tests separate a field left out from
  // one set to its zero value, so a length of 0 is still passed on as a condition.
  if (request->has_filter()) {
    const pb::FileInfoFilter& filter = request->filter();
    if (filter.has_filename()) query.filename = filter.filename();
    if (filter.has_hash()) query.md5 = filter.hash();
    if (filter.has_length()) query.length = filter.length();
    query.ids.assign(filter.ids().begin(), filter.ids().end());
  }
  // Finding nothing is no error: the caller gets OK and an empty list.
  std::vector<StoredFile> found = files_.find(query);
  log::emit(log::Level::kDebug, kLogTarget, "find_file_infos()",
            {{"matches", std::to_string(found.size())}});
  for (const StoredFile& file : found) fill_file_info(file, response->add_file_infos());
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerReadReactor<pb::StreamUploadedFileRequest>* StoreService::StreamUploadedFile(
    grpc::CallbackServerContext* context, pb::StreamUploadedFileResponse* response) {
  adopt_published(this);
  log::emit(log::Level::kDebug, kLogTarget, "stream_uploaded_file()");
  return new UploadReactor(context, files_, response);
}

absl::StatusOr<std::unique_ptr<StoreServer>> StoreServer::start(StoreService& service,
                                                                const std::string& host, int port) {
  // A colon in the host marks an IPv6 address, which needs brackets to set it off from the port:
  // "::1" with 3001 gives "[::1]:3001". The host must therefore come without brackets or a port of
  // its own.
  std::string address = host.find(':') == std::string::npos
                            ? host + ":" + std::to_string(port)
                            : "[" + host + "]:" + std::to_string(port);
  // Filled in by BuildAndStart with the bound port, also when port is 0; it stays 0 if binding
  // fails.
  int selected_port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &selected_port);
  builder.SetMaxReceiveMessageSize(kMaxReceiveMessageBytes);
  // A second Store on a taken port must fail, not share the port with the first.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // The server keeps only a pointer, so the service must outlive it.
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || selected_port == 0) {
    return absl::UnavailableError("Failed to listen on " + address);
  }
  return std::unique_ptr<StoreServer>(new StoreServer(std::move(server), selected_port));
}

StoreServer::~StoreServer() {
  // A deadline of now cancels calls still running instead of letting them finish; Wait then blocks
  // until their handlers are done.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
}

}  // namespace varnok::dev_store

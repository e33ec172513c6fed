// The HTTP listener on civetweb: one handler per path, each answering a whole text body.
#include "lambda_server/metrics/metrics_server.h"

#include <CivetServer.h>
#include <prometheus/text_serializer.h>

#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"

namespace varnok::lambda_server::metrics {
namespace {

// Scrapes and probes are rare and small; the second thread keeps a probe from waiting
// behind a scrape.
constexpr const char* kServerThreads = "2";

// One complete answer, built in memory before anything is sent, because the head has to state the
// body's length.
struct Reply {
  int code = 200;
  std::string content_type;
  std::string body;
};

// Answers GET (and HEAD, without the body) with what `reply` makes at that moment.
class TextHandler final : public CivetHandler {
 public:
  // `reply` runs anew for each request on the listener's threads, possibly on both at once, so it
  // must be thread-safe.
  explicit TextHandler(std::function<Reply()> reply) : reply_(std::move(reply)) {}

  // Returning true tells civetweb that the request has been answered; false would let it go on to
  // handle the request itself.
  bool handleGet(CivetServer* /*server*/, mg_connection* connection) override {
    send(connection, true);
    return true;
  }
  bool handleHead(CivetServer* /*server*/, mg_connection* connection) override {
    send(connection, false);
    return true;
  }

 private:
  void send(mg_connection* connection, bool with_body) const {
    // HEAD builds the full reply too, so its Content-Length is the one a GET at that moment would
    // carry.
    Reply reply = reply_();
    // The reason phrase knows two cases: 200 is "OK" and any other code is "Service Unavailable".
    // A new code needs its own phrase here.
    std::string head = absl::StrCat(
        "HTTP/1.1 ", reply.code, " ", reply.code == 200 ? "OK" : "Service Unavailable",
        "\r\nContent-Type: ", reply.content_type, "\r\nContent-Length: ", reply.body.size(),
        "\r\nCache-Control: no-store\r\n\r\n");
    mg_write(connection, head.data(), head.size());
    if (with_body) mg_write(connection, reply.body.data(), reply.body.size());
  }

  std::function<Reply()> reply_;
};

Reply metrics_reply(const std::vector<std::weak_ptr<prometheus::Collectable>>& collectables) {
  std::vector<prometheus::MetricFamily> families;
  for (const std::weak_ptr<prometheus::Collectable>& weak : collectables) {
    // The lock keeps the source alive while it is collected. One that is already gone is left out
    // and the others are still served.
    std::shared_ptr<prometheus::Collectable> collectable = weak.lock();
    if (!collectable) continue;
    std::vector<prometheus::MetricFamily> collected = collectable->Collect();
    families.insert(families.end(), std::make_move_iterator(collected.begin()),
                    std::make_move_iterator(collected.end()));
  }
  return Reply{.code = 200,
               .content_type = "text/plain; version=0.0.4; charset=utf-8",
               .body = prometheus::TextSerializer().Serialize(families)};
}

// A failure with the message "draining" becomes a 503 with the body "draining" and a newline.
Reply health_reply(const absl::Status& status) {
  if (status.ok())
    return Reply{.code = 200, .content_type = "text/plain; charset=utf-8", .body = "ok\n"};
  return Reply{.code = 503,
               .content_type = "text/plain; charset=utf-8",
               .body = absl::StrCat(status.message(), "\n")};
}

}  // namespace

absl::StatusOr<std::unique_ptr<MetricsServer>> MetricsServer::start(
    uint16_t port, const PrometheusMetrics& metrics, const HealthChecks& health) {
  std::string address = absl::StrCat("0.0.0.0:", port);
  // The order matters: the paths below are bound by index, 0 for metrics, 1 for liveness and 2 for
  // readiness.
  std::vector<std::unique_ptr<CivetHandler>> handlers;
  // This handler owns its copy of the weak pointers, whereas the two health handlers keep a
  // reference to `health` and call it at each request.
  handlers.push_back(std::make_unique<TextHandler>(
      [collectables = metrics.collectables()] { return metrics_reply(collectables); }));
  handlers.push_back(
      std::make_unique<TextHandler>([&health] { return health_reply(health.liveness()); }));
  handlers.push_back(
      std::make_unique<TextHandler>([&health] { return health_reply(health.readiness()); }));

  std::unique_ptr<CivetServer> server;
  // civetweb reports a failed bind by throwing; nothing else of it may throw here.
  try {
    // civetweb takes its options as a flat list in which each name is followed by its value.
    server = std::make_unique<CivetServer>(
        std::vector<std::string>{"listening_ports", address, "num_threads", kServerThreads});
  } catch (const std::exception& error) {
    return absl::UnavailableError(
        absl::StrCat("METRICS_PORT: cannot serve metrics on ", address, ": ", error.what()));
  }
  std::vector<int> bound = server->getListeningPorts();
  if (bound.empty()) {
    return absl::UnavailableError(
        absl::StrCat("METRICS_PORT: cannot serve metrics on ", address, ": not listening"));
  }
  // The server gets raw pointers and `handlers` keeps the ownership. Moving the vector into the
  // MetricsServer moves the unique_ptrs but not the handlers they point to, so these pointers stay
  // valid.
  server->addHandler("/metrics", handlers[0].get());
  server->addHandler("/healthz", handlers[1].get());
  server->addHandler("/readyz", handlers[2].get());
  // For port 0 this is the port the system chose, which `address` does not show.
  auto bound_port = static_cast<uint16_t>(bound.front());
  auto started = std::unique_ptr<MetricsServer>(new MetricsServer(std::move(handlers), bound_port));
  started->server_ = std::move(server);
  return started;
}

MetricsServer::MetricsServer(std::vector<std::unique_ptr<CivetHandler>> handlers, uint16_t port)
    : handlers_(std::move(handlers)), port_(port) {}

MetricsServer::~MetricsServer() {
  // Stops the threads before the handlers they call go away.
  server_.reset();
}

}  // namespace varnok::lambda_server::metrics

// A tiny HTTP client and a sample-line parser for the metrics tests.
#include "metrics_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "absl/strings/str_cat.h"

namespace varnok::testing {

// Fetches a page from a loopback port with a single blocking GET and turns Prometheus text into
// values that tests can look up. http_get() narrows http_request() to 200 answers, and
// sample_values() rebuilds a key for each sample that parse_samples() yields. A failed connect or
// send leaves the answer empty, so it ends in the same error as a malformed reply.
absl::StatusOr<HttpAnswer> http_request(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return absl::InternalError("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string request = absl::StrCat("GET ", path, " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    // MSG_NOSIGNAL makes a send to a closed connection return an error instead of raising SIGPIPE,
    // which would kill the test process.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      // Reads until the peer closes the connection, which marks the end of an HTTP/1.0 answer; a
      // reply may arrive in several pieces.
      char buffer[4096];
      ssize_t got;
      while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, got);
    }
  }
  close(fd);
  size_t body = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.") || body == std::string::npos) {
    return absl::UnavailableError(absl::StrCat("no HTTP answer on port ", port, ": ", answer));
  }
  // "HTTP/1.x NNN ...".
  return HttpAnswer{.code = std::atoi(answer.c_str() + 9), .body = answer.substr(body + 4)};
}

absl::StatusOr<std::string> http_get(int port, const std::string& path) {
  absl::StatusOr<HttpAnswer> answer = http_request(port, path);
  if (!answer.ok()) return answer.status();
  if (answer->code != 200) {
    return absl::UnavailableError(absl::StrCat("HTTP answer: ", answer->code, " ", answer->body));
  }
  return std::move(answer->body);
}

std::vector<Sample> parse_samples(const std::string& text) {
  std::vector<Sample> samples;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    Sample sample;
    // The name ends at whichever comes first, the brace that opens the labels or the space before
    // the value.
    size_t at = line.find_first_of("{ ");
    sample.name = line.substr(0, at);
    if (at != std::string::npos && line[at] == '{') {
      ++at;
      // Label values in our metrics never hold quotes or backslashes.
      while (at < line.size() && line[at] != '}') {
        // For code="OK",method="Noop" the first pass takes code and OK, steps over the comma and
        // starts again at method.
        size_t equals = line.find("=\"", at);
        size_t close = line.find('"', equals + 2);
        if (equals == std::string::npos || close == std::string::npos) break;
        sample.labels.emplace_back(line.substr(at, equals - at),
                                   line.substr(equals + 2, close - equals - 2));
        at = close + 1;
        if (at < line.size() && line[at] == ',') ++at;
      }
      // Searching from the closing brace keeps a space inside a label value from being taken for
      // the separator.
      at = line.find(' ', at);
    }
    if (at == std::string::npos) continue;
    // strtod also understands the +Inf and NaN that the format allows.
    sample.value = std::strtod(line.c_str() + at + 1, nullptr);
    samples.push_back(std::move(sample));
  }
  return samples;
}

std::map<std::string, double> sample_values(const std::string& text) {
  std::map<std::string, double> values;
  for (const Sample& sample : parse_samples(text)) {
    std::string key = sample.name;
    if (!sample.labels.empty()) {
      key += "{";
      for (size_t i = 0; i < sample.labels.size(); ++i) {
        if (i > 0) key += ",";
        key += absl::StrCat(sample.labels[i].first, "=\"", sample.labels[i].second, "\"");
      }
      key += "}";
    }
    // If a key occurs twice, the later line wins.
    values[key] = sample.value;
  }
  return values;
}

}  // namespace varnok::testing

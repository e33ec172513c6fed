// Reading Prometheus's text format in tests: fetching it over HTTP and the samples in it.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"

namespace varnok::testing {

// An HTTP answer's status code and body.
struct HttpAnswer {
  int code = 0;
  std::string body;
};

// GET http://127.0.0.1:<port><path> over a plain socket (HTTP/1.0, so no chunking): the answer
// whatever its status, an error when none came.
absl::StatusOr<HttpAnswer> http_request(int port, const std::string& path);

// The body of a 200 answer, an error for anything else.
absl::StatusOr<std::string> http_get(int port, const std::string& path);

// One sample line: its metric name, labels in their order, and value.
struct Sample {
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

// The samples of an exposition, comment lines skipped.
std::vector<Sample> parse_samples(const std::string& text);

// Sample values by "name{l1=\"v1\",l2=\"v2\"}" (just the name without labels), as the text
// writes them.
std::map<std::string, double> sample_values(const std::string& text);

}  // namespace varnok::testing

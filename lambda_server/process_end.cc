/*
 * Ends the process in a fixed order: std::_Exit neither flushes stdio nor runs exit handlers, so
 * the flush and, in AddressSanitizer builds, the leak check come before it.
 */
#include "lambda_server/process_end.h"

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define VARNOK_LEAK_CHECK_AT_END 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNOK_LEAK_CHECK_AT_END 1
#endif
#endif

#ifdef VARNOK_LEAK_CHECK_AT_END
#include <sanitizer/lsan_interface.h>
#endif

namespace varnok::lambda_server {

void end_process(int status) {
  std::fflush(nullptr);
#ifdef VARNOK_LEAK_CHECK_AT_END
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

}  // namespace varnok::lambda_server

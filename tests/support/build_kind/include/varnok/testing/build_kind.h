// Which sanitizer the tests were built with, for the few expectations that depend on it:
// a sanitizer build runs several times slower, with larger stack frames and its own
// allocator.
#pragma once

namespace varnok::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

inline constexpr bool kSanitizedBuild = kAddressSanitizer || kThreadSanitizer;

}  // namespace varnok::testing

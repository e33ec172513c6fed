// Which sanitizer the tests were built with, for the few expectations that depend on it:
// a sanitizer build runs several times slower, with larger stack frames and its own
// allocator.
#pragma once

// gcc says which sanitizer through these macros, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define VARNOK_TESTING_ADDRESS_SANITIZER 1
#endif
#if defined(__SANITIZE_THREAD__)
#define VARNOK_TESTING_THREAD_SANITIZER 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNOK_TESTING_ADDRESS_SANITIZER 1
#endif
#if __has_feature(thread_sanitizer)
#define VARNOK_TESTING_THREAD_SANITIZER 1
#endif
#endif

namespace varnok::testing {

#ifdef VARNOK_TESTING_ADDRESS_SANITIZER
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#ifdef VARNOK_TESTING_THREAD_SANITIZER
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

inline constexpr bool kSanitizedBuild = kAddressSanitizer || kThreadSanitizer;

}  // namespace varnok::testing

// Whether this build runs under a sanitizer. The sanitizers bring allocators of their own
// and watch every allocation, so tuning or pooling around the C library's allocator means
// nothing there, or hides what they are meant to see.
#pragma once

namespace server {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace server

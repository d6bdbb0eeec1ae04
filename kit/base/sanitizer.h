// Which sanitizer the build runs under, the same way for g++ and clang.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define KIT_SANITIZE_ADDRESS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIT_SANITIZE_ADDRESS 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define KIT_SANITIZE_THREAD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KIT_SANITIZE_THREAD 1
#endif
#endif

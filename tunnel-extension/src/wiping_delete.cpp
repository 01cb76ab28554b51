// The extension's C++ heap is wiped as it is given back. A sign-in token passes through many
// ordinary strings on its way to the service (the start options and app messages as JSON,
// their parsed records, log formatting); wiping every block on release keeps a copy from
// lingering in freed memory after sign-out, wherever the copy was made.

#include <malloc.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <new>

// A sanitizer build keeps its own allocator, which checks that new and delete pair up.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_KEEP_SANITIZER_DELETE 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QV_KEEP_SANITIZER_DELETE 1
#endif

#ifndef QV_KEEP_SANITIZER_DELETE

namespace {

void wipe_and_free(void* block) noexcept {
  if (block == nullptr) return;
  OPENSSL_cleanse(block, malloc_usable_size(block));
  std::free(block);
}

}  // namespace

// The default operator new takes its blocks from malloc, so each can be freed here.
void operator delete(void* block) noexcept {
  wipe_and_free(block);
}
void operator delete[](void* block) noexcept {
  wipe_and_free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  wipe_and_free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  wipe_and_free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  wipe_and_free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  wipe_and_free(block);
}

#endif  // QV_KEEP_SANITIZER_DELETE

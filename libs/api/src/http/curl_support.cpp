/*
 * Wraps libcurl's process-wide setup, header lists, error texts and connection share. The setup
 * hands libcurl allocation callbacks that wipe blocks before they are freed, and the list
 * destructor wipes its own lines the same way. Both the setup outcome and the share are made once
 * and then kept, so a failure in either is permanent for the process.
 */
#include "http/curl_support.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qv::api::curl {

Slist::~Slist() {
  for (curl_slist* node = head_; node != nullptr; node = node->next) {
    OPENSSL_cleanse(node->data, std::strlen(node->data));
  }
  curl_slist_free_all(head_);
}

bool Slist::append(const char* line) {
  // A failed append returns null and leaves the old list intact, so head_ is replaced only on
  // success; assigning directly would lose the earlier lines.
  curl_slist* longer = curl_slist_append(head_, line);
  if (!longer) return false;
  head_ = longer;
  return true;
}

namespace {

// libcurl copies header lines (a bearer token among them) into buffers of its own; with these
// its memory is wiped whenever it is given back, so no copy outlives the transfer.
void wiping_free(void* block) {
  if (block == nullptr) return;
  OPENSSL_cleanse(block, malloc_usable_size(block));
  std::free(block);
}

// Plain realloc may move a block and free the old one unwiped, so growth is done here by allocate,
// copy, wipe.
void* wiping_realloc(void* block, std::size_t size) {
  if (block == nullptr) return std::malloc(size);
  if (size == 0) {
    wiping_free(block);
    return nullptr;
  }
  const std::size_t usable = malloc_usable_size(block);
  if (size <= usable) return block;
  void* grown = std::malloc(size);
  // As with realloc, the old block stays valid and owned by the caller on failure.
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, block, usable);
  wiping_free(block);
  return grown;
}

}  // namespace

std::optional<ApiError> global_init() {
  static std::once_flag once;
  static CURLcode outcome = CURLE_OK;
  std::call_once(once, [] {
    outcome = curl_global_init_mem(CURL_GLOBAL_DEFAULT, std::malloc, wiping_free, wiping_realloc,
                                   strdup, std::calloc);
  });
  if (outcome != CURLE_OK) return ApiError::request_failed(failure_text(outcome));
  return std::nullopt;
}

std::string failure_text(CURLcode code, std::string_view detail) {
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) {
    detail.remove_suffix(1);
  }
  std::string_view text = curl_easy_strerror(code);
  // A detail equal to libcurl's own text is dropped, so the message isn't said twice.
  if (detail.empty() || detail == text) return std::string(text);
  return fmt::format("{}: {}", text, detail);
}

namespace {

// One mutex per kind of data libcurl may lock in a share.
std::mutex share_locks[CURL_LOCK_DATA_LAST];

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void*) {
  share_locks[data].lock();
}

void unlock_share(CURL*, curl_lock_data data, void*) {
  share_locks[data].unlock();
}

CURLSH* make_connection_share() {
  CURLSH* share = curl_share_init();
  if (share == nullptr) return nullptr;
  if (curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_share) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_share) != CURLSHE_OK ||
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
    curl_share_cleanup(share);
    return nullptr;
  }
  return share;
}

}  // namespace

CURLSH* connection_share() {
  static CURLSH* const share = make_connection_share();
  return share;
}

ApiError cancelled() {
  return ApiError::request_failed("cancelled");
}

}  // namespace qv::api::curl

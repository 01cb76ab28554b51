#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qv/api/error.hpp"

// Ownership and texts of the libcurl handles used by this library.
namespace qv::api::curl {

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;

struct MultiCleanup {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using Multi = std::unique_ptr<CURLM, MultiCleanup>;

struct UrlCleanup {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using Url = std::unique_ptr<CURLU, UrlCleanup>;

// A list of header lines or resolve entries, freed with the list.
class Slist {
 public:
  Slist() = default;
  Slist(const Slist&) = delete;
  Slist& operator=(const Slist&) = delete;
  // Lines may carry a secret (a bearer token), so each is wiped before the list is freed.
  ~Slist();

  // False when libcurl could not copy the line.
  bool append(const char* line);
  bool append(const std::string& line) { return append(line.c_str()); }
  curl_slist* get() const { return head_; }

 private:
  curl_slist* head_ = nullptr;
};

// The process's one share of connections (CURL_LOCK_DATA_CONNECT, with its locks), made on
// first use and kept for the life of the process; null when libcurl could not make it.
CURLSH* connection_share();

// Sets up libcurl's process-wide state once; later calls give the first outcome.
std::optional<ApiError> global_init();

// libcurl's text of `code`, followed by ": " and `detail` (the error buffer) when that
// adds anything.
std::string failure_text(CURLcode code, std::string_view detail = {});

// The error of a transfer that its caller stopped.
ApiError cancelled();

}  // namespace qv::api::curl

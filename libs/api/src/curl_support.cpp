/*
 * Small helpers around libcurl: a string list that grows, one-time global setup, and error texts.
 */
#include "curl_support.hpp"

#include <fmt/format.h>

#include <mutex>

namespace qv::api::curl {

bool Slist::append(const std::string& line) {
  // On failure curl_slist_append returns null and leaves the old list intact, so head_ must change
  // only on success.
  curl_slist* longer = curl_slist_append(head_, line.c_str());
  if (!longer) return false;
  head_ = longer;
  return true;
}

std::optional<ApiError> global_init() {
  static std::once_flag once;
  static CURLcode outcome = CURLE_OK;
  // The outcome is kept, so a failed setup is reported to every later caller and not tried again.
  std::call_once(once, [] { outcome = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (outcome != CURLE_OK) return ApiError::request_failed(failure_text(outcome));
  return std::nullopt;
}

std::string failure_text(CURLcode code, std::string_view detail) {
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) {
    detail.remove_suffix(1);
  }
  std::string_view text = curl_easy_strerror(code);
  if (detail.empty() || detail == text) return std::string(text);
  return fmt::format("{}: {}", text, detail);
}

ApiError cancelled() {
  return ApiError::request_failed("cancelled");
}

}  // namespace qv::api::curl

/*
 * Makes one blocking HTTPS exchange through libcurl's easy interface. The request's fields become
 * options on a fresh handle, and a single callback gathers both head and body into the answer. A
 * failed exchange returns error text with status 0, while an HTTP status such as 404 is a normal
 * answer.
 */
#include "https_client.hpp"

#include <curl/curl.h>

#include <memory>

namespace qv::local_service {
namespace {

// libcurl aborts the transfer with a write error if the callback returns a count other than the
// one it was given.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

curl_slist* as_list(const std::vector<std::string>& texts) {
  curl_slist* list = nullptr;
  for (const auto& text : texts) list = curl_slist_append(list, text.c_str());
  return list;
}

}  // namespace

HttpsAnswer send_https(const HttpsRequest& request) {
  HttpsAnswer answer;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  // libcurl keeps only the pointers to these lists, so they must outlive curl_easy_perform.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(as_list(request.headers),
                                                                      curl_slist_free_all);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve(as_list(request.resolve),
                                                                      curl_slist_free_all);
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // CURLOPT_CUSTOMREQUEST replaces only the method word, so a POST with an empty body needs the
  // fields set too.
  if (request.method == "POST" || !request.body.empty()) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.c_str());
    // The explicit size lets a body contain zero bytes, where libcurl would otherwise stop
    // counting.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(handle, CURLOPT_CAINFO, request.ca_file.c_str());
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  // Timeouts must not rely on signals, because tests call this from several threads at once.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, append_body);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &answer.head);
  const CURLcode result = curl_easy_perform(handle);
  if (result != CURLE_OK) {
    answer.error = curl_easy_strerror(result);
    return answer;
  }
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace qv::local_service

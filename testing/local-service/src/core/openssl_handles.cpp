/*
 * Copies OpenSSL's memory buffers and queued errors into strings that the caller owns.
 */
#include "openssl_handles.hpp"

#include <openssl/err.h>

#include <array>

namespace qv::local_service::ssl {

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  if (size <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<std::size_t>(size));
}

std::string last_error(const std::string& fallback) {
  // This takes the earliest queued code, so the rest are cleared lest a later failure report them.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return fallback + ": " + text.data();
}

}  // namespace qv::local_service::ssl

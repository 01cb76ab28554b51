/*
 * Declares the fetcher that returns a feed answer in memory and streams an archive to a file, both
 * through the one client it holds by value.
 */
#pragma once

#include "qv/api/http.hpp"
#include "qv/update/check.hpp"

namespace qv::update {

// The fetcher over the update client's HTTPS client.
class HttpFetcher final : public Fetcher {
 public:
  explicit HttpFetcher(api::http::Client client) : client_(std::move(client)) {}
  Result<FeedAnswer, std::string> feed(const std::string& url) override;
  Result<void, std::string> download(const std::string& url, const std::filesystem::path& file,
                                     std::uint64_t limit) override;

 private:
  api::http::Client client_;
};

}  // namespace qv::update

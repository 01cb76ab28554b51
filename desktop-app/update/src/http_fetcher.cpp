/*
 * Fetches the feed into memory and an archive to disk through one shared HTTP client. The feed's
 * status goes back to the caller to interpret, while a download counts as done only with status
 * 200 and every byte written. Failures of either come back as text.
 */
#include "http_fetcher.hpp"

#include <fstream>

namespace qv::update {
namespace {

api::http::StreamRequest stream_request(const std::string& url) {
  api::http::StreamRequest request;
  request.url = url;
  return request;
}

}  // namespace

Result<FeedAnswer, std::string> HttpFetcher::feed(const std::string& url) {
  if (!url.starts_with("https://")) return unexpected("not an https feed: " + url);
  api::http::Request request;
  request.url = url;
  auto answer = client_.send(request);
  if (!answer) return unexpected(answer.error().text());
  if (!answer->body) return unexpected(answer->body.error().text());
  return FeedAnswer{answer->status, *answer->body};
}

Result<void, std::string> HttpFetcher::download(const std::string& url,
                                                const std::filesystem::path& file,
                                                std::uint64_t limit) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return unexpected("cannot write " + file.string());
  std::uint64_t received = 0;
  bool too_long = false;
  auto status =
      client_.stream(stream_request(url),
                     {.on_head = [](const api::http::Head&) { return true; },
                      .on_chunk =
                          [&](std::string_view piece) {
                            // Counting before writing keeps the file within the limit: with limit
                            // 100 and 60 received, a piece of 50 makes 110 and is refused
                            // unwritten.
                            received += piece.size();
                            if (received > limit) {
                              too_long = true;
                              return false;
                            }
                            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
                            return static_cast<bool>(out);
                          }});
  if (!status) return unexpected(status.error().text());
  if (*status != 200) return unexpected("the server answered " + std::to_string(*status));
  if (too_long) return unexpected(std::string("the archive is longer than the feed says"));
  // Buffered bytes may reach the disk only at close, so a full disk can first show here.
  out.close();
  if (!out) return unexpected("cannot write " + file.string());
  return {};
}

}  // namespace qv::update

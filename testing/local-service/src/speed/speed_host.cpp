/*
 * Answers the speed-test requests and counts the bytes that move. A status set for the path wins
 * over the normal answer, and header overrides come last, so they reach error answers too.
 * Downloads and uploads are held to the host's rate by a `Pace` and report each piece to
 * `SpeedHost`, which keeps totals with time marks for `bytes_since`. One mutex guards the rate,
 * statuses, headers and counts; the getters return copies, so no lock is held while a transfer
 * waits.
 */
#include "qv/local_service/speed_host.hpp"

#include <strings.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <thread>

#include "speed_answers.hpp"

namespace qv::local_service {
namespace {

using Clock = std::chrono::steady_clock;

// 1 GiB, the last size still accepted by "/down".
constexpr std::uint64_t kLargestDownload = std::uint64_t{1} << 30;
constexpr std::size_t kPieceBytes = 16 * 1024;

// The body every "/down" answer streams from.
const std::array<char, kPieceBytes>& download_buffer() {
  // Built at the first call; the language makes that initialisation thread-safe. Each piece is
  // sent from the buffer's start whatever its offset, so the content of a body depends on its
  // piece sizes.
  static const auto buffer = [] {
    std::array<char, kPieceBytes> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + 7);
    return bytes;
  }();
  return buffer;
}

// A transfer that fell behind its rate (a slow reader, a loaded machine) catches up by at most
// this much of it, so that no span moves faster than the rate by more than this.
constexpr auto kPaceCatchUp = std::chrono::milliseconds(50);
// The running total is marked at most this often.
constexpr auto kMarkInterval = std::chrono::milliseconds(10);

// Holds one transfer to the host's rate: after `moved` bytes it waits until they were due.
class Pace {
 public:
  explicit Pace(std::uint64_t bytes_per_second) : rate_(bytes_per_second) {}

  // The piece size that keeps each wait short.
  std::size_t piece() const {
    // A rate of 0 means no limit.
    if (rate_ == 0) return kPieceBytes;
    // A twentieth of a second's bytes: 100,000 bytes per second gives pieces of 5,000, due 50 ms
    // apart. From 327,680 on the cap of 16,384 applies. Below 20 the division gives 0, and the
    // lower bound of 1 keeps the transfer moving.
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(rate_ / 20, 1, kPieceBytes));
  }
  // `moved` is the transfer's total so far, not the size of the last piece.
  void wait(std::uint64_t moved) {
    if (rate_ == 0) return;
    // Due times count from the start, so small delays don't add up: at 100,000 bytes per second,
    // 250,000 bytes are due after 2.5 seconds.
    const auto due =
        started_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                       static_cast<double>(moved) / static_cast<double>(rate_)));
    const auto now = Clock::now();
    if (now > due + kPaceCatchUp) {
      // Moves the start later so that just the allowed lag remains: a transfer 200 ms late has its
      // start shifted by 150 ms and may catch up 50 ms.
      started_ += now - due - kPaceCatchUp;
      return;
    }
    std::this_thread::sleep_until(due);
  }

 private:
  std::uint64_t rate_;
  Clock::time_point started_ = Clock::now();
};

// Makes text fit for a header value: a space becomes "%20" and a UTF-8 "é" becomes "%C3%A9". The
// loop's `unsigned char` matters, as bytes above 127 could otherwise be negative, which `isalnum`
// and the table index don't allow.
std::string percent_encoded(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void apply_overrides(const SpeedHost& host, const std::string& path, httplib::Response& response) {
  for (const auto& [name, value] : host.headers_for(path)) {
    // Removes every header of that name, whatever its case, before adding the new one, so no
    // duplicate is left. An override without a value just removes. If a name occurs twice in the
    // list, the later entry wins.
    for (auto it = response.headers.begin(); it != response.headers.end();) {
      it = strcasecmp(it->first.c_str(), name.c_str()) == 0 ? response.headers.erase(it)
                                                            : std::next(it);
    }
    if (value) response.headers.emplace(name, *value);
  }
}

std::string fmt_status(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    default:
      return "HTTP " + std::to_string(status);
  }
}

void answer_status(httplib::Response& response, int status) {
  response.status = status;
  response.set_content(nlohmann::json{{"detail", fmt_status(status)}}.dump(), "application/json");
}

// Absent text becomes a JSON null, so the key is still there for the client.
nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

void answer_info(const SpeedHost& host, const httplib::Request& request,
                 httplib::Response& response) {
  const auto& settings = host.settings();
  const nlohmann::json info = {
      {"server", {{"code", settings.server_code}, {"name", settings.server_name}}},
      {"client",
       {{"ip", request.remote_addr},
        {"city", optional_text(settings.city)},
        {"country", optional_text(settings.country)}}}};
  response.set_content(info.dump(), "application/json");
}

void answer_download(SpeedHost& host, const httplib::Request& request,
                     httplib::Response& response) {
  const std::string text = request.get_param_value("bytes");
  std::uint64_t bytes = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
  // `from_chars` stops at the first character that is no digit, so "10x" parses as 10 and is
  // caught by the `end` check. A missing parameter is empty text, and a number too large for 64
  // bits sets `error`.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      bytes > kLargestDownload) {
    answer_status(response, 400);
    return;
  }
  response.set_header("x-colo", host.settings().colo);
  response.set_header("x-colo-name", percent_encoded(host.settings().colo_name));
  // Shared because the provider is stored in a copyable function and runs after this method has
  // returned. The rate is read once, so a later change affects new transfers.
  auto pace = std::make_shared<Pace>(host.rate_limit());
  response.set_content_provider(
      bytes, "application/octet-stream",
      [&host, pace](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        const std::size_t piece = std::min({length, pace->piece(), download_buffer().size()});
        // Waits before the write, until the piece about to go would be complete at the rate. A
        // failed write ends the transfer and its piece is not counted.
        pace->wait(offset + piece);
        if (!sink.write(download_buffer().data(), piece)) return false;
        host.count_sent(piece);
        return true;
      });
}

// The callers hold the host's mutex. Reading the clock under it keeps the marks in time order,
// which the search in `bytes_since` needs.
void note(TransferCount& count, std::uint64_t bytes) {
  const auto now = Clock::now();
  if (!count.first) count.first = now;
  count.last = now;
  count.bytes += bytes;
  // A mark holds the total including the bytes just added. With 100 bytes noted at 0, 4 and 12 ms,
  // the marks are 100 at 0 ms and 300 at 12 ms.
  if (count.marks.empty() || now - count.marks.back().at >= kMarkInterval) {
    count.marks.push_back({now, count.bytes});
  }
}

}  // namespace

std::uint64_t TransferCount::bytes_since(TimePoint since) const {
  // Finds the last mark at or before `since` and subtracts its total. With marks of 100 at 0 ms
  // and 300 at 12 ms, asking from 5 ms gives 200, which includes bytes that came at 4 ms: the
  // answer is as fine as the marks. Before the first mark everything counts.
  const auto after = std::upper_bound(marks.begin(), marks.end(), since,
                                      [](TimePoint t, const Mark& mark) { return t < mark.at; });
  if (after == marks.begin()) return bytes;
  return bytes - std::prev(after)->bytes;
}

bool SpeedHost::serves(const std::string& host_header) const {
  std::string_view host = host_header;
  // Cuts off the port, but leaves a bracketed IPv6 literal whole, since its colons are part of the
  // address.
  if (const auto colon = host.rfind(':');
      colon != std::string_view::npos && host.find(']') == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  // The sizes must match first; comparing over the header's length alone would accept a mere
  // beginning of the name.
  return host.size() == settings_.host_name.size() &&
         strncasecmp(host.data(), settings_.host_name.data(), host.size()) == 0;
}

void SpeedHost::set_rate_limit(std::uint64_t bytes_per_second) {
  std::lock_guard lock(mutex_);
  rate_limit_ = bytes_per_second;
}
std::uint64_t SpeedHost::rate_limit() const {
  std::lock_guard lock(mutex_);
  return rate_limit_;
}
void SpeedHost::set_status(const std::string& path, std::optional<int> status) {
  std::lock_guard lock(mutex_);
  if (status) {
    statuses_[path] = *status;
  } else {
    statuses_.erase(path);
  }
}
std::optional<int> SpeedHost::status_for(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto found = statuses_.find(path);
  if (found == statuses_.end()) return std::nullopt;
  return found->second;
}
void SpeedHost::set_headers(const std::string& path, std::vector<HeaderOverride> overrides) {
  std::lock_guard lock(mutex_);
  // Replaces the path's whole list; an empty list has the same effect as none.
  headers_[path] = std::move(overrides);
}
std::vector<SpeedHost::HeaderOverride> SpeedHost::headers_for(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto found = headers_.find(path);
  if (found == headers_.end()) return {};
  return found->second;
}
SpeedHostCounts SpeedHost::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}
void SpeedHost::reset_counts() {
  std::lock_guard lock(mutex_);
  counts_ = {};
}
void SpeedHost::count_sent(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  note(counts_.sent, bytes);
}
void SpeedHost::count_received(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  note(counts_.received, bytes);
}

void answer_speed_request(SpeedHost& host, const httplib::Request& request,
                          httplib::Response& response) {
  if (const auto status = host.status_for(request.path)) {
    answer_status(response, *status);
  } else if (request.method == "GET" && request.path == "/info") {
    answer_info(host, request, response);
  } else if (request.method == "GET" && request.path == "/ping") {
    response.set_content("", "text/plain");
  } else if (request.method == "GET" && request.path == "/down") {
    answer_download(host, request, response);
  } else {
    answer_status(response, 404);
  }
  apply_overrides(host, request.path, response);
}

std::uint64_t read_speed_upload(SpeedHost& host, const httplib::ContentReader& reader) {
  Pace pace(host.rate_limit());
  std::uint64_t bytes = 0;
  // Counts a chunk first and then waits, which delays the next read and so slows the sender once
  // the socket buffers are full. If the upload breaks off, `bytes` holds what had arrived.
  reader([&](const char*, std::size_t length) {
    bytes += length;
    host.count_received(length);
    pace.wait(bytes);
    return true;
  });
  return bytes;
}

void answer_speed_upload(SpeedHost& host, httplib::Response& response, std::uint64_t bytes) {
  // Looked up after the body has been read, so a forced status does not cut the upload short.
  if (const auto status = host.status_for("/up")) {
    answer_status(response, *status);
  } else {
    response.set_content(nlohmann::json{{"bytes", bytes}}.dump(), "application/json");
  }
  apply_overrides(host, "/up", response);
}

}  // namespace qv::local_service

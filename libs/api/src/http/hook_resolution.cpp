/*
 * Runs a resolver hook on a detached thread and turns its addresses into a libcurl resolve entry.
 * The thread and the caller meet in a shared Pending: the thread stores the answer under the mutex
 * and notifies, while the caller waits for the answer, the deadline or a stop request. A failure
 * at any step comes back as a request-failed error.
 */
#include "http/hook_resolution.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "http/curl_support.hpp"

namespace qv::api::http {
namespace {

using Answer = Result<std::vector<std::string>, std::string>;

// What the hook's thread and the waiting caller share; whoever leaves last frees it.
struct Pending {
  std::mutex mutex;
  // The _any variant is needed because its waits accept a stop token.
  std::condition_variable_any answered;
  std::optional<Answer> answer;
};

ApiError unresolved(const std::string& host, std::string_view why) {
  return ApiError::request_failed(
      curl::failure_text(CURLE_COULDNT_RESOLVE_HOST, fmt::format("{}: {}", host, why)));
}

// The address as libcurl's resolve entry writes it, or nothing when it is not one.
std::optional<std::string> entry_form(const std::string& address) {
  unsigned char buffer[sizeof(in6_addr)];
  if (inet_pton(AF_INET, address.c_str(), buffer) == 1) return address;
  // Brackets keep the colons of an IPv6 address apart from those that separate host, port and
  // addresses.
  if (inet_pton(AF_INET6, address.c_str(), buffer) == 1) return "[" + address + "]";
  return std::nullopt;
}

}  // namespace

Result<std::string, ApiError> resolve_entry(
    const std::shared_ptr<ResolveHook>& hook, const std::string& host, long port,
    std::optional<std::chrono::steady_clock::time_point> deadline, std::chrono::milliseconds budget,
    std::stop_token stop) {
  auto pending = std::make_shared<Pending>();
  try {
    // Captures are copies because the thread may outlive this call; references to the caller's
    // arguments would dangle after a timeout.
    std::thread([hook, host, pending] {
      Answer answer = hook->resolve(host);
      std::lock_guard lock(pending->mutex);
      pending->answer = std::move(answer);
      pending->answered.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return unexpected(unresolved(host, e.what()));
  }

  std::unique_lock lock(pending->mutex);
  auto answered = [&] { return pending->answer.has_value(); };
  // Both waits return the predicate's value, so an answer that is already there wins over a passed
  // deadline or a stop. Without a deadline only an answer or a stop ends the wait.
  const bool done = deadline ? pending->answered.wait_until(lock, stop, *deadline, answered)
                             : pending->answered.wait(lock, stop, answered);
  if (!done) {
    // A stop is tested first, so a call that was both stopped and late reports the cancellation.
    if (stop.stop_requested()) return unexpected(curl::cancelled());
    return unexpected(ApiError::request_failed(curl::failure_text(
        CURLE_OPERATION_TIMEDOUT,
        fmt::format("Resolving timed out after {} milliseconds", budget.count()))));
  }

  const Answer& answer = *pending->answer;
  if (!answer) return unexpected(unresolved(host, answer.error()));
  if (answer->empty()) return unexpected(unresolved(host, "no addresses"));
  std::string entry = fmt::format("{}:{}:", host, port);
  for (std::size_t i = 0; i < answer->size(); ++i) {
    auto form = entry_form((*answer)[i]);
    // One bad address fails the whole resolution; the valid ones are not used alone.
    if (!form)
      return unexpected(unresolved(host, fmt::format("`{}` is not an IP address", (*answer)[i])));
    if (i) entry.push_back(',');
    entry += *form;
  }
  return entry;
}

}  // namespace qv::api::http

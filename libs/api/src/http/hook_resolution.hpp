#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "qv/api/error.hpp"
#include "qv/api/resolve_hook.hpp"
#include "qv/base/result.hpp"

namespace qv::api::http {

// Asks `hook` for the addresses of `host` (as the URL writes it) and gives the libcurl
// resolve entry "host:port:addr,addr" that pins the host to them. The hook runs on a
// thread of its own; this waits until it answers, `deadline` passes (`budget` is the time
// that deadline stands for, for the text) or `stop` is requested. An abandoned call ends
// on its thread and its answer is dropped.
Result<std::string, ApiError> resolve_entry(
    const std::shared_ptr<ResolveHook>& hook, const std::string& host, long port,
    std::optional<std::chrono::steady_clock::time_point> deadline, std::chrono::milliseconds budget,
    std::stop_token stop);

}  // namespace qv::api::http

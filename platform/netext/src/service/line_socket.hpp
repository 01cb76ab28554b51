#pragma once

// Blocking line I/O on a Unix stream socket, for the client side of the service's protocol.

#include <cstddef>
#include <filesystem>
#include <string>

#include "qv/base/result.hpp"

namespace qv::netext::wire {

// The longest line either side accepts, its "\n" included.
inline constexpr std::size_t kMaxLine = 1 << 20;

// A connected socket (close-on-exec), or the system's text.
Result<int, std::string> connect_unix(const std::filesystem::path& path);

Result<void, std::string> write_all(int fd, std::string_view data);

// The next line without its "\n"; `buffered` keeps what was read beyond it. Fails on end of
// stream, on an error and on a line longer than kMaxLine.
Result<std::string, std::string> read_line(int fd, std::string& buffered);

}  // namespace qv::netext::wire

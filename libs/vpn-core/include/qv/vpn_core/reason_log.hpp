#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qv/base/log.hpp"
#include "qv/vpn_core/callbacks.hpp"

// The reason log forwarder: the core's events that explain a connection decision (target
// "qv_reason", level info, warning or error) reach the host's log callback, one line each; every
// other event stays inside the core and is discarded before it is formatted.

namespace qv::vpn_core {

// The target of the events that explain why the VPN ends, is refused or gives up.
inline constexpr std::string_view kReasonTarget = "qv_reason";

// Whether an event reaches the host's log.
bool forwards_to_host(base::log::Level level, std::string_view target);

// The host's level number: 1 error, 2 warning, 3 info, 4 debug and trace.
std::int32_t host_level(base::log::Level level);

// The line handed to the host: the level word right-aligned in five characters ("ERROR",
// " WARN", " INFO"), a blank, the message and a line feed.
std::string host_line(base::log::Level level, std::string_view message);

// Makes the lines for the host's log callback from a copy of the callback record.
class HostLogWriter {
 public:
  // One line on its way to the host. Dropping it delivers its bytes, without any NUL byte, to the
  // log callback (when there is one), on the dropping thread. Move-only.
  class Line {
   public:
    Line(host::Callbacks callbacks, std::int32_t level) : callbacks_(callbacks), level_(level) {}
    Line(Line&& other) noexcept;
    Line& operator=(Line&&) = delete;
    Line(const Line&) = delete;
    ~Line();

    // Appends the bytes; all of them are always taken.
    std::size_t write(std::string_view bytes);

   private:
    std::string buffer_;
    host::Callbacks callbacks_;
    std::int32_t level_;
    bool owned_ = true;  // false once moved from
  };

  explicit HostLogWriter(host::Callbacks callbacks) : callbacks_(callbacks) {}

  // A line at info level (3), for output that comes without an event.
  Line make_writer() const { return Line(callbacks_, 3); }
  // A line at the host level of an event of `level`.
  Line make_writer_for(base::log::Level level) const { return Line(callbacks_, host_level(level)); }

 private:
  host::Callbacks callbacks_;
};

// The log sink that passes only reason events and writes each as one host line.
base::log::Sink host_log_sink(host::Callbacks callbacks);

// Installs host_log_sink as the process-wide sink, once per process. Gives false, changing
// nothing, when the log callback is NULL or a forwarder was installed before.
bool install_host_log(const host::Callbacks& callbacks);

}  // namespace qv::vpn_core

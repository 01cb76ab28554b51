/*
 * Turns the progress record into the event's JSON and computes transfer rates. to_json writes the
 * keys by hand in a fixed order and lets the append helpers add each value to one growing string.
 */
#include "qv/speed_test/progress.hpp"

#include <fmt/format.h>

#include <cmath>

namespace qv::speed_test {
namespace {

// Bytes from 0x80 up are copied as they are, so the result is valid JSON only if the text is valid
// UTF-8.
void append_text(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Without the cast, a platform with signed char would see those bytes as negative and
        // escape them as control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void append_number(std::string& out, double value) {
  // JSON has no NaN or infinity, so both become null.
  out += std::isfinite(value) ? fmt::format("{}", value) : "null";
}

void append_optional(std::string& out, const std::optional<double>& value) {
  if (value) {
    append_number(out, *value);
  } else {
    out += "null";
  }
}

void append_optional(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    append_text(out, *value);
  } else {
    out += "null";
  }
}

}  // namespace

std::string to_json(const SpeedTestProgress& p) {
  std::string out = "{\"phase\":";
  append_text(out, p.phase);
  out += ",\"progress\":";
  append_number(out, p.progress);
  out += ",\"latencyMs\":";
  append_optional(out, p.latency_ms);
  out += ",\"jitterMs\":";
  append_optional(out, p.jitter_ms);
  out += ",\"downloadMbps\":";
  append_optional(out, p.download_mbps);
  out += ",\"uploadMbps\":";
  append_optional(out, p.upload_mbps);
  out += ",\"server\":";
  if (p.server) {
    out += "{\"code\":";
    append_text(out, p.server->code);
    out += ",\"name\":";
    append_text(out, p.server->name);
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"ip\":";
  append_optional(out, p.ip);
  out += ",\"ipPlace\":";
  append_optional(out, p.ip_place);
  out += ",\"error\":";
  append_optional(out, p.error);
  // The doubled brace at the end prints the one that closes the object.
  out += fmt::format(",\"dataBytes\":{}}}", p.data_bytes);
  return out;
}

double round2(double value) {
  return std::round(value * 100.0) / 100.0;
}

double rate_mbps(std::uint64_t bytes, std::chrono::nanoseconds elapsed) {
  // Also keeps the division below from a zero or negative time.
  if (elapsed.count() <= 0) return 0;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // For example, 13,107,200 bytes in one second are 100 before the factor and 106 after it.
  return round2(static_cast<double>(bytes) * 8.0 / RATE_DIVISOR / seconds * RATE_FACTOR);
}

}  // namespace qv::speed_test

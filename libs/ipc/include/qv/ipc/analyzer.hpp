#pragma once

// The state of the threat analyzer. Floating-point values that are not finite are written
// as null, which the readers refuse for the required keys.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qv/ipc/json_form.hpp"

namespace qv::ipc {

struct AnalyzerStats {
  std::uint64_t packets_processed = 0;
  std::uint64_t flows_processed = 0;
  std::uint64_t flows_classified = 0;
  std::uint64_t flows_filtered = 0;
  std::uint64_t attacks_detected = 0;
  std::uint64_t normal_traffic = 0;
  double uptime_seconds = 0;
  // The protocol's only signed integer.
  std::optional<std::int64_t> last_update;
  std::optional<double> avg_analysis_ms;

  bool operator==(const AnalyzerStats&) const = default;
};

// One threat that the analyzer found.
struct Threat {
  std::string timestamp;
  std::string attack_type;
  double confidence = 0;
  std::string source_ip;
  std::string flow_key;
  std::uint64_t packet_count = 0;
  std::uint64_t byte_count = 0;
  double duration = 0;
  std::optional<std::string> app;
  std::optional<std::string> message;

  bool operator==(const Threat&) const = default;
};

struct AnalyzerStatus {
  bool enabled = false;
  bool active = false;
  AnalyzerStats stats;
  std::vector<Threat> threats;
  // Why the analyzer failed; absent when it did not.
  std::optional<std::string> error;

  bool operator==(const AnalyzerStatus&) const = default;
};

}  // namespace qv::ipc

QV_IPC_DECLARE_JSON_FORM(qv::ipc::AnalyzerStats);
QV_IPC_DECLARE_JSON_FORM(qv::ipc::Threat);
QV_IPC_DECLARE_JSON_FORM(qv::ipc::AnalyzerStatus);

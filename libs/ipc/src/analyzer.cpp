/*
 * Describes the analyzer's records for the shared JSON code: each schema gives a record's name and
 * passes its keys, fields and presence rules to a visitor. AnalyzerStatus nests the other records
 * through its fields. The macros at the end then define the JSON forms from these schemas.
 */
#include "qv/ipc/analyzer.hpp"

#include "record_io.hpp"

namespace qv::ipc::detail {

template <>
struct Schema<AnalyzerStats> {
  static constexpr std::string_view name = "struct AnalyzerStats";
  // Self is deduced as const or non-const, so one key list can serve both a visitor that fills the
  // fields and one that only reads them.
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("packets_processed", r.packets_processed, kRequired);
    visit("flows_processed", r.flows_processed, kRequired);
    visit("flows_classified", r.flows_classified, kRequired);
    visit("flows_filtered", r.flows_filtered, kRequired);
    visit("attacks_detected", r.attacks_detected, kRequired);
    visit("normal_traffic", r.normal_traffic, kRequired);
    visit("uptime_seconds", r.uptime_seconds, kRequired);
    // The last two keys are marked kOptional, unlike the counters above.
    visit("last_update", r.last_update, kOptional);
    visit("avg_analysis_ms", r.avg_analysis_ms, kOptional);
  }
};

template <>
struct Schema<Threat> {
  static constexpr std::string_view name = "struct Threat";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("timestamp", r.timestamp, kRequired);
    visit("attack_type", r.attack_type, kRequired);
    visit("confidence", r.confidence, kRequired);
    visit("source_ip", r.source_ip, kRequired);
    visit("flow_key", r.flow_key, kRequired);
    visit("packet_count", r.packet_count, kRequired);
    visit("byte_count", r.byte_count, kRequired);
    visit("duration", r.duration, kRequired);
    visit("app", r.app, kOptional);
    visit("message", r.message, kOptional);
  }
};

template <>
struct Schema<AnalyzerStatus> {
  static constexpr std::string_view name = "struct AnalyzerStatus";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("enabled", r.enabled, kRequired);
    visit("active", r.active, kRequired);
    visit("stats", r.stats, kRequired);
    visit("threats", r.threats, kRequired);
    visit("error", r.error, kOptional);
  }
};

}  // namespace qv::ipc::detail

// These stand outside the namespace and take fully qualified names; the schemas must be
// specialized before anything here uses them.
QV_IPC_DEFINE_JSON_FORM(qv::ipc::AnalyzerStats)
QV_IPC_DEFINE_JSON_FORM(qv::ipc::Threat)
QV_IPC_DEFINE_JSON_FORM(qv::ipc::AnalyzerStatus)

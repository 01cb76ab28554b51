/*
 * Turns responses, and the update status nested in one of them, into JSON and back. Both are
 * tagged enums: "type" selects the alternative, then the key table of that alternative reads or
 * writes the rest of the same object. Payload types such as the state or the settings are handed
 * to their own codecs through the visited field, so their keys are not repeated here. A failure in
 * a nested value fails the whole read.
 */
#include "qv/ipc/response.hpp"

#include "record_io.hpp"

namespace qv::ipc::detail {

template <>
struct Schema<UpdateStatus> {
  static constexpr std::string_view name = "internally tagged enum UpdateStatus";
};
// Carries no version, so it is written as {"type":"unknown"}; the static_assert in
// read_alternative requires the struct to be empty.
template <>
struct Schema<update_status::Unknown> {
  static constexpr std::string_view tag = "unknown";
};
template <>
struct Schema<update_status::UpToDate> {
  static constexpr std::string_view tag = "up_to_date";
  static constexpr std::string_view name = "struct variant UpdateStatus::UpToDate";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("version", r.version, kRequired);
  }
};
template <>
struct Schema<update_status::Ready> {
  static constexpr std::string_view tag = "ready";
  static constexpr std::string_view name = "struct variant UpdateStatus::Ready";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("version", r.version, kRequired);
  }
};
template <>
struct Schema<update_status::Installing> {
  static constexpr std::string_view tag = "installing";
  static constexpr std::string_view name = "struct variant UpdateStatus::Installing";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("version", r.version, kRequired);
  }
};
// The one status with a message in place of a version; a "failed" object without "message" is
// rejected.
template <>
struct Schema<update_status::Failed> {
  static constexpr std::string_view tag = "failed";
  static constexpr std::string_view name = "struct variant UpdateStatus::Failed";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("message", r.message, kRequired);
  }
};

template <>
struct Schema<Response> {
  static constexpr std::string_view name = "internally tagged enum Response";
};
// The tag equals that of request::Hello without conflict, because tags are collected per enum:
// Request and Response are matched against separate lists.
template <>
struct Schema<response::Hello> {
  static constexpr std::string_view tag = "hello";
  static constexpr std::string_view name = "struct variant Response::Hello";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("protocol", r.protocol, kRequired);
    visit("service_version", r.service_version, kRequired);
  }
};
template <>
struct Schema<response::State> {
  static constexpr std::string_view tag = "state";
  static constexpr std::string_view name = "struct variant Response::State";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("state", r.state, kRequired);
  }
};
// The settings stay in an object of their own: {"type":"settings","settings":{...}}. The outer key
// is required, while the keys inside are defaulted, so an empty inner object still reads as
// default settings.
template <>
struct Schema<response::Settings> {
  static constexpr std::string_view tag = "settings";
  static constexpr std::string_view name = "struct variant Response::Settings";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("settings", r.settings, kRequired);
  }
};
template <>
struct Schema<response::TransportOptions> {
  static constexpr std::string_view tag = "transport_options";
  static constexpr std::string_view name = "struct variant Response::TransportOptions";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("options", r.options, kRequired);
  }
};
template <>
struct Schema<response::Error> {
  static constexpr std::string_view tag = "error";
  static constexpr std::string_view name = "struct variant Response::Error";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("message", r.message, kRequired);
    // May be missing or null on reading, and both give an absent problem; writing puts null there.
    // In notice::GaveUp the key of this name is kNullable, so there it may be null but not
    // missing.
    visit("problem", r.problem, kOptional);
  }
};
// Wraps one tagged enum in another: {"type":"update","update":{"type":"ready","version":...}}. The
// extra level is needed because both objects have a "type" of their own.
template <>
struct Schema<response::Update> {
  static constexpr std::string_view tag = "update";
  static constexpr std::string_view name = "struct variant Response::Update";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("update", r.update, kRequired);
  }
};
template <>
struct Schema<response::Analyzer> {
  static constexpr std::string_view tag = "analyzer";
  static constexpr std::string_view name = "struct variant Response::Analyzer";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("analyzer", r.analyzer, kRequired);
  }
};
template <>
struct Schema<response::Statistics> {
  static constexpr std::string_view tag = "statistics";
  static constexpr std::string_view name = "struct variant Response::Statistics";
  template <class Self, class Visit>
  static void keys(Self& r, Visit&& visit) {
    visit("statistics", r.statistics, kRequired);
  }
};

}  // namespace qv::ipc::detail

// UpdateStatus gets its own codec since the "update" field of a response is read and written as a
// separate value.
QV_IPC_DEFINE_JSON_FORM(qv::ipc::UpdateStatus)
QV_IPC_DEFINE_JSON_FORM(qv::ipc::Response)

#pragma once

// The answer to one request.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qv/ipc/analyzer.hpp"
#include "qv/ipc/connection_state.hpp"
#include "qv/ipc/json_form.hpp"
#include "qv/ipc/problem.hpp"
#include "qv/ipc/settings.hpp"
#include "qv/ipc/statistics.hpp"

namespace qv::ipc {

namespace update_status {

struct Unknown {
  bool operator==(const Unknown&) const = default;
};
// `version` is in use.
struct UpToDate {
  std::string version;
  bool operator==(const UpToDate&) const = default;
};
// `version` is ready to install.
struct Ready {
  std::string version;
  bool operator==(const Ready&) const = default;
};
// `version` is being installed.
struct Installing {
  std::string version;
  bool operator==(const Installing&) const = default;
};
// `message` says why the update failed.
struct Failed {
  std::string message;
  bool operator==(const Failed&) const = default;
};

}  // namespace update_status

using UpdateStatus =
    std::variant<update_status::Unknown, update_status::UpToDate, update_status::Ready,
                 update_status::Installing, update_status::Failed>;

namespace response {

// The core's protocol number and version text.
struct Hello {
  std::uint32_t protocol = 0;
  std::string service_version;
  bool operator==(const Hello&) const = default;
};
struct State {
  TunnelState state;
  bool operator==(const State&) const = default;
};
struct Settings {
  ipc::Settings settings;
  bool operator==(const Settings&) const = default;
};
struct TransportOptions {
  std::vector<TransportOption> options;
  bool operator==(const TransportOptions&) const = default;
};
// `message` is an English text that the app may show; `problem` is written as null when
// the failure has no code.
struct Error {
  std::string message;
  std::optional<Problem> problem;
  bool operator==(const Error&) const = default;
};
struct Update {
  UpdateStatus update;
  bool operator==(const Update&) const = default;
};
struct Analyzer {
  AnalyzerStatus analyzer;
  bool operator==(const Analyzer&) const = default;
};
struct Statistics {
  ipc::Statistics statistics;
  bool operator==(const Statistics&) const = default;
};

}  // namespace response

using Response =
    std::variant<response::Hello, response::State, response::Settings, response::TransportOptions,
                 response::Error, response::Update, response::Analyzer, response::Statistics>;

}  // namespace qv::ipc

QV_IPC_DECLARE_JSON_FORM(qv::ipc::UpdateStatus);
QV_IPC_DECLARE_JSON_FORM(qv::ipc::Response);

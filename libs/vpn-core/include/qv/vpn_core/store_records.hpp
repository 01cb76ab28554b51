#pragma once

// The records of the core's stored files and their JSON forms. Reading is strict (one JSON
// value, a key given twice fails, unknown keys are skipped); writing gives every key in
// the order below.

#include <optional>
#include <string>

#include "qv/ipc/settings.hpp"
#include "qv/json/codec.hpp"

namespace qv::vpn_core {

// "state.json": whether the user wants the VPN connected, and the location of the last
// connect or connection. Missing keys read as not wanted and no location.
struct State {
  bool wanted = false;
  std::optional<std::string> location;

  bool operator==(const State&) const = default;
};

// "settings.json": the eight keys of `ipc::Settings` at the top level, beside
// "transport_mode_supported", which comes first. A file without that key predates the
// choice of transport and its mode is not trusted.
struct StoredSettings {
  bool transport_mode_supported = false;
  ipc::Settings settings;

  bool operator==(const StoredSettings&) const = default;
};

}  // namespace qv::vpn_core

template <>
struct qv::json::Codec<qv::vpn_core::State> {
  static Result<qv::vpn_core::State> read(const Value& value);
  static Json write(const qv::vpn_core::State& state);
};

template <>
struct qv::json::Codec<qv::vpn_core::StoredSettings> {
  static Result<qv::vpn_core::StoredSettings> read(const Value& value);
  static Json write(const qv::vpn_core::StoredSettings& stored);
};

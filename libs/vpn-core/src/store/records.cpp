/*
 * Maps the stored state and settings to and from JSON objects. Both readers open the value as a
 * named record, bind its fields into a default-built struct and return that struct only if
 * `finish` succeeds, so a caller does not get a half-read record.
 */
#include "qv/vpn_core/store_records.hpp"

#include <utility>

namespace qv::json {

Result<vpn_core::State> Codec<vpn_core::State>::read(const Value& value) {
  auto reader = RecordReader::open(value, "struct State");
  if (!reader) return unexpected(std::move(reader.error()));
  vpn_core::State state;
  reader->defaulted("wanted", state.wanted).optional("location", state.location);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return state;
}

Json Codec<vpn_core::State>::write(const vpn_core::State& state) {
  Json out = Json::object();
  out["wanted"] = state.wanted;
  // The key is written even when there is no location.
  out["location"] = write_optional(state.location);
  return out;
}

Result<vpn_core::StoredSettings> Codec<vpn_core::StoredSettings>::read(const Value& value) {
  auto reader = RecordReader::open(value, "struct StoredSettings");
  if (!reader) return unexpected(std::move(reader.error()));
  vpn_core::StoredSettings stored;
  reader->defaulted("transport_mode_supported", stored.transport_mode_supported);
  // The settings' keys share this object with `transport_mode_supported` instead of sitting in a
  // nested one, and `write` lays them out the same way.
  ipc::bind_settings_keys(*reader, stored.settings);
  if (auto done = reader->finish(); !done) return unexpected(std::move(done.error()));
  return stored;
}

Json Codec<vpn_core::StoredSettings>::write(const vpn_core::StoredSettings& stored) {
  Json out = Json::object();
  out["transport_mode_supported"] = stored.transport_mode_supported;
  ipc::write_settings_keys(stored.settings, out);
  return out;
}

}  // namespace qv::json

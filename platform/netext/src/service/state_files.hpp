#pragma once

// The service's own files in its state folder that outlive a process.

#include <filesystem>

namespace qv::netext {

// Exists while a session runs (RunningMarker).
inline std::filesystem::path running_marker_file(const std::filesystem::path& state_dir) {
  return state_dir / "tunnel-running";
}

// The tunnel network's state record, unless the options name another.
inline std::filesystem::path network_state_file(const std::filesystem::path& state_dir) {
  return state_dir / "network-state.json";
}

// The split proxy's interception record.
inline std::filesystem::path interception_state_file(const std::filesystem::path& state_dir) {
  return state_dir / "split-interception.json";
}

}  // namespace qv::netext

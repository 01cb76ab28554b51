#pragma once

// A root-only file in the state folder that exists while a session runs. A process that dies
// leaves it behind, and so does the service's stop with the kill switch on; the next start
// resumes the tunnel as a system start.
//
// Not thread-safe; the service uses it from its own thread.

#include <filesystem>

namespace qv::netext {

class RunningMarker {
 public:
  // An empty path: nothing is marked, and nothing is found.
  explicit RunningMarker(std::filesystem::path path) : path_(std::move(path)) {}

  bool present() const;
  void set();  // failures are logged: the tunnel runs on without resume
  void clear();

 private:
  std::filesystem::path path_;
};

}  // namespace qv::netext

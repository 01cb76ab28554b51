#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qv/base/log.hpp"

namespace qv::base::log {

struct Record {
  Level level;
  std::string target;
  std::string message;

  friend bool operator==(const Record&, const Record&) = default;
};

// A test sink: records every event while it lives and then puts the previous sink back. One at a
// time; not for use beside another component that sets the sink.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  bool contains(Level level, std::string_view target, std::string_view message) const;
  void clear();

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::vector<Record> records;
  };
  std::shared_ptr<Shared> shared_;
  Sink previous_;
};

}  // namespace qv::base::log

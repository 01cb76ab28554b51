#pragma once

// Named notifications across processes and users. A notification carries no data: posting a
// name atomically replaces the file of that name in a shared notify folder, and observers watch
// the folder with inotify. Every party must be able to write the folder (the product's group
// folder is root:quorvel, setgid, 2770).

#include <asio/any_io_executor.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qv/base/result.hpp"

namespace qv::notify {

// Whether `name` can be posted: one file name, not starting with "." (temporary files do).
bool valid_name(std::string_view name);

// Makes the notify folder when it is missing: 2770, its group inherited from a setgid parent.
// A folder that exists is left as it is. Never follows a symbolic link at `folder`.
Result<void, std::string> prepare_folder(const std::filesystem::path& folder);

// Posts `name`: writes a temporary file in `folder` (mode 0660, created exclusively, never
// through a symbolic link) and renames it over `folder`/`name`. Makes the folder when missing.
// The error text is for the log; observers see nothing of a failed post. Thread-safe.
Result<void, std::string> post(const std::filesystem::path& folder, std::string_view name);

// Runs a handler on an executor each time `name` is posted in a folder. Posts of one name that
// the observer has not read yet count once; an overflow of the kernel's event queue counts as a
// post of every name. Dropping the observer cancels it; the executor's context must outlive the
// observer.
class Observer {
 public:
  using Handler = std::function<void()>;

  virtual ~Observer() = default;

  // Stops the observer: no handler starts once it has returned (one starting on the executor
  // at that very moment may still run). Later calls do nothing. Call it from one thread at a
  // time; any thread will do.
  virtual void cancel() = 0;

  // Starts observing; makes the folder when missing. Fails for an invalid name, or when the
  // folder cannot be watched.
  static Result<std::unique_ptr<Observer>, std::string> watch(const std::filesystem::path& folder,
                                                              std::string name,
                                                              asio::any_io_executor executor,
                                                              Handler handler);
};

}  // namespace qv::notify

#pragma once

// The failure policy: an unrecoverable internal error on any thread or task writes one report
// ("thread '<name>' failed at <where>:\n<message>") to standard error and aborts the whole
// process at once. No thread or task survives another's fatal error and nothing is unwound.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <exception>
#include <source_location>
#include <string_view>

namespace qv::desktop_shell {

// Installs the process-wide terminate handler (an uncaught exception on any thread).
void install_failure_policy();

// Writes the report and aborts.
[[noreturn]] void fail(std::string_view message,
                       std::source_location where = std::source_location::current());

// The report for an exception that ended a task started at `where`; aborts.
[[noreturn]] void fail_with(std::exception_ptr error, std::source_location where);

// The completion of every task the app starts: a task that ends with an exception ends the
// process with the report, naming where the task was started.
struct TaskCompletion {
  std::source_location started;
  void operator()(std::exception_ptr error) const {
    if (error) fail_with(error, started);
  }
};

// Starts `task` on `executor` under the failure policy.
template <class Executor>
void spawn_task(const Executor& executor, asio::awaitable<void> task,
                std::source_location where = std::source_location::current()) {
  asio::co_spawn(executor, std::move(task), TaskCompletion{where});
}

}  // namespace qv::desktop_shell

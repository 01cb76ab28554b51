/*
 * Ends the process on failures that nobody handles, after a report on stderr. The terminate
 * handler, fail and fail_with differ in the place and message they supply; all three end in
 * report_and_abort.
 */
#include "qv/desktop_shell/failure_policy.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qv::desktop_shell {
namespace {

std::string thread_name() {
  // Linux limits thread names to 15 characters and a NUL, so 32 bytes are enough.
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
    return "<unnamed>";
  }
  return name;
}

std::string exception_text(std::exception_ptr error) {
  // std::terminate is also called without an exception, for example when a joinable std::thread is
  // destroyed.
  if (!error) return "terminate called without an active exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

[[noreturn]] void report_and_abort(std::string_view where, std::string_view message) {
  const auto report = fmt::format("thread '{}' failed at {}:\n{}\n", thread_name(), where, message);
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

std::string location_text(const std::source_location& where) {
  return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

}  // namespace

void install_failure_policy() {
  std::set_terminate(
      [] { report_and_abort("an uncaught exception", exception_text(std::current_exception())); });
}

void fail(std::string_view message, std::source_location where) {
  report_and_abort(location_text(where), message);
}

// Names where the task was started, since an exception_ptr does not tell where the exception was
// thrown.
void fail_with(std::exception_ptr error, std::source_location where) {
  report_and_abort(fmt::format("a task started at {}", location_text(where)),
                   exception_text(error));
}

}  // namespace qv::desktop_shell

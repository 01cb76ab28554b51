/*
 * Finds what the 1.x kill-switch helper left on the system and removes it with one privileged
 * shell script. The work list is filtered from the shared leftover catalogue, and is_present
 * checks its entries without extra rights. Only when something is found does pkexec run the
 * script, which covers the whole list and not just the entries found. The same check then runs
 * again, and its result decides between a warning and a success message in the log.
 */
#include "qv/legacy_helper/legacy_helper.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>

#include "qv/base/log.hpp"
#include "qv/base/text.hpp"

namespace qv::legacy_helper {
namespace {

namespace fs = std::filesystem;
using namespace from_1x::leftover;
constexpr std::string_view kLog = "qv_desktop";

struct Run {
  // Set when the program could not be started.
  std::optional<std::string> start_error;
  // Stays -1 when the program did not start or was ended by a signal, so 0 means a normal,
  // successful exit.
  int status = -1;
  std::string out;
  std::string err;
};

// UTF-8 of a program's output; ill-formed bytes become U+FFFD.
std::string decoded(const gchar* bytes) {
  if (bytes == nullptr) return {};
  // The length -1 means the text ends at its first zero byte. The result is a new GLib string, so
  // it is copied and freed here.
  gchar* valid = g_utf8_make_valid(bytes, -1);
  std::string text(valid);
  g_free(valid);
  return text;
}

Run run(const std::vector<std::string>& arguments) {
  std::vector<gchar*> argv;
  // These pointers borrow from arguments, which must outlive the call. The cast only satisfies
  // GLib's signature.
  for (const auto& argument : arguments) argv.push_back(const_cast<gchar*>(argument.c_str()));
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint wait_status = 0;
  GError* error = nullptr;
  Run result;
  // Blocks until the program exits. The default flags do no PATH search, so the first argument has
  // to be a path to the program.
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                    &wait_status, &error)) {
    result.start_error = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return result;
  }
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  result.out = decoded(out);
  result.err = decoded(err);
  g_free(out);
  g_free(err);
  return result;
}

// The leading slash has to go, because joining an absolute path would discard the root: with root
// /tmp/r, /private/etc/x must become /tmp/r/private/etc/x.
fs::path under(const Places& places, const std::string& path) {
  return places.root / fs::path(path).relative_path();
}

bool file_installed(const fs::path& path) {
  struct stat file {};
  // lstat looks at the link itself, so a link whose target is gone still counts as present.
  if (::lstat(path.c_str(), &file) != 0) return false;
  struct stat folder {};
  const bool shared_folder =
      ::stat(path.parent_path().c_str(), &folder) == 0 && (folder.st_mode & S_IWOTH) != 0;
  // Anyone may create a file in such a folder; only root's own counts.
  return !shared_folder || (S_ISREG(file.st_mode) && file.st_uid == 0);
}

int kind_rank(const Leftover& entry) {
  if (std::holds_alternative<LaunchdService>(entry)) return 0;
  if (std::holds_alternative<PfAnchor>(entry)) return 1;
  if (std::holds_alternative<File>(entry)) return 2;
  return 3;
}

// The separators matter. After bootout and pfctl the echo runs regardless, since a job may not be
// loaded; after rm and rmdir it runs only on success. rmdir leaves a folder that still has
// content. The last branch expects a Directory, and std::get throws for kinds outside the work
// list.
std::string command(const Leftover& entry) {
  if (const auto* job = std::get_if<LaunchdService>(&entry)) {
    return fmt::format("/bin/launchctl bootout {} 2>/dev/null; echo unloaded {}",
                       shell_quote("system/" + job->label), job->label);
  }
  if (const auto* anchor = std::get_if<PfAnchor>(&entry)) {
    return fmt::format("/sbin/pfctl -a {} -F all 2>/dev/null; echo flushed {}",
                       shell_quote(anchor->anchor), anchor->anchor);
  }
  if (const auto* file = std::get_if<File>(&entry)) {
    return fmt::format("/bin/rm -f {} && echo removed {}", shell_quote(file->path), file->path);
  }
  const auto& folder = std::get<Directory>(entry);
  return fmt::format("/bin/rmdir {} 2>/dev/null && echo removed {}", shell_quote(folder.path),
                     folder.path);
}

std::vector<std::string> installed(const std::vector<Leftover>& entries, const Places& places) {
  std::vector<std::string> descriptions;
  for (const auto& entry : entries) {
    if (auto description = is_present(entry, places))
      descriptions.push_back(std::move(*description));
  }
  return descriptions;
}

std::string outcome(const Run& ran) {
  if (ran.start_error) return fmt::format("not run: pkexec: {}", *ran.start_error);
  if (ran.status != 0) {
    return fmt::format("not run: {}", base::trim_white_space(ran.err));
  }
  auto text = ran.out;
  std::ranges::replace(text, '\r', '\n');
  return text;
}

}  // namespace

// The empty dictionary yields only the fixed catalogue, so no user settings are needed. Ten
// entries pass: one job, two anchors, five files and two folders.
std::vector<Leftover> work_list() {
  std::vector<Leftover> list;
  for (auto& entry : from_1x::legacy_leftovers({})) {
    const auto* file = std::get_if<File>(&entry);
    const auto* folder = std::get_if<Directory>(&entry);
    if (std::holds_alternative<LaunchdService>(entry) || std::holds_alternative<PfAnchor>(entry) ||
        (file != nullptr && file->privileged) || (folder != nullptr && folder->privileged)) {
      list.push_back(std::move(entry));
    }
  }
  return list;
}

std::optional<std::string> is_present(const Leftover& entry, const Places& places) {
  if (const auto* file = std::get_if<File>(&entry)) {
    if (file_installed(under(places, file->path))) return file->path;
    return std::nullopt;
  }
  if (const auto* job = std::get_if<LaunchdService>(&entry)) {
    const auto target = "system/" + job->label;
    const auto printed = run({places.launchctl, "print", target});
    // launchctl print succeeds only for a job that launchd knows. If launchctl can't be started,
    // the job counts as absent.
    if (!printed.start_error && printed.status == 0) return target;
  }
  return std::nullopt;
}

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      // A single quote can't be escaped inside single quotes, so the word is closed, an escaped
      // quote added and the word reopened: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string removal_script(const std::vector<Leftover>& entries) {
  std::vector<std::string> lines;
  // One pass per rank keeps catalogue order within a kind. The job is unloaded before its files
  // go, and the files go before rmdir needs empty folders; HelperStaging likewise comes before its
  // parent.
  for (int rank = 0; rank < 4; ++rank) {
    for (const auto& entry : entries) {
      if (kind_rank(entry) == rank) lines.push_back(command(entry));
    }
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

void remove_1x_helper(const Places& places) {
  const auto entries = work_list();
  const auto found = installed(entries, places);
  // Returning here spares the user the administrator prompt when nothing is left.
  if (found.empty()) return;
  base::log::info(kLog, "1.x's kill switch helper is installed: removing it ({})",
                  fmt::join(found, ", "));
  // Places redirects the checks and the pkexec program, but the script names the real system
  // paths, so a run with another root needs another pkexec too.
  const auto ran = run({places.pkexec, "/bin/sh", "-c", removal_script(entries)});
  const auto text = outcome(ran);
  // Success is judged by looking again, not by the exit status. Folders and anchors never count as
  // present, so one that remains does not cause the warning.
  const auto left = installed(entries, places);
  if (!left.empty()) {
    base::log::warn(kLog, "1.x's kill switch helper: still there: {} ({})", fmt::join(left, ", "),
                    base::trim_white_space(text));
  } else {
    base::log::info(kLog, "1.x's kill switch helper removed: {}", fmt::join(found, ", "));
  }
}

}  // namespace qv::legacy_helper

#pragma once

// Checks of the code behind a flow, in place of code signatures: the process is found by its
// token, its executable is checked for who may change it, and a requirement names the
// executable's path and content.
//
// The requirement language: clauses joined by "and", each `path "<text>"` (the executable's
// path) or `sha256 "<64 hex digits>"` (its content). Quotes hold any character but a quote
// or a backslash. Anything else does not compile.
//
// Thread-safe.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/netext/app_proxy.hpp"

namespace qv::netext {

struct CodeRequirement {
  struct Clause {
    enum class Kind { Path, Sha256 };
    Kind kind = Kind::Path;
    std::string value;  // a path, or the digest in lower-case hex
    friend bool operator==(const Clause&, const Clause&) = default;
  };
  std::vector<Clause> clauses;  // at least one; all must hold
  friend bool operator==(const CodeRequirement&, const CodeRequirement&) = default;
};

// The error says where the text stops making sense.
Result<CodeRequirement, std::string> compile_requirement(std::string_view text);

// The running code of one process.
struct GuestCode {
  AuditToken token;
  std::string executable;  // its path
};

class CodeVerifier {
 public:
  virtual ~CodeVerifier() = default;

  // The process of the token, while that process still runs with that start time.
  virtual std::optional<GuestCode> guest(const AuditToken& token) = 0;
  // Without a requirement: the executable is a regular file owned by root, not writable by
  // group or others, in folders owned by root, and not deleted. With one: that, and every
  // clause holds.
  virtual bool checkValidity(const GuestCode& code, const CodeRequirement* requirement) = 0;
  // The Debian package that ships the executable; none otherwise.
  virtual std::optional<std::string> teamIdentifier(const GuestCode& code) = 0;
};

// Whether `requirement` holds for an executable with this path and content digest (hex).
bool requirement_holds(const CodeRequirement& requirement, std::string_view path,
                       std::string_view sha256_hex);

// The requirement that names the executable at `path` as it is now, in the form
// `path "<path>" and sha256 "<hex>"`, when it passes the check without a requirement (an
// absolute path to a regular executable file owned by root, not writable by group or others,
// in folders owned by root); otherwise why not. The app's split-tunnel choice writes these and
// the proxy checks them.
Result<std::string, std::string> executable_requirement(const std::filesystem::path& path);

// The machine's verifier: /proc, the file system and dpkg's file lists ("/var/lib/dpkg/info"
// unless given).
std::shared_ptr<CodeVerifier> system_code_verifier(std::string dpkg_info = "/var/lib/dpkg/info");

}  // namespace qv::netext

#pragma once

// A code verifier for tests of the transparent proxy's callers.

#include <memory>
#include <optional>
#include <string>

#include "qv/netext/code_verifier.hpp"

namespace qv::netext::testing {

// A verifier that knows only the processes it is told of.
class FakeCodeVerifier final : public CodeVerifier {
 public:
  struct Process {
    AuditToken token;
    std::string executable;
    std::string sha256;  // hex
    bool valid = true;   // passes the check without a requirement
    std::optional<std::string> team;
  };

  void add(Process process);
  void remove(const AuditToken& token);
  // Guest lookups so far.
  int lookups() const;

  std::optional<GuestCode> guest(const AuditToken& token) override;
  bool checkValidity(const GuestCode& code, const CodeRequirement* requirement) override;
  std::optional<std::string> teamIdentifier(const GuestCode& code) override;

 private:
  std::optional<Process> find(const AuditToken& token) const;

  struct State;
  std::shared_ptr<State> state_ = make_state();
  static std::shared_ptr<State> make_state();
};

}  // namespace qv::netext::testing

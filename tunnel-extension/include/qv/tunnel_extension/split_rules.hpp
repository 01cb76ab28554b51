#pragma once

// The split rules: the apps, domains and address ranges that bypass the tunnel, read from
// the split rules JSON the desktop app writes, and the three questions the split proxy asks
// of a new flow. An app is verified through the flow's token and the verdict cached.
//
// Threads: a SplitRules value is read without a lock by whoever holds a copy; copies share
// the verdict cache, whose lock is held only for a lookup or a store, never while verifying.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/netext/code_verifier.hpp"
#include "qv/tunnel_extension/tunnel_settings.hpp"

namespace qv::tunnel_extension {

class SplitRules {
 public:
  struct App {
    std::optional<netext::CodeRequirement> requirement;
    std::optional<std::string> team;
  };

  // Verdicts per token and identifier; emptied when it holds more than 512 at a store.
  class Checked {
   public:
    static constexpr std::size_t kLimit = 512;
    std::optional<bool> lookup(const std::vector<std::uint8_t>& key) const;
    void set(std::vector<std::uint8_t> key, bool verdict);
    std::size_t size() const;

   private:
    mutable std::mutex lock;
    std::map<std::vector<std::uint8_t>, bool> results;
  };

  // Empty rules for no text, for a text that is not valid rules JSON (not JSON, a wrong type
  // anywhere, an entry without "id") and for one that `read` refuses. Entries with an empty
  // "id" or a requirement that does not compile are left out, and so are ranges that do not
  // parse.
  static SplitRules fromJson(std::optional<std::string_view> text);
  // The same rules, or the core's refusal when the text lists more ranges than the core takes
  // (counted before any is left out).
  static Result<SplitRules, std::string> read(std::optional<std::string_view> text);

  // The flow's source app is one of `apps`, verified with `verifier`.
  bool matches(const netext::FlowMetaData& metaData, netext::CodeVerifier& verifier) const;
  // The host is a domain of the rules or below one.
  bool matchesDomain(std::string_view host) const;
  // The address falls into one of the ranges.
  bool matchesAddress(std::string_view address) const;

  bool empty() const { return apps.empty() && domains.empty() && ranges.empty(); }

  std::map<std::string, App> apps;
  std::vector<std::string> domains;  // lower case, no leading "www."
  std::vector<Cidr> ranges;
  std::shared_ptr<Checked> checked = std::make_shared<Checked>();

 private:
  enum class Check { Requirement, Team, Signature };
  bool verify(const netext::AuditToken& token, const App& app, Check check,
              netext::CodeVerifier& verifier) const;
};

}  // namespace qv::tunnel_extension

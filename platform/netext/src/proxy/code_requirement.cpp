/*
 * Parses a code requirement, such as path "/usr/bin/app" and sha256 "...", into clauses and tests
 * a program's path and digest against them. compile_requirement moves one Reader across the text,
 * taking a clause and the word "and" by turns, and stops at the first error with its byte offset.
 * requirement_holds then needs every clause to match. AuditToken::bytes stands apart from the
 * parser and serialises a process identity.
 */
#include <fmt/core.h>

#include <cctype>

#include "qv/netext/code_verifier.hpp"

namespace qv::netext {
namespace {

using Clause = CodeRequirement::Clause;

// A cursor over the caller's text. It holds a view and word() returns views into it, so the text
// has to outlive both. Each read skips space first and leaves at_ right after what it took.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n')) {
      ++at_;
    }
  }
  bool done() {
    skip_space();
    return at_ == text_.size();
  }
  // Lower-case letters, then letters and digits, so "sha256" is one word. An empty result means
  // that no word starts here; only space has been skipped.
  std::string_view word() {
    skip_space();
    const std::size_t start = at_;
    while (at_ < text_.size() && std::islower(static_cast<unsigned char>(text_[at_]))) ++at_;
    while (at_ < text_.size() && std::isalnum(static_cast<unsigned char>(text_[at_]))) ++at_;
    return text_.substr(start, at_ - start);
  }
  std::optional<std::string> quoted() {
    skip_space();
    if (at_ >= text_.size() || text_[at_] != '"') return std::nullopt;
    // There are no escapes: a backslash before the closing quote makes the text unreadable instead
    // of being taken literally. On failure at_ stays at the opening quote, which is the offset
    // read_clause reports.
    const std::size_t end = text_.find_first_of("\"\\", at_ + 1);
    if (end == std::string_view::npos || text_[end] != '"') return std::nullopt;
    std::string value(text_.substr(at_ + 1, end - at_ - 1));
    at_ = end + 1;
    return value;
  }
  std::size_t position() const { return at_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

bool is_digest(std::string_view value) {
  if (value.size() != 64) return false;
  for (char c : value) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

Result<Clause, std::string> read_clause(Reader& reader) {
  // Taken before word() skips space, so a reported offset can point at the blank ahead of the
  // clause.
  const std::size_t at = reader.position();
  const std::string_view kind = reader.word();
  if (kind != "path" && kind != "sha256") {
    return qv::unexpected(fmt::format("expected path or sha256 at {}", at));
  }
  auto value = reader.quoted();
  if (!value) return qv::unexpected(fmt::format("expected a quoted text at {}", reader.position()));
  if (kind == "path") {
    if (value->empty() || value->front() != '/') {
      return qv::unexpected(fmt::format("the path at {} is not absolute", at));
    }
    return Clause{Clause::Kind::Path, std::move(*value)};
  }
  if (!is_digest(*value)) {
    return qv::unexpected(fmt::format("the digest at {} is not 64 hex digits", at));
  }
  // requirement_holds compares by plain equality, so the digest is stored in lower case and the
  // one passed there has to be lower case as well.
  for (char& c : *value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Clause{Clause::Kind::Sha256, std::move(*value)};
}

}  // namespace

Result<CodeRequirement, std::string> compile_requirement(std::string_view text) {
  Reader reader(text);
  CodeRequirement requirement;
  for (;;) {
    auto clause = read_clause(reader);
    if (!clause) return qv::unexpected(std::move(clause.error()));
    requirement.clauses.push_back(std::move(*clause));
    // The text may end only after a clause: an empty text and a trailing "and" both fail in
    // read_clause.
    if (reader.done()) return requirement;
    const std::size_t at = reader.position();
    if (reader.word() != "and") return qv::unexpected(fmt::format("expected and at {}", at));
  }
}

bool requirement_holds(const CodeRequirement& requirement, std::string_view path,
                       std::string_view sha256_hex) {
  for (const auto& clause : requirement.clauses) {
    const std::string_view want = clause.kind == Clause::Kind::Path ? path : sha256_hex;
    if (clause.value != want) return false;
  }
  // A requirement without clauses matches nothing; the loop alone would let everything through.
  return !requirement.clauses.empty();
}

// Twelve bytes, the pid in 4 and the start time in 8, least significant byte first whatever the
// machine's own order. A pid of 258 gives 02 01 00 00.
std::vector<std::uint8_t> AuditToken::bytes() const {
  std::vector<std::uint8_t> out;
  const auto put = [&out](std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  put(static_cast<std::uint32_t>(pid), 4);
  put(start_time, 8);
  return out;
}

}  // namespace qv::netext

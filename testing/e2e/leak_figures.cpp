#include "leak_figures.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace qv::e2e::figures {
namespace {

std::string test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return "unknown";
  return fmt::format("{}.{}", info->test_suite_name(), info->name());
}

// Every value of a line is one word, and a test's name one file name.
std::string token(std::string_view text) {
  std::string word(text);
  for (auto& c : word) {
    if (c == ' ' || c == '=' || c == '/') c = '_';
  }
  return word;
}

// Appends a line to the test's file; the first line of a test in this process starts it anew.
void write(const std::string& line) {
  static std::set<std::string> started;
  const auto name = test_name();
  const auto path = std::filesystem::path(QV_FIGURES_DIR) / (token(name) + ".txt");
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  const bool first = started.insert(name).second;
  std::ofstream out(path, first ? std::ios::trunc : std::ios::app);
  out << line << '\n';
  EXPECT_TRUE(out.good()) << "cannot write the figures to " << path;
}

}  // namespace

void row(std::string_view row, const RowOutcome& outcome, bool planted, bool awaiting) {
  write(
      fmt::format("row test={} row={} probes={} outside={} leaks={} controls={} held={} planted={} "
                  "awaiting={}",
                  token(test_name()), token(row), outcome.probes, outcome.packets_outside,
                  outcome.leaked_packets, outcome.control_packets, outcome.failures.empty() ? 1 : 0,
                  planted ? 1 : 0, awaiting ? 1 : 0));
}

void fault(std::string_view fault, bool survived, std::optional<double> recovery_seconds) {
  write(fmt::format("fault test={} fault={} survived={} recovery_s={}", token(test_name()),
                    token(fault), survived ? 1 : 0,
                    recovery_seconds ? fmt::format("{:.1f}", *recovery_seconds) : "-"));
}

}  // namespace qv::e2e::figures

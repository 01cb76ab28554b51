// The loopback listener's reading of request targets against the table a WHATWG URL parser
// (Node's URL) made for the same targets.

#include "qv/api/request_target.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace qv::api {
namespace {

TEST(RequestTarget, ReadsEveryTargetAsTheUrlStandardDoes) {
  std::ifstream file(QV_REQUEST_TARGETS);
  ASSERT_TRUE(file) << QV_REQUEST_TARGETS;
  const auto rows = nlohmann::json::parse(file);
  ASSERT_GT(rows.size(), 50u);
  for (const auto& row : rows) {
    const std::string target = row["target"];
    const auto read = read_request_target(target);
    if (row.contains("failure")) {
      EXPECT_FALSE(read) << "\"" << target << "\" reads as " << (read ? read->path : "");
      continue;
    }
    ASSERT_TRUE(read) << "\"" << target << "\": " << read.error();
    EXPECT_EQ(read->path, row["pathname"].get<std::string>()) << "\"" << target << "\"";
    const std::string search = row["search"];
    EXPECT_EQ(read->query.value_or(""), search.empty() ? "" : search.substr(1))
        << "\"" << target << "\"";
  }
}

}  // namespace
}  // namespace qv::api

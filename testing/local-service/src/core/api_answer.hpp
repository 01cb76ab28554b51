#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qv::local_service {

// An answer of the service's own logic: a status and a JSON body.
struct ApiAnswer {
  int status = 200;
  std::string body;
};

ApiAnswer json_answer(int status, const nlohmann::ordered_json& body);

// {"detail": text}, the error body the service's clients read.
ApiAnswer detail_answer(int status, const std::string& text);

// 422 with a validation detail as the service's framework writes it:
// {"detail": [{"loc": [...], "msg": ..., "type": ...}]}.
ApiAnswer validation_answer(const std::vector<std::string>& location, const std::string& message,
                            const std::string& type);

ApiAnswer missing_field_answer(const std::string& where, const std::string& field);

}  // namespace qv::local_service

/*
 * Turns statuses and messages into JSON answers: the error helpers shape an ordered body, whose
 * members keep the order they were added in, and hand it to json_answer, which writes it as
 * compact text.
 */
#include "api_answer.hpp"

namespace qv::local_service {

ApiAnswer json_answer(int status, const nlohmann::ordered_json& body) {
  // Texts that came from a request may hold bytes that are not UTF-8; they are replaced.
  return {status, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
}

ApiAnswer detail_answer(int status, const std::string& text) {
  return json_answer(status, nlohmann::ordered_json{{"detail", text}});
}

ApiAnswer validation_answer(const std::vector<std::string>& location, const std::string& message,
                            const std::string& type) {
  nlohmann::ordered_json item;
  item["loc"] = location;
  item["msg"] = message;
  item["type"] = type;
  // The item is wrapped in an array because "detail" is a list here, where detail_answer gives a
  // plain string.
  return json_answer(422,
                     nlohmann::ordered_json{{"detail", nlohmann::ordered_json::array({item})}});
}

ApiAnswer missing_field_answer(const std::string& where, const std::string& field) {
  return validation_answer({where, field}, "field required", "value_error.missing");
}

}  // namespace qv::local_service

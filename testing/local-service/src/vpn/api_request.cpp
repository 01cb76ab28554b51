/*
 * Turns the JSON bodies of the connect and release requests into typed structs, or into the
 * validation answer to send back. Each reader parses the body to an object, then pulls fields out
 * through small typed helpers that share field() as their lookup. The first failing check ends the
 * reading, so an answer reports a single problem, and the order of the checks decides which one.
 * Keys that no helper asks for are ignored.
 */
#include "api_request.hpp"

#include <nlohmann/json.hpp>
#include <utility>

namespace qv::local_service {
namespace {

using Json = nlohmann::json;

Result<Json, ApiAnswer> parse_object(const std::string& body) {
  // With exceptions off, bad input yields a discarded value, which must be tested before the type
  // check so that broken JSON and a valid non-object such as `[]` get different answers.
  Json value = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    return unexpected(validation_answer({"body"}, "Expecting value", "value_error.jsondecode"));
  }
  if (!value.is_object()) {
    return unexpected(validation_answer({"body"}, "value is not a valid dict", "type_error.dict"));
  }
  return value;
}

// Returns null both for a missing key and for JSON null, which is what makes the two equal for the
// helpers below. The pointer refers into `object` and is valid only while that object lives
// unchanged.
const Json* field(const Json& object, const std::string& name) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

// Has three outcomes: an error for a value that is not a string, an empty optional for an absent
// field, and the text itself. An empty string counts as present.
Result<std::optional<std::string>, ApiAnswer> optional_text(const Json& object,
                                                            const std::string& name) {
  const Json* value = field(object, name);
  if (value == nullptr) return std::optional<std::string>{};
  if (!value->is_string()) {
    return unexpected(validation_answer({"body", name}, "str type expected", "type_error.str"));
  }
  return std::optional<std::string>{value->get<std::string>()};
}

Result<std::string, ApiAnswer> required_text(const Json& object, const std::string& name) {
  auto text = optional_text(object, name);
  // The first test asks whether reading failed, the second whether the field was there. A number
  // therefore gives the type error, while null gives the missing-field answer.
  if (!text) return unexpected(std::move(text.error()));
  if (!*text) return unexpected(missing_field_answer("body", name));
  return std::move(**text);
}

Result<bool, ApiAnswer> flag(const Json& object, const std::string& name) {
  const Json* value = field(object, name);
  if (value == nullptr) return false;
  // No conversion is attempted: 1 and "true" are refused, and absence means false.
  if (!value->is_boolean()) {
    return unexpected(validation_answer({"body", name}, "value could not be parsed to a boolean",
                                        "type_error.bool"));
  }
  return value->get<bool>();
}

Result<std::optional<std::string>, ApiAnswer> protocol(const Json& object) {
  auto name = optional_text(object, "protocol");
  // An error and an absent protocol are both passed on unchanged; the name is compared only when
  // there is one. The match is exact, so "WireGuard" is refused.
  if (!name || !*name) return name;
  if (**name != "wireguard" && **name != "openvpn" && **name != "ikev2") {
    return unexpected(validation_answer(
        {"body", "protocol"},
        "value is not a valid enumeration member; permitted: 'wireguard', 'openvpn', 'ikev2'",
        "type_error.enum"));
  }
  return name;
}

// An absent list reads as an empty one, but a null inside the list is an error, because items do
// not go through field(). One bad item rejects the whole list, and the answer names the list, not
// the item's position.
Result<std::vector<std::string>, ApiAnswer> text_list(const Json& object, const std::string& name) {
  const Json* value = field(object, name);
  std::vector<std::string> texts;
  if (value == nullptr) return texts;
  if (!value->is_array()) {
    return unexpected(
        validation_answer({"body", name}, "value is not a valid list", "type_error.list"));
  }
  for (const Json& item : *value) {
    if (!item.is_string()) {
      return unexpected(validation_answer({"body", name}, "str type expected", "type_error.str"));
    }
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

}  // namespace

Result<ConnectBody, ApiAnswer> read_connect_body(const std::string& body) {
  auto object = parse_object(body);
  if (!object) return unexpected(std::move(object.error()));
  ConnectBody connect;
  auto location = required_text(*object, "location");
  if (!location) return unexpected(std::move(location.error()));
  connect.location = std::move(*location);
  // Each pair binds a JSON key to the member it fills, so another flag needs just one more pair.
  // The members are written through pointers into `connect`, which stays in place until the
  // return.
  for (auto [name, target] :
       {std::pair{"ad_block_enabled", &connect.ad_block_enabled},
        std::pair{"anti_malware_enabled", &connect.anti_malware_enabled},
        std::pair{"family_safe_mode_enabled", &connect.family_safe_mode_enabled}}) {
    auto value = flag(*object, name);
    if (!value) return unexpected(std::move(value.error()));
    *target = *value;
  }
  for (auto [name, target] : {std::pair{"client_public_key", &connect.client_public_key},
                              std::pair{"csr", &connect.csr}}) {
    auto value = optional_text(*object, name);
    if (!value) return unexpected(std::move(value.error()));
    *target = std::move(*value);
  }
  // Read after the plain texts, so a body with both a numeric "csr" and an unknown protocol is
  // answered with the "csr" error.
  auto chosen = protocol(*object);
  if (!chosen) return unexpected(std::move(chosen.error()));
  connect.protocol = std::move(*chosen);
  auto replaces = text_list(*object, "replaces");
  if (!replaces) return unexpected(std::move(replaces.error()));
  connect.replaces = std::move(*replaces);
  return connect;
}

Result<ReleaseBody, ApiAnswer> read_release_body(const std::string& body) {
  auto object = parse_object(body);
  if (!object) return unexpected(std::move(object.error()));
  ReleaseBody release;
  auto location = required_text(*object, "location");
  if (!location) return unexpected(std::move(location.error()));
  release.location = std::move(*location);
  for (auto [name, target] :
       {std::pair{"public_key", &release.public_key}, std::pair{"lease_id", &release.lease_id}}) {
    auto value = optional_text(*object, name);
    if (!value) return unexpected(std::move(value.error()));
    *target = std::move(*value);
  }
  // Either identifier is enough, so this can be judged only after both are read.
  // `{"location":"a","lease_id":"7"}` passes; with neither, the answer names "public_key". If both
  // are given, both are kept and the choice is left to the caller.
  if (!release.public_key && !release.lease_id)
    return unexpected(missing_field_answer("body", "public_key"));
  return release;
}

}  // namespace qv::local_service

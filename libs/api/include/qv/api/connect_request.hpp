#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qv/api/protocol.hpp"
#include "qv/json/codec.hpp"

namespace qv::api {

// The location and protection filters of a connect call. Written with every key, in this
// order.
struct ConnectRequest {
  std::string location;
  bool ad_block_enabled = false;
  bool anti_malware_enabled = false;
  bool family_safe_mode_enabled = false;
  friend bool operator==(const ConnectRequest&, const ConnectRequest&) = default;
};

// The version-2 connect body: the request's keys, then each of the others that is given
// ("replaces" only when the list is not empty). Owns nothing: every member refers to the
// caller's values, which must outlive it.
struct ConnectRequestV2 {
  const ConnectRequest& request;
  std::optional<std::string_view> client_public_key;
  std::optional<Protocol> protocol;
  std::optional<std::string_view> csr;
  std::span<const std::string> replaces;
};

}  // namespace qv::api

template <>
struct qv::json::Codec<qv::api::ConnectRequest> {
  static Json write(const qv::api::ConnectRequest& request);
};

template <>
struct qv::json::Codec<qv::api::ConnectRequestV2> {
  static Json write(const qv::api::ConnectRequestV2& request);
};

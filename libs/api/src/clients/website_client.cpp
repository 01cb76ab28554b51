/*
 * Builds the website's HTTP client and edits links that lead to the website. handoff_link first
 * asks is_own, then rewrites the query of the parsed link. Links and base_url_ are parsed anew at
 * each call, and no member changes.
 */
#include "qv/api/website_client.hpp"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <chrono>

#include "qv/api/form.hpp"
#include "url/parsed_url.hpp"

namespace qv::api {
namespace {

// Two missing hosts are equal, a missing and a given one are not. Letter case does not count.
bool same_host(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  return strcasecmp(a->c_str(), b->c_str()) == 0;
}

}  // namespace

Result<WebsiteClient, ApiError> WebsiteClient::build(std::string base_url, std::string user_agent,
                                                     std::shared_ptr<ResolveHook> hook) {
  return build(std::move(base_url), std::move(user_agent), HttpSettings{}, std::move(hook));
}

Result<WebsiteClient, ApiError> WebsiteClient::build(std::string base_url, std::string user_agent,
                                                     HttpSettings settings,
                                                     std::shared_ptr<ResolveHook> hook) {
  auto builder = http::client();
  builder.user_agent(std::move(user_agent))
      .connect_timeout(settings.connect_timeout)
      .timeout(settings.total_timeout);
  // Without a hook the builder's own way of resolving names stays in place.
  if (hook) builder.resolver(std::move(hook));
  auto client = builder.build();
  if (!client) return unexpected(std::move(client.error()));
  return WebsiteClient(std::move(base_url), std::move(*client));
}

Result<WebsiteClient, ApiError> WebsiteClient::with_resolver(std::string base_url,
                                                             std::string user_agent,
                                                             std::shared_ptr<ResolveHook> hook) {
  return build(std::move(base_url), std::move(user_agent), std::move(hook));
}

bool WebsiteClient::is_own(std::string_view link) const {
  auto url = ParsedUrl::parse(link);
  auto base = ParsedUrl::parse(base_url_);
  // build does not check base_url_, so one that cannot be parsed shows up here: no link is then
  // the website's own.
  if (!url || !base) return false;
  // With an https base that names no port, a link with port 443 matches and one with port 8443
  // does not.
  return strcasecmp(url->scheme().c_str(), base->scheme().c_str()) == 0 &&
         same_host(url->host(), base->host()) && url->port_or_default() == base->port_or_default();
}

Result<std::string, ApiError> WebsiteClient::handoff_link(std::string_view link,
                                                          std::string_view language) const {
  // Comes before any change, so a link to another site is refused and never returned with a
  // language added.
  if (!is_own(link)) {
    return unexpected(
        ApiError::unexpected_answer(fmt::format("the link {} is not the website's", link)));
  }
  auto url = ParsedUrl::parse(link);
  if (!url) return unexpected(ApiError::unexpected_answer(url.error()));

  // A link without a query starts from an empty list and ends up with "lang" alone. With language
  // "en", "a=1&lang=de&b=2&lang=fr" becomes "a=1&b=2&lang=en". The name is compared exactly, so
  // "Lang" stays.
  form::Pairs pairs = form::decode_pairs(url->query().value_or(""));
  std::erase_if(pairs, [](const auto& pair) { return pair.first == "lang"; });
  pairs.emplace_back("lang", std::string(language));
  auto text = url->text_with_query(form::encode_pairs(pairs));
  if (!text) return unexpected(ApiError::unexpected_answer(text.error()));
  return std::move(*text);
}

}  // namespace qv::api

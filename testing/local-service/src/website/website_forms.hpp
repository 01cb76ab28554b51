#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::local_service {

// Decoded form pairs (a query or an application/x-www-form-urlencoded body); the first value of
// a name wins.
using FormValues = std::map<std::string, std::string, std::less<>>;

// One request to the website's pages or Google's endpoints.
struct WebsiteCall {
  std::string method;
  std::string path;  // without the query
  std::string host;  // the Host header without a port, lower case
  FormValues query;
  FormValues form;  // the body's pairs when it is a form
};

// An HTML page, a JSON answer or a redirect.
struct WebsiteAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "text/html; charset=utf-8";
  std::string location;  // for 302
};

FormValues decode_form(std::string_view text);
// "name=value&..." with every byte but the unreserved ones percent-encoded.
std::string encode_form(const std::vector<std::pair<std::string, std::string>>& pairs);
std::string escape_html(std::string_view text);
// `value` of `name`, "" when absent.
std::string value_of(const FormValues& values, std::string_view name);

// A page with a heading and a body of HTML.
WebsiteAnswer html_page(int status, std::string_view heading, const std::string& body_html);
WebsiteAnswer redirect_to(std::string location);
// <input type="hidden"> for each name that `values` holds.
std::string hidden_fields(const FormValues& values, const std::vector<std::string>& names);

}  // namespace qv::local_service

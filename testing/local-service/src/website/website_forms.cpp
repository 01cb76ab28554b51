/*
 * Turns form text into name and value pairs and back, and builds the HTML pages and redirects that
 * the sign-in handlers return. Text from a request is decoded once on the way in, then
 * percent-encoded for an address or escaped for HTML on the way out. The functions share no state.
 */
#include "website_forms.hpp"

#include <cctype>
#include <optional>

namespace qv::local_service {
namespace {

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// Reads "a%2Bb+c" as "a+b c". A "%" without two hex digits after it is kept as it stands, so
// "100%" stays "100%".
std::string percent_decode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      decoded += ' ';
      continue;
    }
    if (text[i] == '%' && i + 2 < text.size()) {
      const auto high = hex_digit(text[i + 1]);
      const auto low = hex_digit(text[i + 2]);
      if (high && low) {
        decoded += static_cast<char>(*high * 16 + *low);
        i += 2;
        continue;
      }
    }
    decoded += text[i];
  }
  return decoded;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    // isalnum needs a non-negative value and the shift below needs the plain byte; a char may be
    // negative. The byte 0xC3 becomes "%C3" and a space "%20".
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0F];
    }
  }
  return encoded;
}

}  // namespace

FormValues decode_form(std::string_view text) {
  FormValues values;
  while (!text.empty()) {
    const auto end = text.find('&');
    // Split before decoding, so an encoded "&" or "=" stays part of its name or value. In
    // "a=1&a=2&b" a is "1" and b is "".
    const std::string_view pair = text.substr(0, end);
    const auto equals = pair.find('=');
    std::string name = percent_decode(pair.substr(0, equals));
    std::string value =
        equals == std::string_view::npos ? std::string() : percent_decode(pair.substr(equals + 1));
    // try_emplace leaves an existing entry alone, which makes the first value win. Pairs without a
    // name are dropped.
    if (!name.empty()) values.try_emplace(std::move(name), std::move(value));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return values;
}

std::string encode_form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string text;
  for (const auto& [name, value] : pairs) {
    if (!text.empty()) text += '&';
    text += percent_encode(name) + '=' + percent_encode(value);
  }
  return text;
}

// Quotes are escaped too, because the results are also placed inside quoted attributes.
std::string escape_html(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string value_of(const FormValues& values, std::string_view name) {
  const auto found = values.find(name);
  return found == values.end() ? std::string() : found->second;
}

// The heading is escaped here, but body_html goes in as it is, so callers must escape any request
// text they put into it.
WebsiteAnswer html_page(int status, std::string_view heading, const std::string& body_html) {
  const std::string title = escape_html(heading);
  WebsiteAnswer page;
  page.status = status;
  page.body = "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
              "</title></head><body><h1>" + title + "</h1>" + body_html + "</body></html>";
  return page;
}

WebsiteAnswer redirect_to(std::string location) {
  return {302, {}, "text/html; charset=utf-8", std::move(location)};
}

// Fields follow the order of names. A name that is absent gets no field, while one with an empty
// value keeps an empty field, so the next request can still tell the two apart.
std::string hidden_fields(const FormValues& values, const std::vector<std::string>& names) {
  std::string fields;
  for (const auto& name : names) {
    const auto found = values.find(name);
    if (found == values.end()) continue;
    fields += "<input type=\"hidden\" name=\"" + escape_html(name) + "\" value=\"" +
              escape_html(found->second) + "\">";
  }
  return fields;
}

}  // namespace qv::local_service

/*
 * Turns UTF-8 JSON text into a Value tree in one forward pass. document() skips white space and
 * asks parse_value() for one value, which picks a reader by the next byte; arrays and objects call
 * back into parse_value() with a greater depth. The readers share the cursor, the line number and
 * the line start, which move only through advance(), so a position can be computed without
 * rescanning the text. A failure is handed straight up through the callers, and the partly built
 * tree is dropped.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include "qv/json/value.hpp"

namespace qv::json {
namespace {

// Counts open arrays and objects together: 128 nested brackets parse and the 129th fails.
constexpr int kMaxDepth = 128;

// Recursive-descent reader over UTF-8 text. Every failure is returned as an Error with the
// position of the offending byte (or of the last byte, at the end of the text).
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Value> document() {
    skip_space();
    auto value = parse_value(0);
    if (!value) return value;
    skip_space();
    if (pos_ != text_.size()) return fail_here("trailing characters");
    return value;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  // Position of the byte at `offset`.
  Position position_of(std::size_t offset) const {
    return Position{line_, static_cast<std::uint32_t>(offset - line_start_ + 1)};
  }
  // Position of the last byte consumed.
  Position last() const {
    if (pos_ == 0) return Position{1, 0};
    return Position{line_, static_cast<std::uint32_t>(pos_ - line_start_)};
  }

  unexpected<Error> fail_here(std::string message) const {
    if (at_end()) return unexpected(Error(std::move(message), last()));
    return unexpected(Error(std::move(message), position_of(pos_)));
  }
  unexpected<Error> fail_eof(std::string_view what) const {
    return unexpected(Error("EOF while parsing " + std::string(what), last()));
  }

  // Needs a byte at pos_, so callers test at_end() or have peeked first. Only a line feed starts a
  // new line; a carriage return counts as a column.
  void advance() {
    if (text_[pos_] == '\n') {
      ++line_;
      line_start_ = pos_ + 1;
    }
    ++pos_;
  }

  void skip_space() {
    while (!at_end()) {
      char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      advance();
    }
  }

  Result<Value> parse_value(int depth) {
    if (at_end()) return fail_eof("a value");
    // One byte of lookahead settles the kind of value. White space must already be skipped, since
    // a space here fails with "expected value".
    switch (peek()) {
      case 'n':
        return literal("null", Value::null());
      case 't':
        return literal("true", Value::boolean(true));
      case 'f':
        return literal("false", Value::boolean(false));
      case '"': {
        auto s = parse_string();
        if (!s) return unexpected(std::move(s.error()));
        return Value::string(std::move(*s), last());
      }
      case '[':
        return parse_array(depth + 1);
      case '{':
        return parse_object(depth + 1);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return parse_number();
        return fail_here("expected value");
    }
  }

  Result<Value> literal(std::string_view word, Value value) {
    for (char expected : word) {
      if (at_end()) return fail_eof("a value");
      if (peek() != expected) return fail_here("expected value");
      advance();
    }
    // The end is known only now, so the value passed in is rebuilt with its position.
    auto at = last();
    if (value.kind() == Value::Kind::Bool) return Value::boolean(value.as_bool(), at);
    return Value::null(at);
  }

  bool digit() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

  Result<Value> parse_number() {
    std::size_t start = pos_;
    if (peek() == '-') advance();
    if (!digit()) return at_end() ? fail_eof("a value") : fail_here("invalid number");
    // A leading zero stands alone: 01 reads as the number 0, and the caller then fails on the 1.
    if (peek() == '0') {
      advance();
    } else {
      while (digit()) advance();
    }
    if (!at_end() && peek() == '.') {
      advance();
      if (!digit()) return at_end() ? fail_eof("a value") : fail_here("invalid number");
      while (digit()) advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (!digit()) return at_end() ? fail_eof("a value") : fail_here("invalid number");
      while (digit()) advance();
    }
    return Value::number(std::string(text_.substr(start, pos_ - start)), last());
  }

  Result<unsigned> hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail_eof("a string");
      char c = peek();
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = unsigned(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = unsigned(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = unsigned(c - 'A' + 10);
      } else {
        return fail_here("invalid escape");
      }
      // Most significant digit first: 00e9 gives 0, 0, 14, then 14 * 16 + 9 = 233.
      v = v * 16 + d;
      advance();
    }
    return v;
  }

  // Expects a code point up to U+10FFFF that is no surrogate; parse_escape() ensures both. U+20AC
  // takes the three-byte branch and gives E2 82 AC.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }

  Result<void> parse_escape(std::string& out) {
    if (at_end()) return fail_eof("a string");
    char c = peek();
    // Consumed before the switch, so hex4() starts on the first digit and last() below points at
    // the refused character.
    advance();
    switch (c) {
      case '"':
        out.push_back('"');
        return {};
      case '\\':
        out.push_back('\\');
        return {};
      case '/':
        out.push_back('/');
        return {};
      case 'b':
        out.push_back('\b');
        return {};
      case 'f':
        out.push_back('\f');
        return {};
      case 'n':
        out.push_back('\n');
        return {};
      case 'r':
        out.push_back('\r');
        return {};
      case 't':
        out.push_back('\t');
        return {};
      case 'u':
        break;
      default:
        return unexpected(Error("invalid escape", last()));
    }
    auto first = hex4();
    if (!first) return unexpected(std::move(first.error()));
    std::uint32_t cp = *first;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return unexpected(Error("lone trailing surrogate", last()));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (at_end()) return fail_eof("a string");
      if (peek() != '\\') return fail_here("lone leading surrogate in hex escape");
      advance();
      if (at_end()) return fail_eof("a string");
      if (peek() != 'u') return fail_here("lone leading surrogate in hex escape");
      advance();
      auto second = hex4();
      if (!second) return unexpected(std::move(second.error()));
      if (*second < 0xDC00 || *second > 0xDFFF) {
        return unexpected(Error("lone leading surrogate in hex escape", last()));
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
    }
    append_utf8(out, cp);
    return {};
  }

  // Copies one UTF-8 sequence that starts with a non-ASCII byte, checking it is well formed
  // (no overlong forms, no surrogates, nothing above U+10FFFF).
  Result<void> copy_utf8(std::string& out) {
    auto lead = static_cast<unsigned char>(peek());
    int extra;
    std::uint32_t cp;
    // C0 and C1 could start only overlong two-byte forms, and F5 upward only values above U+10FFFF
    // or no sequence at all, so they are refused by range. The masks then keep the lead byte's
    // payload bits.
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      cp = lead & 0x07;
    } else {
      return fail_here("invalid unicode code point");
    }
    std::size_t start = pos_;
    advance();
    for (int i = 0; i < extra; ++i) {
      if (at_end()) return fail_eof("a string");
      auto b = static_cast<unsigned char>(peek());
      if ((b & 0xC0) != 0x80) return fail_here("invalid unicode code point");
      cp = (cp << 6) | (b & 0x3F);
      advance();
    }
    // Some sequences pass the byte tests and stop here: E0 80 80 gives 0, ED A0 80 gives the
    // surrogate 0xD800 and F4 90 80 80 gives 0x110000.
    bool overlong = (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000);
    bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    if (overlong || surrogate || cp > 0x10FFFF) {
      return unexpected(Error("invalid unicode code point", last()));
    }
    out.append(text_.substr(start, pos_ - start));
    return {};
  }

  // Expects pos_ on the opening quote, which both callers have checked. Plain bytes, escapes and
  // longer sequences are handled in turn and gathered in out, so the result holds decoded text
  // without quotes.
  Result<std::string> parse_string() {
    advance();  // opening quote
    std::string out;
    while (true) {
      if (at_end()) return fail_eof("a string");
      char c = peek();
      if (c == '"') {
        advance();
        return out;
      }
      if (c == '\\') {
        advance();
        auto r = parse_escape(out);
        if (!r) return unexpected(std::move(r.error()));
        continue;
      }
      // Goes through unsigned char because, where char is signed, bytes from 0x80 up would compare
      // as negative and be taken for control characters.
      auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20) {
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (byte < 0x80) {
        out.push_back(c);
        advance();
        continue;
      }
      auto r = copy_utf8(out);
      if (!r) return unexpected(std::move(r.error()));
    }
  }

  Result<Value> parse_array(int depth) {
    // Tested before the bracket is consumed, so the failure points at it and recursion stops
    // before going deeper.
    if (depth > kMaxDepth) return fail_here("recursion limit exceeded");
    advance();  // '['
    Array items;
    skip_space();
    if (at_end()) return fail_eof("a list");
    if (peek() == ']') {
      advance();
      return Value::array(std::move(items), last());
    }
    while (true) {
      auto item = parse_value(depth);
      if (!item) return item;
      items.push_back(std::move(*item));
      skip_space();
      if (at_end()) return fail_eof("a list");
      if (peek() == ']') {
        advance();
        return Value::array(std::move(items), last());
      }
      if (peek() != ',') return fail_here("expected `,` or `]`");
      advance();
      skip_space();
      // Without this test parse_value() would meet the bracket and report just "expected value".
      // When the text ends after the comma, parse_value() reports the missing value itself.
      if (!at_end() && peek() == ']') return fail_here("trailing comma");
    }
  }

  Result<Value> parse_object(int depth) {
    if (depth > kMaxDepth) return fail_here("recursion limit exceeded");
    advance();  // '{'
    Object members;
    skip_space();
    if (at_end()) return fail_eof("an object");
    if (peek() == '}') {
      advance();
      return Value::object(std::move(members), last());
    }
    while (true) {
      if (at_end()) return fail_eof("an object");
      if (peek() != '"') return fail_here("key must be a string");
      auto key = parse_string();
      if (!key) return unexpected(std::move(key.error()));
      skip_space();
      if (at_end()) return fail_eof("an object");
      if (peek() != ':') return fail_here("expected `:`");
      advance();
      skip_space();
      auto value = parse_value(depth);
      if (!value) return value;
      // Earlier keys are not looked up: {"a":1,"a":2} gives two members in that order.
      members.emplace_back(std::move(*key), std::move(*value));
      skip_space();
      if (at_end()) return fail_eof("an object");
      if (peek() == '}') {
        advance();
        return Value::object(std::move(members), last());
      }
      if (peek() != ',') return fail_here("expected `,` or `}`");
      advance();
      skip_space();
      if (!at_end() && peek() == '}') return fail_here("trailing comma");
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
};

}  // namespace

// The parser views text without copying it, while strings and numbers in the result are copies, so
// text need only last for this call.
Result<Value> parse(std::string_view text) { return Parser(text).document(); }

}  // namespace qv::json

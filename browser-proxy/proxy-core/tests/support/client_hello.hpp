/*
 * Builds the message from the inside out, because each length field counts the bytes that come
 * after it: extensions first, then the body, the handshake header and the record header. The name
 * is not checked, so tests can ask for malformed ones.
 */
#pragma once

// A TLS ClientHello in one record, built for tests: `before` extensions, then the server name
// (when given), then `after`.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::browser_proxy_core::testing {

// High byte first, as TLS expects: 300 becomes 1, 44. Bits above the lowest 16 are lost.
inline void put16(std::vector<std::uint8_t>& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

inline std::vector<std::uint8_t> tls_extension(std::uint16_t type, std::size_t length) {
  std::vector<std::uint8_t> out;
  put16(out, type);
  put16(out, length);
  out.insert(out.end(), length, 0x5A);
  return out;
}

// An empty name still writes a server name extension, with length 0, while nullopt leaves it out.
// With `after` empty, the name's bytes end the record.
inline std::vector<std::uint8_t> client_hello(const std::optional<std::string>& name,
                                              const std::vector<std::uint8_t>& before = {},
                                              const std::vector<std::uint8_t>& after = {},
                                              std::uint8_t name_type = 0) {
  std::vector<std::uint8_t> body{3, 3};
  body.insert(body.end(), 32, 0xAB);  // random
  body.push_back(32);                 // session id
  body.insert(body.end(), 32, 0xCD);
  put16(body, 4);  // cipher suites
  body.insert(body.end(), {0x13, 0x01, 0xC0, 0x2F});
  body.insert(body.end(), {1, 0});  // compression methods
  auto extensions = before;
  if (name) {
    std::vector<std::uint8_t> list;
    // The 3 covers the type byte and the two length bytes: "a.example" has 9 characters, so 12 is
    // written here and 14 as the extension's length.
    put16(list, name->size() + 3);
    list.push_back(name_type);
    put16(list, name->size());
    list.insert(list.end(), name->begin(), name->end());
    put16(extensions, 0);
    put16(extensions, list.size());
    extensions.insert(extensions.end(), list.begin(), list.end());
  }
  extensions.insert(extensions.end(), after.begin(), after.end());
  put16(body, extensions.size());
  body.insert(body.end(), extensions.begin(), extensions.end());
  std::vector<std::uint8_t> handshake{1, static_cast<std::uint8_t>(body.size() >> 16),
                                      static_cast<std::uint8_t>(body.size() >> 8),
                                      static_cast<std::uint8_t>(body.size())};
  handshake.insert(handshake.end(), body.begin(), body.end());
  std::vector<std::uint8_t> record{22, 3, 1};
  put16(record, handshake.size());
  record.insert(record.end(), handshake.begin(), handshake.end());
  return record;
}

}  // namespace qv::browser_proxy_core::testing

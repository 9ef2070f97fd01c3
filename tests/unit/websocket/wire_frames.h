#pragma once
// Client frames built on the test side, independently of our writer, so reader tables do not trust it.
#include <cstdint>
#include <string>
#include <string_view>

#include "websocket/frame_types.h"

namespace corvane::testing {

inline const TwsMaskKey kKey{0x37, 0xFA, 0x21, 0x3D};  // the key of RFC 6455 5.7's examples

// lenForm: 0 the shortest length encoding, 16 or 64 to force that (longer, still legal) form.
inline std::string Fr(std::uint8_t b0, std::string_view payload, bool masked = true, int lenForm = 0) {
  std::string f(1, static_cast<char>(b0));
  const std::uint8_t m = masked ? 0x80 : 0;
  const std::uint64_t n = payload.size();
  if (lenForm == 0 && n < 126) {
    f += static_cast<char>(m | n);
  } else if (lenForm != 64 && n <= 0xFFFF) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(m | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  if (masked) f.append(reinterpret_cast<const char*>(kKey.data()), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    f += masked ? static_cast<char>(payload[i] ^ kKey[i % 4]) : payload[i];
  }
  return f;
}

inline std::string Pattern(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 12345;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

inline std::string Code(int code) {
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

}  // namespace corvane::testing

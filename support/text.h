#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Whole-text, ASCII case-insensitive match: '*' any run, '?' one character, '[a-z_]' a set with
// ranges, '[!...]' a negated set. A '[' without its ']' is an ordinary character.
// Greedy-star backtracking: O(text * mask) at worst, never exponential.
bool TextMatchesMask(std::string_view text, std::string_view mask);

// ASCII case-insensitive substring test; an empty sub is always contained.
bool TextContains(std::string_view text, std::string_view sub);

// 16 random bytes (OpenSSL RAND_bytes) as 32 upper-case hex digits; EkfxException if that fails.
std::string NewGUIDText();

// Strips characters <= ' ' (blanks and control characters) from both ends.
std::string Trim(std::string_view text);
std::string LowerCase(std::string_view text);  // ASCII only
std::string UpperCase(std::string_view text);  // ASCII only
// ASCII case-insensitive equality. Inline: names and literals are compared this way on every request.
inline bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    // Differing octets are the same letter only when they differ in the case bit alone.
    const unsigned char lower = x | 0x20;
    if (lower != (y | 0x20) || lower < 'a' || lower > 'z') return false;
  }
  return true;
}
// Note the argument order: does text start with subText (ASCII case-insensitive)?
inline bool StartsText(std::string_view subText, std::string_view text) {
  return text.size() >= subText.size() && SameText(text.substr(0, subText.size()), subText);
}
// Splits at every separator, keeping empty pieces ("a,,b" -> a, "", b); "" gives no pieces.
std::vector<std::string> SplitString(std::string_view text, char separator);

// Standard Base64 (RFC 4648 section 4) with padding.
std::string Base64Encode(std::string_view data);
// Strict decoding: only the alphabet, padding only at the end and only to a multiple of 4; nullopt otherwise.
std::optional<std::string> Base64Decode(std::string_view text);
// RFC 4648 section 5 without padding, as JSON Web Tokens use it.
std::string Base64UrlEncode(std::string_view data);
// Accepts the URL alphabet with or without padding; nullopt on any other character or an impossible length.
std::optional<std::string> Base64UrlDecode(std::string_view text);

// Raw digests (OpenSSL); EkfxException if the library fails.
std::string DigestMD5(std::string_view data);
std::string DigestSHA1(std::string_view data);
std::string DigestSHA256(std::string_view data);

// Compares in time that depends only on the lengths, for secrets (passwords, MACs, session ids).
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace corvane

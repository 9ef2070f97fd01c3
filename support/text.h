#pragma once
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
bool SameText(std::string_view a, std::string_view b);  // ASCII case-insensitive equality
// Note the argument order: does text start with subText (ASCII case-insensitive)?
bool StartsText(std::string_view subText, std::string_view text);
// Splits at every separator, keeping empty pieces ("a,,b" -> a, "", b); "" gives no pieces.
std::vector<std::string> SplitString(std::string_view text, char separator);

}  // namespace corvane

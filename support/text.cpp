#include "support/text.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstddef>
#include <utility>

#include "support/exceptions.h"

namespace corvane {

namespace {

constexpr char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Bounds can arrive reversed, either written that way, as in [z-a], or through case folding: in
// [A-_] lowering A gives 97, above the 95 of _. Swapping them keeps such a range from being empty.
bool InRange(unsigned char c, unsigned char lo, unsigned char hi) {
  if (lo > hi) std::swap(lo, hi);
  return c >= lo && c <= hi;
}

// Matches c against the set starting at mask[pos] == '['. Returns the position after the closing
// ']', or npos when the set is not closed (then '[' is taken literally).
std::size_t MatchSet(std::string_view mask, std::size_t pos, char c, bool& matched) {
  std::size_t i = pos + 1;
  bool negate = false;
  if (i < mask.size() && mask[i] == '!') {
    negate = true;
    ++i;
  }
  const auto lc = static_cast<unsigned char>(ToLowerAscii(c));
  const auto uc = static_cast<unsigned char>(ToUpperAscii(c));
  bool found = false;
  for (; i < mask.size() && mask[i] != ']'; ++i) {
    auto lo = static_cast<unsigned char>(mask[i]);
    auto hi = lo;
    // A dash just before the closing bracket fails this test and stands for itself, so [a-] holds
    // a and the dash.
    if (i + 2 < mask.size() && mask[i + 1] == '-' && mask[i + 2] != ']') {
      hi = static_cast<unsigned char>(mask[i + 2]);
      i += 2;
    }
    // Case-insensitive ranges: test both cases of c against the bounds in the same case.
    if (InRange(lc, static_cast<unsigned char>(ToLowerAscii(static_cast<char>(lo))),
                static_cast<unsigned char>(ToLowerAscii(static_cast<char>(hi)))) ||
        InRange(uc, static_cast<unsigned char>(ToUpperAscii(static_cast<char>(lo))),
                static_cast<unsigned char>(ToUpperAscii(static_cast<char>(hi))))) {
      // The scan goes on after a hit: it must still reach the closing bracket to learn that the
      // set is closed and where the mask continues.
      found = true;
    }
  }
  if (i >= mask.size()) return std::string_view::npos;
  matched = found != negate;
  return i + 1;
}

}  // namespace

bool TextMatchesMask(std::string_view text, std::string_view mask) {
  constexpr auto npos = std::string_view::npos;
  std::size_t t = 0, m = 0;
  std::size_t starMask = npos, starText = 0;  // last '*' seen and where its run ends in text
  while (t < text.size()) {
    if (m < mask.size()) {
      char mc = mask[m];
      if (mc == '*') {
        // A last '*' takes whatever is left: no need to retry the rest one character at a time.
        if (m + 1 == mask.size()) return true;
        starMask = m++;
        starText = t;
        continue;
      }
      bool matched = false;
      std::size_t next = m + 1;
      if (mc == '?') {
        matched = true;
      } else if (mc == '[') {
        std::size_t after = MatchSet(mask, m, text[t], matched);
        if (after == npos) {
          matched = text[t] == '[';
        } else {
          next = after;
        }
      } else {
        matched = ToLowerAscii(mc) == ToLowerAscii(text[t]);
      }
      if (matched) {
        ++t;
        m = next;
        continue;
      }
    }
    if (starMask == npos) return false;
    // Let the last '*' swallow one more character and retry the rest of the mask from there.
    m = starMask + 1;
    t = ++starText;
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

bool TextContains(std::string_view text, std::string_view sub) {
  if (sub.empty()) return true;
  if (sub.size() > text.size()) return false;
  // Only where the first character matches (either case) is the rest compared.
  const char lower = ToLowerAscii(sub[0]), upper = ToUpperAscii(sub[0]);
  const std::string_view tail = sub.substr(1);
  for (std::size_t i = 0; i + sub.size() <= text.size(); ++i) {
    if ((text[i] == lower || text[i] == upper) && SameText(text.substr(i + 1, tail.size()), tail)) return true;
  }
  return false;
}

// Each byte gives two digits, high half first and leading zero kept, so the length is always 32.
// There are no dashes or braces.
std::string NewGUIDText() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) throw EkfxException("Could not generate random bytes");
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

// The casts keep bytes from 0x80 up, such as UTF-8 sequences, from comparing as negative and being
// stripped. On all-blank text the first scan reaches e and the second stops at once, giving an
// empty result.
std::string Trim(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  return std::string(text.substr(b, e - b));
}

std::string LowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

std::string UpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToUpperAscii(c);
  return out;
}

std::vector<std::string> SplitString(std::string_view text, char separator) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = text.find(separator, start);
    if (pos == std::string_view::npos) {
      // start may equal text.size() after a final separator; substr allows that and yields the
      // empty last piece, so "a," gives a and "".
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

namespace {
constexpr char kBase64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and emits them as four 6-bit indexes. A remainder of one byte
// gives two characters and two bytes give three: M (0x4D) becomes indexes 19 and 16, TQ, then ==
// when padding is on.
std::string EncodeWith(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Decodes unpadded text; a length of 1 mod 4 cannot come from any input.
std::optional<std::string> DecodeWith(std::string_view text, bool url) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  // acc collects 6 bits per character and bits counts those not yet written. TQ gives 19 * 64 + 16
  // = 1232; the top 8 of its 12 bits are 77, M, and the 4 left are zero. TR would leave 1 and is
  // refused. Older bits shift out of the unsigned value harmlessly.
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == (url ? '-' : '+')) v = 62;
    else if (c == (url ? '_' : '/')) v = 63;
    else return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Bits left over must be zero: otherwise several texts would decode to the same bytes.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Removes at most two '=' characters; a third stays in the text and makes DecodeWith fail. ok
// turns false when padding is present but the full length is not a multiple of 4.
std::string_view StripPadding(std::string_view text, bool& ok) {
  std::size_t pad = 0;
  while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  ok = pad == 0 || text.size() % 4 == 0;
  return text.substr(0, text.size() - pad);
}
}  // namespace

std::string Base64Encode(std::string_view data) { return EncodeWith(data, kBase64Std, true); }

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  bool ok = false;
  std::string_view body = StripPadding(text, ok);
  if (!ok) return std::nullopt;
  return DecodeWith(body, false);
}

std::string Base64UrlEncode(std::string_view data) { return EncodeWith(data, kBase64Url, false); }

// Without padding the length is left to DecodeWith, so TQ and TQ== both decode to M, while TQ=
// fails in StripPadding.
std::optional<std::string> Base64UrlDecode(std::string_view text) {
  bool ok = false;
  std::string_view body = StripPadding(text, ok);
  if (!ok) return std::nullopt;
  return DecodeWith(body, true);
}

namespace {
std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) throw EkfxException("Digest failed");
  // The length is passed explicitly because a raw digest may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(out), len);
}
}  // namespace

std::string DigestMD5(std::string_view data) { return Digest(EVP_md5(), data); }
std::string DigestSHA1(std::string_view data) { return Digest(EVP_sha1(), data); }
std::string DigestSHA256(std::string_view data) { return Digest(EVP_sha256(), data); }

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so that case is answered without calling CRYPTO_memcmp.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace corvane

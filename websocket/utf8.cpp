#include "websocket/utf8.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane {

std::size_t TkfxUTF8Validator::Feed(const std::uint8_t* p, std::size_t n) {
  if (failed_) return 0;
  std::size_t i = 0;
  while (i < n) {
    if (need_ == 0) {
      // Most text is ASCII: skip it 32 bytes a step where the processor has SSE2, then a word at a time.
#if defined(__SSE2__)
      while (i + 32 <= n) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
        if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) break;
        i += 32;
      }
#endif
      while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ULL) break;
        i += 8;
      }
      if (i >= n) break;
      const std::uint8_t c = p[i];
      if (c < 0x80) {
        ++i;
        continue;
      }
      // Lead bytes and the range each allows for its first continuation byte; the narrowed ranges exclude
      // overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
      if (c < 0xC2) {
        failed_ = true;  // stray continuation byte, or C0/C1 (overlong two-byte forms)
        return i;
      } else if (c < 0xE0) {
        need_ = 1;
      } else if (c == 0xE0) {
        need_ = 2;
        lo_ = 0xA0;
      } else if (c == 0xED) {
        need_ = 2;
        hi_ = 0x9F;
      } else if (c < 0xF0) {
        need_ = 2;
      } else if (c == 0xF0) {
        need_ = 3;
        lo_ = 0x90;
      } else if (c < 0xF4) {
        need_ = 3;
      } else if (c == 0xF4) {
        need_ = 3;
        hi_ = 0x8F;
      } else {
        failed_ = true;  // F5-FF never appear in UTF-8
        return i;
      }
      ++i;
    } else {
      const std::uint8_t c = p[i];
      if (c < lo_ || c > hi_) {
        failed_ = true;
        return i;
      }
      lo_ = 0x80;
      hi_ = 0xBF;
      --need_;
      ++i;
    }
  }
  return npos;
}

bool IsValidUTF8(std::string_view text) {
  TkfxUTF8Validator v;
  return v.Feed(text) == TkfxUTF8Validator::npos && v.AtBoundary();
}

std::string_view TruncateUTF8(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t cut = maxBytes;
  // Step back over continuation bytes so the byte at the cut starts a sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace corvane

#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvane {

// Incremental UTF-8 check (RFC 3629): text may arrive in any number of pieces (fragments, frames, reads) and
// is refused at the first byte that cannot belong to well-formed text, not at the end of the message. This is
// what lets a receiver close with 1007 before an invalid message has been read to its end.
class TkfxUTF8Validator {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // Checks the next bytes. Returns npos while everything seen can still be (a prefix of) well-formed text,
  // otherwise the index within `bytes` of the first byte that proves it ill-formed. Once failed, every further
  // call returns 0.
  std::size_t Feed(const std::uint8_t* bytes, std::size_t size);
  std::size_t Feed(std::string_view bytes) {
    return Feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }

  // True between code points: a message may end here. A message that ends inside a sequence is ill-formed.
  bool AtBoundary() const { return need_ == 0 && !failed_; }
  bool Failed() const { return failed_; }
  void Reset() {
    need_ = 0;
    lo_ = 0x80;
    hi_ = 0xBF;
    failed_ = false;
  }

 private:
  std::uint8_t need_ = 0;               // continuation bytes still expected
  std::uint8_t lo_ = 0x80, hi_ = 0xBF;  // range of the next continuation byte
  bool failed_ = false;
};

// Whole-text check: well-formed and not cut inside a sequence.
bool IsValidUTF8(std::string_view text);

// The longest prefix of `text` with at most maxBytes bytes that does not cut a sequence in two.
std::string_view TruncateUTF8(std::string_view text, std::size_t maxBytes);

}  // namespace corvane

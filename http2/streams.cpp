#include "http2/streams.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace corvane {

namespace {

bool IsConnectionSpecific(std::string_view lowerName) {
  return lowerName == "connection" || lowerName == "keep-alive" || lowerName == "proxy-connection" ||
         lowerName == "transfer-encoding" || lowerName == "upgrade";
}

// Whether an upper-case ASCII letter is in s; eight octets at a time (every response's names pass here).
bool HasUpper(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  auto upper = [](const char* at) {
    std::uint64_t w;
    std::memcpy(&w, at, 8);
    // Per octet, on its low 7 bits (no carry leaves an octet): the top bit says >= 'A', and > 'Z'; an octet with
    // its own top bit set is no ASCII letter.
    const std::uint64_t low = w & ~kHigh;
    const std::uint64_t atLeastA = low + kOnes * (0x80 - 'A');
    const std::uint64_t aboveZ = low + kOnes * (0x80 - 'Z' - 1);
    return (atLeastA & ~aboveZ & ~w & kHigh) != 0;
  };
  if (s.size() < 8) {
    for (const char c : s)
      if (c >= 'A' && c <= 'Z') return true;
    return false;
  }
  // The last word overlaps the one before it where the length is not a multiple of 8.
  for (std::size_t i = 0; i + 8 <= s.size(); i += 8)
    if (upper(s.data() + i)) return true;
  return s.size() % 8 != 0 && upper(s.data() + s.size() - 8);
}

// Changes ASCII letters only, whatever the locale; other octets pass through as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// RFC 9113 8.2.1: a regular name is lower-case token characters only. Every field of every request passes
// here, so one table look-up per character decides.
enum : std::uint8_t { kNameOk, kNameUpper, kNameInvalid };
// Built at compile time and indexed by octet. Entries start as kNameOk (zero), so only upper-case
// letters, 0x00 to 0x20, 0x7F to 0xFF and the colon are marked.
constexpr auto kNameClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c >= 'A' && c <= 'Z')
      t[c] = kNameUpper;
    else if (c <= 0x20 || c >= 0x7F || c == ':')
      t[c] = kNameInvalid;
  }
  return t;
}();

// The checks answer nullptr or the fault's text: no string is made for the fields that pass (all, mostly).
const char* CheckName(std::string_view name) {
  std::uint8_t seen = kNameOk;
  for (unsigned char c : name) seen |= kNameClass[c];
  if (seen == kNameOk) return nullptr;
  // The first offending character names the fault, as the scan in order would.
  for (unsigned char c : name) {
    if (kNameClass[c] == kNameUpper) return "Header name contains an upper-case letter.";
    if (kNameClass[c] == kNameInvalid) return "Header name contains an invalid character.";
  }
  return nullptr;
}

const char* CheckValue(std::string_view value) {
  // Eight octets at a time where there are that many: a word holds NUL, CR or LF when it, or it XORed with CR or
  // LF in every octet, has a zero octet (exact, no false alarms); shorter values octet by octet.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  auto hasZero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  auto bad = [&hasZero](const char* at) {
    std::uint64_t w;
    std::memcpy(&w, at, 8);
    return hasZero(w) || hasZero(w ^ (kOnes * '\r')) || hasZero(w ^ (kOnes * '\n'));
  };
  constexpr const char* kBadValue = "Header value contains NUL, CR or LF.";
  if (value.size() >= 8) {
    // The words, the last one overlapping the one before it where the length is not a multiple of 8.
    for (std::size_t i = 0; i + 8 <= value.size(); i += 8)
      if (bad(value.data() + i)) return kBadValue;
    if (value.size() % 8 != 0 && bad(value.data() + value.size() - 8)) return kBadValue;
  } else {
    constexpr std::uint32_t kBad = (1U << '\0') | (1U << '\r') | (1U << '\n');
    for (const char c : value) {
      const auto u = static_cast<unsigned char>(c);
      if (u <= '\r' && ((kBad >> u) & 1U) != 0) return kBadValue;
    }
  }
  if (!value.empty() &&
      (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t')) {
    return "Header value starts or ends with white space.";
  }
  return nullptr;
}

const char* CheckRegular(const TkfxHTTP2_TableEntry& f) {
  if (const char* e = CheckName(f.Name)) return e;
  if (const char* e = CheckValue(f.Value)) return e;
  if (IsConnectionSpecific(f.Name)) return "Connection-specific header fields are not allowed.";
  if (f.Name == "te" && f.Value != "trailers") return "TE header must not contain any value other than trailers.";
  return nullptr;
}

bool ParseContentLength(std::string_view v, std::uint64_t& out) {
  // The largest 64-bit value has 20 digits, so longer input is refused, even if it is only padded
  // with zeros.
  if (v.empty() || v.size() > 20) return false;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n = 1844674407370955161, the digit 5 still fits
    // and gives UINT64_MAX, but for 6 the bound drops to 1844674407370955160 and the value is
    // refused. On failure out is left untouched.
    if (n > (UINT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  out = n;
  return true;
}

}  // namespace

Th2StreamState TkfxHTTP2_Stream::State() const {
  if (RemoteClosed && LocalClosed) return Th2StreamState::h2ssClosed;
  // Tested before the half-closed states, so a promised stream counts as reserved until its
  // headers are sent, even with its remote side already closed.
  if (Pushed && !HeadersSent) return Th2StreamState::h2ssReservedLocal;
  if (RemoteClosed) return Th2StreamState::h2ssHalfClosedRemote;
  if (LocalClosed) return Th2StreamState::h2ssHalfClosedLocal;
  return Th2StreamState::h2ssOpen;
}

std::string H2CheckRequestFields(std::span<const TkfxHTTP2_TableEntry> fields, bool connectProtocol,
                                 std::optional<std::uint64_t>& ContentLength) {
  ContentLength.reset();
  const std::string_view kPseudo[] = {":method", ":scheme", ":path", ":authority", ":protocol"};
  std::optional<std::string_view> pseudo[5];
  std::optional<std::string_view> host;
  bool regularSeen = false;
  for (const auto& f : fields) {
    if (f.Name.empty()) return "Empty header name.";
    if (f.Name[0] == ':') {
      if (regularSeen) return "Pseudo-header field after a regular field.";
      const auto* it = std::find(std::begin(kPseudo), std::end(kPseudo), f.Name);
      if (it == std::end(kPseudo) || (*it == ":protocol" && !connectProtocol)) return "Unknown pseudo-header field.";
      auto& slot = pseudo[it - std::begin(kPseudo)];
      if (slot) return "Duplicated pseudo-header field.";
      if (const char* e = CheckValue(f.Value)) return e;
      slot = f.Value;
      continue;
    }
    regularSeen = true;
    if (const char* e = CheckRegular(f)) return e;
    if (f.Name == "content-length") {
      std::uint64_t n = 0;
      if (!ParseContentLength(f.Value, n)) return "Invalid content-length.";
      if (ContentLength && *ContentLength != n) return "Conflicting content-length values.";
      ContentLength = n;
    } else if (f.Name == "host") {
      host = f.Value;
    }
  }
  const auto& [method, scheme, path, authority, protocol] = pseudo;
  if (!method || method->empty()) return "Missing :method.";
  if (*method == "CONNECT" && !protocol) {
    // RFC 9113 8.5: only :method and :authority.
    if (scheme || path || !authority || authority->empty()) return "Malformed CONNECT request.";
    return {};
  }
  if (protocol && *method != "CONNECT") return ":protocol is only allowed with CONNECT.";
  if (!scheme || scheme->empty()) return "Missing :scheme.";
  if (!path || path->empty()) return "Missing :path.";
  if (!authority && !host) return "Missing :authority and host.";
  if (authority && host && *authority != *host) return ":authority and host differ.";
  return {};
}

std::string H2CheckTrailerFields(std::span<const TkfxHTTP2_TableEntry> fields) {
  for (const auto& f : fields) {
    if (f.Name.empty()) return "Empty header name.";
    if (f.Name[0] == ':') return "Pseudo-header field in trailers.";
    if (const char* e = CheckRegular(f)) return e;
  }
  return {};
}

TkfxHTTP2Fields H2OutgoingFields(std::span<const TkfxHTTP2_TableEntry> fields) {
  // Pseudo-fields first, then the others in their order (one pass each, no second list).
  TkfxHTTP2Fields out;
  out.reserve(fields.size());
  for (const bool pseudo : {true, false}) {
    for (const auto& f : fields) {
      if ((!f.Name.empty() && f.Name[0] == ':') != pseudo) continue;
      // The name is lowered before the filter below, so "Connection" is dropped just as
      // "connection" is. Pseudo-fields skip that filter.
      TkfxHTTP2_TableEntry e{Lower(f.Name), f.Value, f.Sensitive};
      if (pseudo || !IsConnectionSpecific(e.Name)) out.push_back(std::move(e));
    }
  }
  return out;
}

bool H2OutgoingFieldsReady(std::span<const TkfxHTTP2_TableEntry> fields) {
  bool regular = false;
  for (const auto& f : fields) {
    const bool pseudo = !f.Name.empty() && f.Name[0] == ':';
    if (pseudo && regular) return false;
    regular = regular || !pseudo;
    if (HasUpper(f.Name)) return false;
    if (!pseudo && IsConnectionSpecific(f.Name)) return false;
  }
  return true;
}

std::vector<std::string> H2HeaderLines(std::span<const TkfxHTTP2_TableEntry> fields) {
  std::vector<std::string> out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.push_back(f.Name + "=" + f.Value);
  return out;
}

// Returns the first match, comparing names with case. The view points into fields and must not
// outlive them; a field with an empty value gives an empty view, not nullopt.
std::optional<std::string_view> H2FieldValue(std::span<const TkfxHTTP2_TableEntry> fields, std::string_view name) {
  for (const auto& f : fields) {
    if (f.Name == name) return std::string_view(f.Value);
  }
  return std::nullopt;
}

}  // namespace corvane

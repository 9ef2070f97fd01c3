#include "websocket/handshake.h"

#include <cstdint>
#include <stdexcept>

#include "support/text.h"

namespace corvane {

namespace {

// Fixed by RFC 6455 and hashed together with the client's key; clients compute the same value, so
// changing one character makes them reject the handshake.
constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kServerLine = "Server: Corvane 4.4.9";

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Case-insensitive search from the end.
std::size_t RFindText(std::string_view text, std::string_view sub) {
  // Without this test the unsigned subtraction below would wrap when sub is longer than text.
  if (sub.size() > text.size()) return std::string_view::npos;
  // The decrement sits in the test so that i can reach 0 without wrapping: for 5 characters and a
  // sub of 2, i starts at 4 and the positions tried are 3, 2, 1, 0.
  for (std::size_t i = text.size() - sub.size() + 1; i-- > 0;)
    if (SameText(text.substr(i, sub.size()), sub)) return i;
  return std::string_view::npos;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// RFC 6455 4.1: the key is 16 random bytes in Base64, which is always 22 characters and "==".
bool IsValidRFC6455Key(std::string_view key) {
  // The length is tested first, which keeps substr(22) and the 22 index reads below within the
  // key.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (std::size_t i = 0; i < 22; ++i)
    if (!IsBase64Char(key[i])) return false;
  return true;
}

// Returns -1 for anything that is not a hex digit; callers must test for it before combining two
// digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes exactly 8 digits, leading zeros included, so 61 becomes "0000003D". The fixed width keeps
// each number at 4 bytes once the hex is turned back into binary.
void AppendHex32(std::string& out, std::uint32_t v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 15];
}

// The key's digits as one number, divided by its blank count (unsigned 32-bit, as the draft computes it).
std::uint32_t Hixie76KeyValue(std::string_view key) {
  std::uint32_t number = 0, blanks = 0;
  // Characters other than digits and blanks are skipped. For "1a2 b 3" the digits give 123 and
  // there are 2 blanks, so the result is 123 / 2 = 61.
  for (char c : key) {
    if (c >= '0' && c <= '9') {
      number = number * 10u + static_cast<std::uint32_t>(c - '0');
    } else if (c == ' ') {
      ++blanks;
    }
  }
  // Guards the division below against zero.
  if (blanks == 0) throw EkfxWSHandshakeError("Error decoding sec-webSocket-key.");
  return number / blanks;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Parsing

TwsSpecification TkfxWSHandShakeServer_Base::GetSpecification() const {
  return FKey1.empty() ? TwsSpecification::spRFC6455 : TwsSpecification::spHixie76;
}

TkfxWSHandShakeServer::TkfxWSHandShakeServer(const std::vector<std::string>& lines, std::string_view afterHead) {
  Parse(lines, afterHead);
}

TkfxWSHandShakeServer::TkfxWSHandShakeServer(const TkfxHeaderList& headers, std::string_view afterHead) {
  Parse(headers.Lines(), afterHead);
}

void TkfxWSHandShakeServer::Parse(const std::vector<std::string>& lines, std::string_view afterHead) {
  struct Rule {
    std::string_view prefix;
    bool TkfxWSHandShakeServer::*flag;
    std::string TkfxWSHandShakeServer::*value;  // nullptr: nothing kept
    std::string_view mask;                      // "" : no check
    std::string_view error;
  };
  // First matching prefix decides; the header masks only insist on the prefix itself.
  static const Rule kRules[] = {
      {"Upgrade: ", &TkfxWSHandShakeServer::FIsUpgrade, nullptr, "*websocket", "Error Decoding Header: WebSocket"},
      {"Connection: ", &TkfxWSHandShakeServer::FIsConnection, nullptr, "*Upgrade*", "Error Decoding Header: Upgrade"},
      {"Host: ", &TkfxWSHandShakeServer::FIsHost, &TkfxWSHandShakeServer::FHost, "Host: *",
       "Error Decoding Header: Host"},
      {"Sec-WebSocket-Key: ", &TkfxWSHandShakeServer::FIsKey, &TkfxWSHandShakeServer::FKey, "Sec-WebSocket-Key: *",
       "Error Decoding Header: WebSocket-Key"},
      {"Origin: ", &TkfxWSHandShakeServer::FIsOrigin, &TkfxWSHandShakeServer::FOrigin, "Origin: *",
       "Error Decoding Header: Origin"},
      {"Sec-WebSocket-Protocol: ", &TkfxWSHandShakeServer::FIsProtocols, &TkfxWSHandShakeServer::FProtocols, "", ""},
      {"Sec-WebSocket-Version: ", &TkfxWSHandShakeServer::FIsVersion, &TkfxWSHandShakeServer::FVersion,
       "Sec-WebSocket-Version: *", "Error Decoding Header: WebSocket Version"},
      {"Sec-WebSocket-Extensions: ", &TkfxWSHandShakeServer::FIsExtensions, &TkfxWSHandShakeServer::FExtensions, "",
       ""},
      {"Sec-WebSocket-Key1: ", &TkfxWSHandShakeServer::FIsKey1, &TkfxWSHandShakeServer::FKey1, "Sec-WebSocket-Key1: *",
       "Error Decoding Header: WebSocket-Key1"},
      {"Sec-WebSocket-Key2: ", &TkfxWSHandShakeServer::FIsKey2, &TkfxWSHandShakeServer::FKey2, "Sec-WebSocket-Key2: *",
       "Error Decoding Header: WebSocket-Key2"},
  };

  for (const std::string& raw : lines) {
    // Trailing blanks are not part of a header value (HTTP's optional white space); the prefix, with its
    // blank, is matched on the line as sent.
    std::string_view line = raw;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    std::string_view sent = raw;
    if (!sent.empty() && sent.back() == '\r') sent.remove_suffix(1);

    if (StartsText("GET /", line)) {
      FIsGET = true;
      const std::size_t http = RFindText(line, " HTTP/");
      if (http == std::string_view::npos || http < 4 || SameText(line.substr(http + 6), "1.0"))
        throw EkfxWSHandshakeError("Error Decoding Header: GET");
      FGet = std::string(line.substr(4, http - 4));
      continue;
    }
    for (const Rule& r : kRules) {
      if (!StartsText(r.prefix, sent)) continue;
      this->*r.flag = true;
      if (!r.mask.empty() && !TextMatchesMask(line, r.mask)) throw EkfxWSHandshakeError(std::string(r.error));
      if (r.value) this->*r.value = std::string(TrimOWS(sent.substr(r.prefix.size())));
      break;
    }
  }

  if (!FIsKey && !FIsKey1 && !FIsKey2) throw EkfxWSHandshakeError("Error Decoding Header: WebSocket-Key");
  // The accept value is only meaningful for a real 16-byte key; anything else is not an RFC 6455 client.
  if (GetSpecification() == TwsSpecification::spRFC6455 && !IsValidRFC6455Key(FKey))
    throw EkfxWSHandshakeError("Error Decoding Header: WebSocket-Key");

  if (WantsKey3() && afterHead.size() >= kKey3Size) {
    SetKey3(afterHead.substr(0, kKey3Size));
    key3Consumed_ = kKey3Size;
  }
}

bool TkfxWSHandShakeServer::WantsKey3() const {
  // Becomes false once SetKey3 has stored its digits, so a caller can use it to tell whether to
  // keep reading.
  return !FKey1.empty() && !FKey2.empty() && FKey3.empty();
}

void TkfxWSHandShakeServer::SetKey3(std::string_view bytes) {
  if (bytes.size() != kKey3Size) throw std::invalid_argument("SetKey3 takes exactly 8 bytes");
  static constexpr char kHex[] = "0123456789ABCDEF";
  FKey3.clear();
  for (char ch : bytes) {
    // A plain char may be negative for bytes from 0x80 up, which would give a negative table
    // index; the cast keeps both halves in 0 to 15.
    const auto c = static_cast<unsigned char>(ch);
    FKey3 += kHex[c >> 4];
    FKey3 += kHex[c & 15];
  }
}

// ---------------------------------------------------------------------------------------------------------
// Answers

std::string GetWebSocketAccept(std::string_view key) {
  std::string text(key);
  text += kAcceptGUID;
  // The 20 digest bytes become 28 Base64 characters.
  return Base64Encode(DigestSHA1(text));
}

std::string GetHixie76Answer(std::string_view key1, std::string_view key2, std::string_view key3Hex) {
  std::string hex;
  AppendHex32(hex, Hixie76KeyValue(key1));
  AppendHex32(hex, Hixie76KeyValue(key2));
  // An even count keeps the pair loop below from reading past the end, because the two numbers
  // before it always add 16 digits.
  if (key3Hex.size() > 16 || key3Hex.size() % 2 != 0) throw EkfxWSHandshakeError("Error decoding sec-webSocket-key.");
  hex += key3Hex;
  std::string challenge;
  // A full challenge gives 8 + 8 + 16 = 32 digits, hence 16 bytes to hash: the two key numbers,
  // high byte first, then the client's 8 bytes.
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) throw EkfxWSHandshakeError("Error decoding sec-webSocket-key.");
    challenge += static_cast<char>(hi * 16 + lo);
  }
  return DigestMD5(challenge);
}

std::string SelectProtocol(std::string_view offered, std::string_view supported) {
  const std::vector<std::string> client = SplitHeaderList(offered);
  if (client.empty()) return {};
  const std::vector<std::string> server = SplitHeaderList(supported);
  // The client's list is the outer loop, so its preference wins: offered "b, a" against supported
  // "a, b" gives "b". The client's own spelling is returned.
  for (const std::string& c : client)
    for (const std::string& s : server)
      if (SameText(c, s)) return c;
  std::string list;
  for (const std::string& c : client) list += c + "\r\n";
  throw EkfxWSHandshakeError("Error Protocol: " + list + " not supported.");
}

void CheckOrigins(std::string_view origin, std::string_view originsAllowed) {
  if (originsAllowed.empty() || origin.empty()) return;
  for (const std::string& mask : SplitString(originsAllowed, ','))
    if (TextMatchesMask(origin, mask)) return;
  throw EkfxWSHandshakeError("Origin " + std::string(origin) + " not allowed");
}

void BuildResponseRFC6455(TkfxHeaderList& headers, std::string_view protocol, std::string_view key,
                          const TkfxWSExtensions& extensions) {
  headers.AddLine("HTTP/1.1 101 Switching Protocols");
  headers.AddLine("Upgrade: websocket");
  headers.AddLine("Connection: Upgrade");
  if (!protocol.empty()) headers.Add("Sec-WebSocket-Protocol", protocol);
  headers.Add("Sec-WebSocket-Accept", GetWebSocketAccept(key));
  headers.AddLine(kServerLine);
  extensions.WriteHeader(headers);
}

void BuildResponseHixie76(TkfxHeaderList& headers, const TkfxWSHandShakeServer_Base& request,
                          std::string_view protocol) {
  // The status text and the spelling of the Upgrade value differ from the RFC 6455 answer.
  headers.AddLine("HTTP/1.1 101 WebSocket Protocol Handshake");
  headers.AddLine("Upgrade: WebSocket");
  headers.AddLine("Connection: Upgrade");
  headers.Add("Sec-WebSocket-Origin", request.Origin());
  headers.Add("Sec-WebSocket-Location", "ws://" + request.Host() + request.Get());
  // This line is always written; "*" stands in when no sub-protocol was chosen.
  headers.Add("Sec-WebSocket-Protocol", protocol.empty() ? std::string_view("*") : protocol);
  headers.AddLine(kServerLine);
}

TkfxWSHandshakeResult DoServerHandshake(const TkfxWSHandShakeServer& request,
                                        const TkfxWSServerHandshakeConfig& config) {
  TkfxWSHandshakeResult r(request);
  r.Specification = request.GetSpecification();
  r.Resource = request.Get();
  r.Host = request.Host();
  r.Origin = request.Origin();
  r.Protocol = SelectProtocol(request.Protocols(), config.Protocols);
  CheckOrigins(request.Origin(), config.OriginsAllowed);
  r.Extensions.Assign(config.Extensions);

  if (r.Specification == TwsSpecification::spHixie76) {
    BuildResponseHixie76(r.HeadersResponse, request, r.Protocol);
  } else {
    r.Extensions.DecodeExtensions(request.Extensions());
    BuildResponseRFC6455(r.HeadersResponse, r.Protocol, request.Key(), r.Extensions);
  }
  if (config.OnHandshake) config.OnHandshake(r.HeadersResponse);

  r.Answer = r.HeadersResponse.Text();
  r.Answer += "\r\n";
  if (r.Specification == TwsSpecification::spHixie76)
    r.Answer += GetHixie76Answer(request.Key1(), request.Key2(), request.Key3());
  return r;
}

}  // namespace corvane

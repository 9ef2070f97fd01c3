#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "websocket/options.h"

namespace corvane {

// RFC 6455 frame vocabulary shared by the reader, the writer and the connection.

enum class TOpcode { opContinuation, opText, opBinary, opClose, opPing, opPong, opNone };
enum class TPayload { pa7bits, pa16bits, pa64bits };
enum class TwsStreaming { stmNone, stmFirst, stmContinue, stmLast, stmContinueAndLast };
enum class TtcpEOFScanBuffer { eofScanNone, eofScanLatestBytes, eofScanAllBytes };

// Which side of the masking rule the reader enforces: servers require masked frames, clients refuse them.
enum class TwsMasking { mskRequired, mskForbidden, mskAny };

// How a negotiated compression extension uses RSV1: permessage-deflate marks only the first frame of a
// message; the older deflate-frame marks every compressed data frame.
enum class TwsCompressionBit { cbNone, cbPerMessage, cbPerFrame };

// Wire value of a frame opcode; opNone has none and maps to 0xFF.
constexpr std::uint8_t OpcodeWireValue(TOpcode op) {
  switch (op) {
    case TOpcode::opContinuation:
      return 0x0;
    case TOpcode::opText:
      return 0x1;
    case TOpcode::opBinary:
      return 0x2;
    case TOpcode::opClose:
      return 0x8;
    case TOpcode::opPing:
      return 0x9;
    case TOpcode::opPong:
      return 0xA;
    case TOpcode::opNone:
      break;
  }
  return 0xFF;
}

// opNone for the reserved values (3-7, B-F).
constexpr TOpcode OpcodeFromWire(std::uint8_t value) {
  switch (value & 0x0F) {
    case 0x0:
      return TOpcode::opContinuation;
    case 0x1:
      return TOpcode::opText;
    case 0x2:
      return TOpcode::opBinary;
    case 0x8:
      return TOpcode::opClose;
    case 0x9:
      return TOpcode::opPing;
    case 0xA:
      return TOpcode::opPong;
    default:
      return TOpcode::opNone;
  }
}

constexpr bool IsControlOpcode(TOpcode op) {
  return op == TOpcode::opClose || op == TOpcode::opPing || op == TOpcode::opPong;
}

constexpr const char* OpcodeName(TOpcode op) {
  switch (op) {
    case TOpcode::opContinuation:
      return "opContinuation";
    case TOpcode::opText:
      return "opText";
    case TOpcode::opBinary:
      return "opBinary";
    case TOpcode::opClose:
      return "opClose";
    case TOpcode::opPing:
      return "opPing";
    case TOpcode::opPong:
      return "opPong";
    case TOpcode::opNone:
      break;
  }
  return "opNone";
}

// Frame header bits.
inline constexpr std::uint8_t kWSFin = 0x80;
inline constexpr std::uint8_t kWSRsv1 = 0x40;
inline constexpr std::uint8_t kWSRsv2 = 0x20;
inline constexpr std::uint8_t kWSRsv3 = 0x10;
inline constexpr std::uint8_t kWSRsvMask = 0x70;
inline constexpr std::uint8_t kWSMaskBit = 0x80;
inline constexpr std::size_t kWSMaxControlPayload = 125;
inline constexpr std::size_t kWSMaxFrameHeader = 14;  // 2 + 8 length bytes + 4 key bytes

// Close codes (RFC 6455 7.4 and the IANA registry).
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseUnsupportedData = 1003;
inline constexpr int kCloseNoStatus = 1005;  // never on the wire
inline constexpr int kCloseAbnormal = 1006;  // never on the wire
inline constexpr int kCloseInvalidPayload = 1007;
inline constexpr int kClosePolicyViolation = 1008;
inline constexpr int kCloseMessageTooBig = 1009;
inline constexpr int kCloseMandatoryExtension = 1010;
inline constexpr int kCloseInternalError = 1011;
inline constexpr int kCloseServiceRestart = 1012;
inline constexpr int kCloseTryAgainLater = 1013;
inline constexpr int kCloseBadGateway = 1014;
inline constexpr int kCloseTLSHandshake = 1015;  // never on the wire

// Whether a close code may travel in a close frame. 1004 is reserved, 1005, 1006 and 1015 are local
// pseudo-codes, 1016-2999 are unassigned protocol codes; 3000-4999 belong to libraries and applications.
constexpr bool IsValidCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// Error texts reported with the close codes above (the connection raises them as its error messages).
inline constexpr char kMsgContinuationWithoutStart[] = "Unfragmented message after continuation frame with FIN";
inline constexpr char kMsgTextInsideFragmented[] = "OpCode error, received opText after Continuation not finished";
inline constexpr char kMsgBinaryInsideFragmented[] = "OpCode error, received opBinary after Continuation not finished";
inline constexpr char kMsgInvalidOpcode[] = "Invalid Control OptCode";
inline constexpr char kMsgRsvWithoutExtension[] = "Invalid value of RSV while no Extension Negotiated";
inline constexpr char kMsgRsvNotAllowed[] = "Invalid value of RSV for the negotiated Extension";
inline constexpr char kMsgControlFragmented[] = "Control Message must not be fragmented";
inline constexpr char kMsgNotMasked[] = "Message is not masked";
inline constexpr char kMsgMasked[] = "Message must not be masked";
inline constexpr char kMsgControlTooLong[] =
    "Control frames are only allowed to have payload up to and including 125 octets";
inline constexpr char kMsgInvalidPayloadLength[] = "Invalid Payload length";
inline constexpr char kMsgInvalidCloseLength[] = "Invalid Payload length for close code";
inline constexpr char kMsgInvalidCloseCode[] = "Invalid close code";
inline constexpr char kMsgInvalidUTF8[] = "Invalid UTF8 message";
inline constexpr char kMsgMessageTooBig[] = "Message exceeds the maximum message size";
inline constexpr char kMsgOutputLimit[] = "Output limit exceeded: the peer does not read what it is sent";

using TwsMaskKey = std::array<std::uint8_t, 4>;

#if defined(__x86_64__)
// Masks whole 64-byte blocks from p with the 8-byte key pattern when the processor has AVX2; returns how many
// bytes it did (0 without AVX2), the caller does the rest.
std::size_t ApplyWSMaskWide(std::uint8_t* p, std::size_t n, std::uint64_t k64);
#endif

// XORs n bytes at p with the key, starting at key byte `phase` (0-3); returns the phase for the next byte.
// Works eight bytes at a time: payloads are unmasked in place at memory speed.
inline unsigned ApplyWSMask(std::uint8_t* p, std::size_t n, const TwsMaskKey& key, unsigned phase) {
  std::uint8_t k[8];
  for (unsigned i = 0; i < 8; ++i) k[i] = key[(phase + i) & 3];
  std::uint64_t k64;
  std::memcpy(&k64, k, 8);
  std::size_t i = 0;
#if defined(__x86_64__)
  if (n >= 512) i = ApplyWSMaskWide(p, n, k64);  // 64 bytes a step where the processor has AVX2
#endif
#if defined(__SSE2__)
  // Big payloads: 32 bytes a step (the key repeats every 4 bytes, so every 16-byte lane takes the same key).
  const __m128i k128 = _mm_set1_epi64x(static_cast<long long>(k64));
  for (; i + 32 <= n; i += 32) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), _mm_xor_si128(a, k128));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i + 16), _mm_xor_si128(b, k128));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= k64;
    std::memcpy(p + i, &w, 8);
  }
  for (std::size_t j = 0; i < n; ++i, ++j) p[i] ^= k[j];
  return static_cast<unsigned>((phase + n) & 3);
}

// Copies n bytes from src to dst, masking them on the way (one pass; used for client frames).
inline void CopyWSMasked(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const TwsMaskKey& key) {
  std::uint8_t k[8];
  for (unsigned i = 0; i < 8; ++i) k[i] = key[i & 3];
  std::uint64_t k64;
  std::memcpy(&k64, k, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, src + i, 8);
    w ^= k64;
    std::memcpy(dst + i, &w, 8);
  }
  for (std::size_t j = 0; i < n; ++i, ++j) dst[i] = src[i] ^ k[j];
}

}  // namespace corvane

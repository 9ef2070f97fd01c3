#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace corvane {

// RFC 9113 frame vocabulary shared by the frame reader, the frame writer and the stream layer.

// Ordinals 0 to 9 are the wire type codes; any other code reads as h2ftUNKNOWN.
enum class Th2FrameType : std::uint8_t {
  h2ftDATA,
  h2ftHEADERS,
  h2ftPRIORITY,
  h2ftRST_STREAM,
  h2ftSETTINGS,
  h2ftPUSH_PROMISE,
  h2ftPING,
  h2ftGOAWAY,
  h2ftWINDOW_UPDATE,
  h2ftCONTINUATION,
  h2ftUNKNOWN
};

enum class Th2FrameRole { h2frClientRead, h2frClientWrite, h2frServerRead, h2frServerWrite };

enum class TkfxHTTP2ReadState { h2rsHeader, h2rsPayload, h2rsHeaderWait, h2rsPayloadWait };

constexpr Th2FrameType FrameTypeFromWire(std::uint8_t code) {
  return code <= static_cast<std::uint8_t>(Th2FrameType::h2ftCONTINUATION) ? static_cast<Th2FrameType>(code)
                                                                           : Th2FrameType::h2ftUNKNOWN;
}

inline constexpr std::size_t kH2FrameHeaderSize = 9;
inline constexpr std::uint32_t kH2MinMaxFrameSize = 16384;     // the initial and smallest SETTINGS_MAX_FRAME_SIZE
inline constexpr std::uint32_t kH2MaxMaxFrameSize = 16777215;  // 2^24-1, the largest a length field holds
inline constexpr std::uint32_t kH2MaxWindowSize = 2147483647;  // 2^31-1
inline constexpr std::uint32_t kH2StreamIdMask = 0x7FFFFFFF;   // without the reserved bit
inline constexpr std::uint32_t kH2ExclusiveBit = 0x80000000;

// Flag bits as on the wire.
inline constexpr std::uint8_t kH2FlagEndStream = 0x1;
inline constexpr std::uint8_t kH2FlagAck = 0x1;
inline constexpr std::uint8_t kH2FlagEndHeaders = 0x4;
inline constexpr std::uint8_t kH2FlagPadded = 0x8;
inline constexpr std::uint8_t kH2FlagPriority = 0x20;

// SETTINGS identifiers this side understands; others are carried through and ignored.
enum : std::uint16_t {
  kH2SettingsHeaderTableSize = 1,
  kH2SettingsEnablePush = 2,
  kH2SettingsMaxConcurrentStreams = 3,
  kH2SettingsInitialWindowSize = 4,
  kH2SettingsMaxFrameSize = 5,
  kH2SettingsMaxHeaderListSize = 6,
  kH2SettingsEnableConnectProtocol = 8,  // RFC 8441
};

// The 9-octet header of the frame being read (or last read), as on the wire except for the reserved bit.
struct TkfxHTTP2_FrameHeader {
  std::uint32_t Length = 0;
  Th2FrameType FrameType = Th2FrameType::h2ftUNKNOWN;
  std::uint8_t WireType = 0xFF;
  std::uint8_t Flags = 0;
  std::uint32_t StreamIdentifier = 0;
};

// The last frame read, for CONTINUATION sequencing: EndHeaders is false while a header block is open.
struct TkfxHTTP2_Frame_Record {
  Th2FrameType FrameType = Th2FrameType::h2ftUNKNOWN;
  std::uint32_t StreamIdentifier = 0;
  bool EndHeaders = true;
};

// Per-type frame records. The reader fills them from the wire; the writer builds frames from them. Every record
// carries its stream identifier. Stream dependencies are kept raw (the exclusive bit included); stream
// identifiers never carry the reserved bit.

struct TkfxHTTP2_Frame_Data {
  std::uint32_t StreamIdentifier = 0;
  bool EndStream = false;
  bool Padded = false;
  std::uint8_t PadLength = 0;
  std::string Data;
  bool operator==(const TkfxHTTP2_Frame_Data&) const = default;
};

// A whole header block: the HEADERS fragment and those of its CONTINUATION frames joined, still HPACK-encoded.
// Padding and priority are those of the HEADERS frame.
struct TkfxHTTP2_Frame_Headers {
  std::uint32_t StreamIdentifier = 0;
  bool EndStream = false;
  bool Padded = false;
  std::uint8_t PadLength = 0;
  bool Priority = false;
  std::uint32_t StreamDependency = 0;
  std::uint8_t Weight = 0;
  std::string HeaderBlock;
  bool operator==(const TkfxHTTP2_Frame_Headers&) const = default;
};

struct TkfxHTTP2_Frame_Priority {
  std::uint32_t StreamIdentifier = 0;
  std::uint32_t StreamDependency = 0;
  std::uint8_t Weight = 0;
  bool operator==(const TkfxHTTP2_Frame_Priority&) const = default;
};

struct TkfxHTTP2_Frame_RSTStream {
  std::uint32_t StreamIdentifier = 0;
  std::uint32_t ErrorCode = 0;  // raw: a peer may send codes this side does not know
  bool operator==(const TkfxHTTP2_Frame_RSTStream&) const = default;
};

struct TkfxHTTP2Setting {
  std::uint16_t Identifier = 0;
  std::uint32_t Value = 0;
  bool operator==(const TkfxHTTP2Setting&) const = default;
};

// The entries in wire order: a SETTINGS frame changes only the parameters it names, so the frame is a list of
// changes, not a set of values (TkfxHTTP2Settings holds the values).
struct TkfxHTTP2_Frame_Settings {
  std::uint32_t StreamIdentifier = 0;
  bool ACK = false;
  std::vector<TkfxHTTP2Setting> Entries;
  bool operator==(const TkfxHTTP2_Frame_Settings&) const = default;
};

struct TkfxHTTP2_Frame_PushPromise {
  std::uint32_t StreamIdentifier = 0;
  bool Padded = false;
  std::uint8_t PadLength = 0;
  std::uint32_t PromisedStreamid = 0;
  std::string HeaderBlock;
  bool operator==(const TkfxHTTP2_Frame_PushPromise&) const = default;
};

using TkfxHTTP2PingPayload = std::array<std::uint8_t, 8>;

struct TkfxHTTP2_Frame_Ping {
  std::uint32_t StreamIdentifier = 0;
  bool ACK = false;
  TkfxHTTP2PingPayload PayLoad{};
  bool operator==(const TkfxHTTP2_Frame_Ping&) const = default;
};

struct TkfxHTTP2_Frame_GoAway {
  std::uint32_t StreamIdentifier = 0;
  std::uint32_t LastStreamid = 0;
  std::uint32_t ErrorCode = 0;
  std::string AdditionalDebugData;  // opaque octets
  bool operator==(const TkfxHTTP2_Frame_GoAway&) const = default;
};

struct TkfxHTTP2_Frame_WindowUpdate {
  std::uint32_t StreamIdentifier = 0;
  std::uint32_t WindowSizeIncrement = 0;
  bool operator==(const TkfxHTTP2_Frame_WindowUpdate&) const = default;
};

// One frame as delivered: the alternative's index is the Th2FrameType ordinal. CONTINUATION never appears on
// its own, its fragments are part of the HEADERS or PUSH_PROMISE record.
using TkfxHTTP2FrameRecord =
    std::variant<TkfxHTTP2_Frame_Data, TkfxHTTP2_Frame_Headers, TkfxHTTP2_Frame_Priority, TkfxHTTP2_Frame_RSTStream,
                 TkfxHTTP2_Frame_Settings, TkfxHTTP2_Frame_PushPromise, TkfxHTTP2_Frame_Ping, TkfxHTTP2_Frame_GoAway,
                 TkfxHTTP2_Frame_WindowUpdate>;

inline Th2FrameType RecordType(const TkfxHTTP2FrameRecord& r) {
  return static_cast<Th2FrameType>(r.index());
}

// A connection's view of one side's SETTINGS, starting from the RFC defaults. Unlimited values are the largest
// 32-bit value.
struct TkfxHTTP2Settings {
  std::uint32_t HeaderTableSize = 4096;
  bool EnablePush = true;
  std::uint32_t MaxConcurrentStreams = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t InitialWindowSize = 65535;
  std::uint32_t MaxFrameSize = kH2MinMaxFrameSize;
  std::uint32_t MaxHeaderListSize = std::numeric_limits<std::uint32_t>::max();
  bool EnableConnectProtocol = false;

  // Applies the entries of a frame the reader has validated, in order (a later entry wins).
  void Apply(const TkfxHTTP2_Frame_Settings& frame);
  // The entries that announce these values: one per value that differs from its default, in identifier order.
  std::vector<TkfxHTTP2Setting> Entries() const;
  bool operator==(const TkfxHTTP2Settings&) const = default;
};

}  // namespace corvane

/*
 * Turns frame records into HTTP/2 wire bytes, appended to the caller's string behind whatever it
 * already holds, so several frames can be gathered into one buffer. Write picks the method for the
 * record's type; HEADERS and PUSH_PROMISE only build their leading fields and share WriteBlock,
 * which splits the block. The one state kept between calls is maxFrameSize_, which bounds DATA,
 * header blocks and GOAWAY debug data. A new peer limit therefore affects only frames written
 * after ApplyPeerSettings or SetMaxFrameSize.
 */
#include "http2/frame_writer.h"

#include <algorithm>
#include <string_view>

namespace corvane {

namespace {

// Shifting puts the high octet first whatever the host's byte order: 0x00010203 goes out as 00 01
// 02 03.
void Put32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

}  // namespace

void AppendH2FrameHeader(std::string& out, std::uint32_t length, Th2FrameType type, std::uint8_t flags,
                         std::uint32_t streamIdentifier) {
  const std::uint32_t id = streamIdentifier & kH2StreamIdMask;
  // The length has 24 bits, so 16384 becomes 00 40 00 and higher bits would be lost; callers pass
  // the exact payload size that they append next. The type needs no table because its ordinal is
  // the wire code.
  const char header[9] = {static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length),
                          static_cast<char>(type),         static_cast<char>(flags),       static_cast<char>(id >> 24),
                          static_cast<char>(id >> 16),     static_cast<char>(id >> 8),     static_cast<char>(id)};
  out.append(header, sizeof header);  // one append: every frame of every answer passes here
}

void TkfxHTTP2_FrameWriter::SetMaxFrameSize(std::uint32_t size) {
  // The lower bound matters to the code below: WriteBlock and WriteGoAway subtract their fixed
  // fields from this limit unsigned, and a tiny value would wrap around. A size of 0 becomes
  // 16384.
  maxFrameSize_ = std::clamp(size, kH2MinMaxFrameSize, kH2MaxMaxFrameSize);
}

void TkfxHTTP2_FrameWriter::ApplyPeerSettings(const TkfxHTTP2_Frame_Settings& frame) {
  if (frame.ACK) return;
  // No early exit: if the parameter is repeated, the last entry wins.
  for (const auto& e : frame.Entries) {
    if (e.Identifier == kH2SettingsMaxFrameSize) SetMaxFrameSize(e.Value);
  }
}

void TkfxHTTP2_FrameWriter::Write(std::string& out, const TkfxHTTP2FrameRecord& frame) {
  std::visit(
      [&](const auto& f) {
        using R = std::decay_t<decltype(f)>;
        // The lambda is instantiated once per alternative, and if constexpr drops the calls that
        // would not compile for that type. A new alternative needs its own line here, since
        // without one it would compile and write nothing.
        if constexpr (std::is_same_v<R, TkfxHTTP2_Frame_Data>) WriteData(out, f);
        if constexpr (std::is_same_v<R, TkfxHTTP2_Frame_Headers>) WriteHeaders(out, f);
        if constexpr (std::is_same_v<R, TkfxHTTP2_Frame_Priority>) WritePriority(out, f);
        if constexpr (std::is_same_v<R, TkfxHTTP2_Frame_RSTStream>) WriteRSTStream(out, f);
        if constexpr (std::is_same_v<R, TkfxHTTP2_Frame_Settings>) WriteSettings(out, f);
        if constexpr (std::is_same_v<R, TkfxHTTP2_Frame_PushPromise>) WritePushPromise(out, f);
        if constexpr (std::is_same_v<R, TkfxHTTP2_Frame_Ping>) WritePing(out, f);
        if constexpr (std::is_same_v<R, TkfxHTTP2_Frame_GoAway>) WriteGoAway(out, f);
        if constexpr (std::is_same_v<R, TkfxHTTP2_Frame_WindowUpdate>) WriteWindowUpdate(out, f);
      },
      frame);
}

void TkfxHTTP2_FrameWriter::WriteData(std::string& out, const TkfxHTTP2_Frame_Data& f) {
  // The pad length octet counts as payload too, so a padded frame with PadLength 0 still costs one
  // octet.
  const std::size_t padding = f.Padded ? 1 + std::size_t{f.PadLength} : 0;
  std::string_view d = f.Data;
  // Full frames go out without flags until the rest fits together with its padding. The loop ends
  // because padding takes at most 256 octets, so an emptied rest fits. At a limit of 16384, 40000
  // unpadded octets give frames of 16384, 16384 and 7232.
  for (;;) {
    if (d.size() + padding <= maxFrameSize_) {
      std::uint8_t flags = f.EndStream ? kH2FlagEndStream : 0;
      if (f.Padded) flags |= kH2FlagPadded;
      AppendH2FrameHeader(out, static_cast<std::uint32_t>(d.size() + padding), Th2FrameType::h2ftDATA, flags,
                          f.StreamIdentifier);
      if (f.Padded) out += static_cast<char>(f.PadLength);
      out.append(d);
      // PadLength may be nonzero in a record that is not Padded, so the flag decides.
      out.append(f.Padded ? f.PadLength : 0, '\0');
      return;
    }
    // Data that fits only without its padding leaves the padding to a frame of its own.
    const std::size_t n = std::min<std::size_t>(d.size(), maxFrameSize_);
    // With 16380 octets and PadLength 10 the total is 16391, over 16384: this frame takes all
    // 16380, and the next round writes an empty one with 11 octets of padding and any END_STREAM.
    AppendH2FrameHeader(out, static_cast<std::uint32_t>(n), Th2FrameType::h2ftDATA, 0, f.StreamIdentifier);
    out.append(d.substr(0, n));
    d.remove_prefix(n);
  }
}

void TkfxHTTP2_FrameWriter::WriteBlock(std::string& out, Th2FrameType type, std::uint8_t flags,
                                       std::uint32_t streamIdentifier, std::string_view prefix, std::uint8_t padLength,
                                       std::string_view block) {
  // The prefix and padding take at most 1 + 5 + 255 octets, far below the smallest frame size.
  const std::size_t room = maxFrameSize_ - prefix.size() - padLength;
  std::string_view rest = block;
  const std::size_t first = std::min(rest.size(), room);
  // An empty block also ends here, as one frame with END_HEADERS. With a 5-octet priority prefix,
  // no padding and a limit of 16384, a block of 20000 puts 16379 octets here and leaves 3621 for
  // one CONTINUATION.
  if (first == rest.size()) flags |= kH2FlagEndHeaders;
  AppendH2FrameHeader(out, static_cast<std::uint32_t>(prefix.size() + first + padLength), type, flags,
                      streamIdentifier);
  out += prefix;
  out.append(rest.substr(0, first));
  out.append(padLength, '\0');
  rest.remove_prefix(first);
  // CONTINUATION has neither prefix nor padding, so each may use the full limit. All are appended
  // within this call, which keeps other frames from landing inside the block.
  while (!rest.empty()) {
    const std::size_t n = std::min<std::size_t>(rest.size(), maxFrameSize_);
    AppendH2FrameHeader(out, static_cast<std::uint32_t>(n), Th2FrameType::h2ftCONTINUATION,
                        n == rest.size() ? kH2FlagEndHeaders : 0, streamIdentifier);
    out.append(rest.substr(0, n));
    rest.remove_prefix(n);
  }
}

void TkfxHTTP2_FrameWriter::WriteHeaders(std::string& out, const TkfxHTTP2_Frame_Headers& f) {
  std::uint8_t flags = f.EndStream ? kH2FlagEndStream : 0;
  std::string prefix;
  // The order of the prefix is the wire layout: pad length first, then dependency and weight.
  if (f.Padded) {
    flags |= kH2FlagPadded;
    prefix += static_cast<char>(f.PadLength);
  }
  if (f.Priority) {
    flags |= kH2FlagPriority;
    // Not masked, unlike stream identifiers: the top bit is the exclusive flag, so 0x80000003
    // means an exclusive dependency on stream 3.
    Put32(prefix, f.StreamDependency);
    prefix += static_cast<char>(f.Weight);
  }
  // WriteBlock pads by the count alone, so an unpadded record must pass 0 whatever its PadLength
  // holds.
  WriteBlock(out, Th2FrameType::h2ftHEADERS, flags, f.StreamIdentifier, prefix, f.Padded ? f.PadLength : 0,
             f.HeaderBlock);
}

void TkfxHTTP2_FrameWriter::WriteHeaderBlock(std::string& out, std::uint32_t streamIdentifier, bool endStream,
                                             std::string_view block) {
  WriteBlock(out, Th2FrameType::h2ftHEADERS, endStream ? kH2FlagEndStream : 0, streamIdentifier, {}, 0, block);
}

void TkfxHTTP2_FrameWriter::WritePushPromise(std::string& out, const TkfxHTTP2_Frame_PushPromise& f) {
  std::uint8_t flags = 0;
  std::string prefix;
  if (f.Padded) {
    flags |= kH2FlagPadded;
    prefix += static_cast<char>(f.PadLength);
  }
  // The promised identifier is always present, which makes the prefix 4 octets, or 5 with a pad
  // length.
  Put32(prefix, f.PromisedStreamid & kH2StreamIdMask);
  WriteBlock(out, Th2FrameType::h2ftPUSH_PROMISE, flags, f.StreamIdentifier, prefix, f.Padded ? f.PadLength : 0,
             f.HeaderBlock);
}

void TkfxHTTP2_FrameWriter::WritePriority(std::string& out, const TkfxHTTP2_Frame_Priority& f) {
  AppendH2FrameHeader(out, 5, Th2FrameType::h2ftPRIORITY, 0, f.StreamIdentifier);
  Put32(out, f.StreamDependency);
  out += static_cast<char>(f.Weight);
}

void TkfxHTTP2_FrameWriter::WriteRSTStream(std::string& out, const TkfxHTTP2_Frame_RSTStream& f) {
  AppendH2FrameHeader(out, 4, Th2FrameType::h2ftRST_STREAM, 0, f.StreamIdentifier);
  Put32(out, f.ErrorCode);
}

void TkfxHTTP2_FrameWriter::WriteSettings(std::string& out, const TkfxHTTP2_Frame_Settings& f) {
  // An acknowledgement must have an empty payload, so any Entries in the record are left out.
  if (f.ACK) {
    AppendH2FrameHeader(out, 0, Th2FrameType::h2ftSETTINGS, kH2FlagAck, 0);
    return;
  }
  // Each entry takes 6 octets, a 16-bit identifier and a 32-bit value, so three entries give a
  // length of 18.
  AppendH2FrameHeader(out, static_cast<std::uint32_t>(6 * f.Entries.size()), Th2FrameType::h2ftSETTINGS, 0, 0);
  for (const auto& e : f.Entries) {
    out += static_cast<char>(e.Identifier >> 8);
    out += static_cast<char>(e.Identifier);
    Put32(out, e.Value);
  }
}

void TkfxHTTP2_FrameWriter::WritePing(std::string& out, const TkfxHTTP2_Frame_Ping& f) {
  AppendH2FrameHeader(out, 8, Th2FrameType::h2ftPING, f.ACK ? kH2FlagAck : 0, 0);
  out.append(reinterpret_cast<const char*>(f.PayLoad.data()), f.PayLoad.size());
}

void TkfxHTTP2_FrameWriter::WriteGoAway(std::string& out, const TkfxHTTP2_Frame_GoAway& f) {
  // Debug data is diagnostic only: what does not fit one frame is cut.
  const std::size_t debug = std::min<std::size_t>(f.AdditionalDebugData.size(), maxFrameSize_ - 8);
  // The 8 octets are the last stream identifier and the error code; at a limit of 16384 up to
  // 16376 octets of debug data remain.
  AppendH2FrameHeader(out, static_cast<std::uint32_t>(8 + debug), Th2FrameType::h2ftGOAWAY, 0, 0);
  Put32(out, f.LastStreamid & kH2StreamIdMask);
  Put32(out, f.ErrorCode);
  out.append(f.AdditionalDebugData, 0, debug);
}

void TkfxHTTP2_FrameWriter::WriteWindowUpdate(std::string& out, const TkfxHTTP2_Frame_WindowUpdate& f) {
  AppendH2FrameHeader(out, 4, Th2FrameType::h2ftWINDOW_UPDATE, 0, f.StreamIdentifier);
  // The increment has 31 bits, and the reserved bit above it is sent as 0.
  Put32(out, f.WindowSizeIncrement & kH2StreamIdMask);
}

}  // namespace corvane

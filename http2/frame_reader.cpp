/*
 * Turns an octet stream, split at arbitrary points, into parsed and validated HTTP/2 frames. Feed
 * gathers the frame header, has CheckHeader judge it before a payload octet is stored, then
 * collects the payload and lets FinishFrame parse it into frame_. Header block fragments pile up
 * in block_ through AddFragment, so HEADERS or PUSH_PROMISE surfaces once, with its whole block.
 * Each Feed call reports at most one event and how much input it used, and the caller feeds the
 * rest again. A stream error leaves the reader usable, while a connection error stops it for good.
 */
#include "http2/frame_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace corvane {

namespace {

// A payload buffer that once held a large frame is given back rather than kept for the connection's life.
constexpr std::size_t kKeepPayloadCapacity = 1024 * 1024;

// Big-endian read of four octets, which the caller must know are there: 00 00 01 02 gives 258.
// Going through unsigned char keeps octets from 0x80 up from being sign-extended where char is
// signed, and widening before the shift keeps a high first octet out of the sign bit of an int.
std::uint32_t Get32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

std::uint16_t Get16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>((u[0] << 8) | u[1]);
}

// Only these types define PADDED; on the others the bit means nothing.
bool Padded(Th2FrameType type, std::uint8_t flags) {
  return (type == Th2FrameType::h2ftDATA || type == Th2FrameType::h2ftHEADERS ||
          type == Th2FrameType::h2ftPUSH_PROMISE) &&
         (flags & kH2FlagPadded) != 0;
}

// Octets a frame must hold besides its header block fragment and padding: the pad-length octet, the priority
// fields of HEADERS, the promised stream of PUSH_PROMISE.
std::uint32_t FixedFields(Th2FrameType type, std::uint8_t flags) {
  // A HEADERS frame with both PADDED and PRIORITY needs 1 + 5 = 6 octets, a padded PUSH_PROMISE 1
  // + 4 = 5.
  std::uint32_t n = Padded(type, flags) ? 1 : 0;
  if (type == Th2FrameType::h2ftHEADERS && (flags & kH2FlagPriority)) n += 5;
  if (type == Th2FrameType::h2ftPUSH_PROMISE) n += 4;
  return n;
}

}  // namespace

TkfxHTTP2_FrameReader::TkfxHTTP2_FrameReader(TkfxHTTP2FrameReaderOptions options) : options_(options) {}

// The two Wait states mean that part of the header or payload has already arrived. After a
// connection error hdrLen_ is 0, so a failed reader reports h2rsHeader; this state alone does not
// reveal the failure.
TkfxHTTP2ReadState TkfxHTTP2_FrameReader::ReadState() const {
  if (state_ == State::Payload) {
    return got_ > 0 ? TkfxHTTP2ReadState::h2rsPayloadWait : TkfxHTTP2ReadState::h2rsPayload;
  }
  return hdrLen_ > 0 ? TkfxHTTP2ReadState::h2rsHeaderWait : TkfxHTTP2ReadState::h2rsHeader;
}

// Throws the error last stored by ConnectionError or StreamError, so it belongs after Feed
// returned Event::Error. Stream ids are masked when the header is read, so the cast to a signed id
// loses nothing.
void TkfxHTTP2_FrameReader::RaiseError() const {
  throw TkfxHTTP2Exception(error_.ErrorCode, error_.Message, error_.ErrorResponse,
                           static_cast<std::int32_t>(error_.StreamIdentifier));
}

// Final: failed_ makes every later Feed return an error with no input used. The swaps release the
// buffers' memory, which clear() would keep. They also invalidate any view into payload_, so
// callers must return at once and not touch their view again.
TkfxHTTP2_FrameReader::Outcome TkfxHTTP2_FrameReader::ConnectionError(Th2ErrorCodes code, std::string message) {
  error_ = {code, Th2ErrorResponse::h2errGO_AWAY, 0, std::move(message)};
  failed_ = true;
  state_ = State::Failed;
  std::string().swap(payload_);
  std::string().swap(block_);
  return Outcome::ConnectionError;
}

// Only records the error; failed_ and state_ stay as they are, so the next Feed starts at the
// following frame header. The caller has to see that the bad frame's payload is consumed, or its
// octets would be read as a header.
TkfxHTTP2_FrameReader::Outcome TkfxHTTP2_FrameReader::StreamError(Th2ErrorCodes code, std::string message) {
  error_ = {code, Th2ErrorResponse::h2errRST_STREAM, header_.StreamIdentifier, std::move(message)};
  return Outcome::StreamError;
}

TkfxHTTP2_FrameReader::Result TkfxHTTP2_FrameReader::Feed(const std::uint8_t* input, std::size_t size) {
  if (failed_) return {Event::Error, 0};
  std::size_t used = 0;
  for (;;) {
    if (state_ == State::Header) {
      // The nine header octets may arrive over several calls; hdrLen_ counts those held so far.
      // The copy is guarded because input may be null when size is 0.
      const std::size_t take = std::min(kH2FrameHeaderSize - hdrLen_, size - used);
      if (take > 0) std::memcpy(hdr_ + hdrLen_, input + used, take);
      hdrLen_ += take;
      used += take;
      pos_ += take;
      if (hdrLen_ < kH2FrameHeaderSize) return {Event::NeedMore, used};
      hdrLen_ = 0;
      // A 24-bit big-endian length that leaves out the header itself: 00 40 00 is 16384.
      header_.Length = (std::uint32_t{hdr_[0]} << 16) | (std::uint32_t{hdr_[1]} << 8) | hdr_[2];
      header_.WireType = hdr_[3];
      header_.FrameType = FrameTypeFromWire(hdr_[3]);
      header_.Flags = hdr_[4];
      header_.StreamIdentifier = Get32(reinterpret_cast<const char*>(hdr_ + 5)) & kH2StreamIdMask;
      skip_ = false;
      pendingStreamError_ = false;
      // Checking here, with no payload stored, means an oversized or misplaced frame is refused on
      // its header alone. The count returned then covers the header but none of the payload.
      if (CheckHeader() == Outcome::ConnectionError) return {Event::Error, used};
      state_ = State::Payload;
      got_ = 0;
      if (payload_.capacity() > kKeepPayloadCapacity) {
        std::string().swap(payload_);
      } else {
        payload_.clear();
      }
    }
    // Takes no more than this frame still lacks, leaving octets of the next frame to the next
    // round or call. For an empty payload this is 0 and the frame finishes at once, without
    // waiting for more input.
    const std::size_t take = std::min<std::size_t>(header_.Length - got_, size - used);
    // A skipped payload is counted but not stored, so a frame being ignored costs no memory and
    // the reader still finds the next header.
    if (!skip_ && take > 0) payload_.append(reinterpret_cast<const char*>(input + used), take);
    used += take;
    pos_ += take;
    got_ += static_cast<std::uint32_t>(take);
    if (got_ < header_.Length) return {Event::NeedMore, used};
    // Must come before FinishFrame: a connection error in there sets State::Failed, which this
    // assignment would otherwise overwrite.
    state_ = State::Header;
    switch (FinishFrame()) {
      // An ignored frame or an unfinished header block gives the caller nothing to act on, so the
      // loop goes on with the remaining input.
      case Outcome::Nothing:
        break;
      case Outcome::Frame:
        return {Event::Frame, used};
      case Outcome::StreamError:
      case Outcome::ConnectionError:
        return {Event::Error, used};
    }
  }
}

// Returns ConnectionError or Nothing. A stream error found here is held in pendingStreamError_
// until the payload has been passed over. FinishFrame relies on the length checks below and reads
// the fixed fields without testing again.
TkfxHTTP2_FrameReader::Outcome TkfxHTTP2_FrameReader::CheckHeader() {
  using T = Th2FrameType;
  using C = Th2ErrorCodes;
  const T type = header_.FrameType;
  const std::uint32_t len = header_.Length;
  const std::uint32_t sid = header_.StreamIdentifier;
  const std::uint8_t flags = header_.Flags;

  // RFC 9113 6.2, 6.10: once a header block is open, only its CONTINUATION frames may follow, whatever the type.
  if (InHeaderBlock()) {
    // Unknown types are normally skipped, but inside a header block they are as fatal as any other
    // interruption, so this test must precede the skipping below.
    if (type == T::h2ftUNKNOWN) {
      return ConnectionError(C::h2erPROTOCOL_ERROR, "UNKNOWN frame must be preceded by Frame with no EndHeaders.");
    }
    if (type != T::h2ftCONTINUATION) {
      return ConnectionError(C::h2erPROTOCOL_ERROR, "A header block must be followed by its CONTINUATION frames.");
    }
    if (sid != lastFrame_.StreamIdentifier) {
      return ConnectionError(C::h2erPROTOCOL_ERROR, "CONTINUATION frame must be on the stream of its header block.");
    }
  } else if (type == T::h2ftCONTINUATION) {
    return ConnectionError(C::h2erPROTOCOL_ERROR, "CONTINUATION frame must be preceded by Frame with no EndHeaders.");
  }

  // 4.2. Oversized frames always end the connection: a DATA frame's octets count against the connection
  // window, and the rest carry header blocks or connection state.
  if (len > options_.MaxFrameSize) {
    return ConnectionError(C::h2erFRAME_SIZE_ERROR,
                           "Frame size greater than MaxFrameSize: " + std::to_string(options_.MaxFrameSize));
  }

  // Stream identifier rules, 6.1 to 6.10.
  switch (type) {
    case T::h2ftDATA:
      if (sid == 0) return ConnectionError(C::h2erPROTOCOL_ERROR, "DATA FRAME: Stream Identifier can not be zero.");
      break;
    case T::h2ftHEADERS:
      if (sid == 0) return ConnectionError(C::h2erPROTOCOL_ERROR, "HEADER FRAME: Stream Identifier can not be zero.");
      break;
    case T::h2ftPRIORITY:
      if (sid == 0) {
        return ConnectionError(C::h2erPROTOCOL_ERROR, "PRIORITY FRAME: Stream Identifier can not be zero.");
      }
      break;
    case T::h2ftRST_STREAM:
      if (sid == 0) {
        return ConnectionError(C::h2erPROTOCOL_ERROR, "RST_STREAM FRAME: Stream Identifier can not be zero.");
      }
      break;
    case T::h2ftSETTINGS:
      if (sid != 0) {
        return ConnectionError(C::h2erPROTOCOL_ERROR,
                               "SETTINGS FRAME: Stream Identifier can not be greater than zero.");
      }
      break;
    case T::h2ftPUSH_PROMISE:
      if (sid == 0) {
        return ConnectionError(C::h2erPROTOCOL_ERROR, "PUSH PROMISE FRAME: Stream Identifier can not be zero.");
      }
      break;
    case T::h2ftPING:
      if (sid != 0) {
        return ConnectionError(C::h2erPROTOCOL_ERROR, "PING FRAME: Stream Identifier can not be greater than zero.");
      }
      break;
    case T::h2ftGOAWAY:
      if (sid != 0) {
        return ConnectionError(C::h2erPROTOCOL_ERROR, "GO AWAY: Stream Identifier can not be greater than zero.");
      }
      break;
    default:  // WINDOW_UPDATE: any stream; CONTINUATION: matched to its block above; unknown: ignored
      break;
  }

  // Lengths each type's layout requires.
  switch (type) {
    case T::h2ftDATA:
    case T::h2ftHEADERS:
    case T::h2ftPUSH_PROMISE:
      // Equality is allowed: a HEADERS frame may carry an empty fragment and DATA may carry no
      // data.
      if (len < FixedFields(type, flags)) {
        return ConnectionError(C::h2erFRAME_SIZE_ERROR, "Frame is too short for its fields.");
      }
      break;
    case T::h2ftPRIORITY:
      // 6.3: a stream error; the frame is skipped and reading goes on.
      if (len != 5) {
        skip_ = true;
        pendingStreamError_ = true;
        // The returned outcome is dropped on purpose. Acting on it now would leave the payload
        // unread; FinishFrame reports the stored error once those octets are gone.
        StreamError(C::h2erFRAME_SIZE_ERROR, "Frame Size Error.");
      }
      break;
    case T::h2ftRST_STREAM:
      if (len != 4) return ConnectionError(C::h2erFRAME_SIZE_ERROR, "Frame Size Error.");
      break;
    case T::h2ftSETTINGS:
      if ((flags & kH2FlagAck) && len != 0) {
        return ConnectionError(C::h2erFRAME_SIZE_ERROR, "When Settings FRAME has ACK enabled, payload must be empty.");
      }
      // An empty SETTINGS frame passes, since 0 is a multiple of 6.
      if (len % 6 != 0) {
        return ConnectionError(C::h2erFRAME_SIZE_ERROR, "SETTINGS FRAME: Payload must be multiple of 6 octets.");
      }
      break;
    case T::h2ftPING:
      if (len != 8) return ConnectionError(C::h2erFRAME_SIZE_ERROR, "PING FRAME: Frame size must be 8 octets.");
      break;
    case T::h2ftGOAWAY:
      if (len < 8) return ConnectionError(C::h2erFRAME_SIZE_ERROR, "GO AWAY: Payload must be at least 8 octets.");
      break;
    case T::h2ftWINDOW_UPDATE:
      if (len != 4) return ConnectionError(C::h2erFRAME_SIZE_ERROR, "WINDOW UPDATE FRAME: Payload must be 4 octets.");
      break;
    case T::h2ftCONTINUATION:
      // CONTINUATION has no padding or fixed fields, so its length is exactly what block_ would
      // grow by and can be refused before buffering. With a limit of 65536 and 60000 octets held,
      // a frame of 6000 stops here. HEADERS and PUSH_PROMISE are measured in AddFragment, after
      // their other fields are removed.
      if (block_.size() + len > options_.MaxHeaderBlockSize) {
        return ConnectionError(C::h2erENHANCE_YOUR_CALM, "Header block exceeds the size limit.");
      }
      break;
    case T::h2ftUNKNOWN:
      skip_ = true;
      break;
  }

  // 8.4: only a server pushes.
  if (type == T::h2ftPUSH_PROMISE && options_.Role == Th2FrameRole::h2frServerRead) {
    return ConnectionError(C::h2erPROTOCOL_ERROR, "PUSH_PROMISE frame cannot be sent by a client.");
  }

  // Remembered for judging the next header: a CONTINUATION must match this stream id. EndHeaders
  // is true for types that carry no header block, so only HEADERS, PUSH_PROMISE or CONTINUATION
  // without the flag leaves a block open.
  lastFrame_.FrameType = type;
  lastFrame_.StreamIdentifier = sid;
  lastFrame_.EndHeaders = (type != T::h2ftHEADERS && type != T::h2ftPUSH_PROMISE && type != T::h2ftCONTINUATION) ||
                          (flags & kH2FlagEndHeaders) != 0;
  return Outcome::Nothing;
}

// Appends one piece of a header block and completes the frame on the last one. The HEADERS or
// PUSH_PROMISE that opened the block must already be in frame_; CheckHeader lets no other frame in
// between that could replace it.
TkfxHTTP2_FrameReader::Outcome TkfxHTTP2_FrameReader::AddFragment(std::string_view fragment, bool endHeaders) {
  if (block_.size() + fragment.size() > options_.MaxHeaderBlockSize) {
    return ConnectionError(Th2ErrorCodes::h2erENHANCE_YOUR_CALM, "Header block exceeds the size limit.");
  }
  block_.append(fragment);
  if (!endHeaders) return Outcome::Nothing;
  if (auto* h = std::get_if<TkfxHTTP2_Frame_Headers>(&frame_)) {
    h->HeaderBlock = std::move(block_);
  } else {
    std::get<TkfxHTTP2_Frame_PushPromise>(frame_).HeaderBlock = std::move(block_);
  }
  // A moved-from string has unspecified content, so it is emptied explicitly before the next block
  // starts.
  block_.clear();
  return Outcome::Frame;
}

// Runs once the full payload has been counted. Parsed frames copy what they keep, because payload_
// is reused for the next frame.
TkfxHTTP2_FrameReader::Outcome TkfxHTTP2_FrameReader::FinishFrame() {
  using T = Th2FrameType;
  using C = Th2ErrorCodes;
  // Tested before skip_, because a PRIORITY frame of the wrong length sets both and its error
  // would otherwise be lost.
  if (pendingStreamError_) return Outcome::StreamError;
  if (skip_) return Outcome::Nothing;

  std::string_view p = payload_;
  const std::uint32_t sid = header_.StreamIdentifier;
  const std::uint8_t flags = header_.Flags;
  const bool padded = Padded(header_.FrameType, flags);
  // Octets of the fixed fields after the pad-length octet; the padding may not reach into them (6.1, 6.2, 6.6).
  const std::uint32_t fixed = FixedFields(header_.FrameType, flags) - (padded ? 1 : 0);
  std::uint8_t padLength = padded ? static_cast<std::uint8_t>(p[0]) : 0;
  if (padded) {
    p.remove_prefix(1);
    // The subtraction cannot wrap, since CheckHeader made sure the fixed fields fit. For a
    // 10-octet HEADERS payload with PADDED and PRIORITY, 9 octets follow the pad length and 5 are
    // fixed, so padding may be at most 4.
    if (padLength > p.size() - fixed) return ConnectionError(C::h2erPROTOCOL_ERROR, "Padding Length is invalid.");
    p.remove_suffix(padLength);
  }

  switch (header_.FrameType) {
    case T::h2ftDATA:
      // The data excludes padding: a 10-octet payload with a pad length of 3 yields 6 octets. Flow
      // control counts the whole payload, so it needs the frame's length and not the size of this
      // string.
      frame_ = TkfxHTTP2_Frame_Data{sid, (flags & kH2FlagEndStream) != 0, padded, padLength, std::string(p)};
      return Outcome::Frame;

    case T::h2ftHEADERS: {
      TkfxHTTP2_Frame_Headers h;
      h.StreamIdentifier = sid;
      h.EndStream = (flags & kH2FlagEndStream) != 0;
      h.Padded = padded;
      h.PadLength = padLength;
      if (flags & kH2FlagPriority) {
        h.Priority = true;
        // Kept with its top bit, the exclusive flag, which is why the comparison with the stream
        // id masks it.
        h.StreamDependency = Get32(p.data());
        h.Weight = static_cast<std::uint8_t>(p[4]);
        p.remove_prefix(5);
        // 5.3.1 makes this a stream error, but the block must still reach the HPACK decoder; refusing the
        // connection (which 5.4.1 allows for any stream error) keeps the reader free of half-delivered blocks.
        if ((h.StreamDependency & kH2StreamIdMask) == sid) {
          return ConnectionError(C::h2erPROTOCOL_ERROR, "Stream cannot depends on itself.");
        }
      }
      // Has to be stored before AddFragment, which puts the finished block into frame_.
      frame_ = std::move(h);
      return AddFragment(p, (flags & kH2FlagEndHeaders) != 0);
    }

    case T::h2ftPRIORITY: {
      TkfxHTTP2_Frame_Priority pr{sid, Get32(p.data()), static_cast<std::uint8_t>(p[4])};
      if ((pr.StreamDependency & kH2StreamIdMask) == sid) {
        // Only a stream error here, unlike in HEADERS: the frame is fully consumed and carries no
        // header block that the HPACK decoder would miss.
        return StreamError(C::h2erPROTOCOL_ERROR, "Stream cannot depends on itself.");
      }
      frame_ = pr;
      return Outcome::Frame;
    }

    case T::h2ftRST_STREAM:
      // The error code stays a raw number, so codes outside Th2ErrorCodes pass through unchanged.
      frame_ = TkfxHTTP2_Frame_RSTStream{sid, Get32(p.data())};
      return Outcome::Frame;

    case T::h2ftSETTINGS:
      return ParseSettings(p);

    case T::h2ftPUSH_PROMISE: {
      TkfxHTTP2_Frame_PushPromise pp;
      pp.StreamIdentifier = sid;
      pp.Padded = padded;
      pp.PadLength = padLength;
      pp.PromisedStreamid = Get32(p.data()) & kH2StreamIdMask;
      p.remove_prefix(4);
      if (pp.PromisedStreamid == 0) {
        return ConnectionError(C::h2erPROTOCOL_ERROR,
                               "PUSH PROMISE FRAME: Promised Stream Identifier can not be zero.");
      }
      frame_ = std::move(pp);
      return AddFragment(p, (flags & kH2FlagEndHeaders) != 0);
    }

    case T::h2ftPING: {
      TkfxHTTP2_Frame_Ping ping{sid, (flags & kH2FlagAck) != 0};
      std::memcpy(ping.PayLoad.data(), p.data(), ping.PayLoad.size());
      frame_ = ping;
      return Outcome::Frame;
    }

    case T::h2ftGOAWAY:
      // With exactly 8 octets, substr(8) starts at the end of the view and gives empty debug data.
      frame_ =
          TkfxHTTP2_Frame_GoAway{sid, Get32(p.data()) & kH2StreamIdMask, Get32(p.data() + 4), std::string(p.substr(8))};
      return Outcome::Frame;

    case T::h2ftWINDOW_UPDATE: {
      // The top bit is reserved and ignored (6.9), so the increment is at most 2^31-1 here; a window pushed
      // past 2^31-1 by it is the flow-control layer's FLOW_CONTROL_ERROR.
      const std::uint32_t increment = Get32(p.data()) & kH2StreamIdMask;
      if (increment == 0) {
        static const char* const kMessage = "WINDOW UPDATE FRAME: WindowSizeIncrement value must be between 1 and 2^30";
        return sid == 0 ? ConnectionError(C::h2erPROTOCOL_ERROR, kMessage)
                        : StreamError(C::h2erPROTOCOL_ERROR, kMessage);
      }
      frame_ = TkfxHTTP2_Frame_WindowUpdate{sid, increment};
      return Outcome::Frame;
    }

    case T::h2ftCONTINUATION:
      return AddFragment(p, (flags & kH2FlagEndHeaders) != 0);

    case T::h2ftUNKNOWN:
      break;
  }
  return Outcome::Nothing;
}

// Validates and collects the settings in wire order, duplicates included. frame_ is assigned only
// after every entry passed, so a bad value never leaves a partly filled frame. An ACK or an empty
// SETTINGS gives a frame without entries.
TkfxHTTP2_FrameReader::Outcome TkfxHTTP2_FrameReader::ParseSettings(std::string_view p) {
  using C = Th2ErrorCodes;
  TkfxHTTP2_Frame_Settings s;
  s.ACK = (header_.Flags & kH2FlagAck) != 0;
  s.Entries.reserve(p.size() / 6);
  for (std::size_t i = 0; i + 6 <= p.size(); i += 6) {
    // Each entry is a 2-octet identifier and a 4-octet value: 00 04 00 01 00 00 reads as
    // identifier 4, value 65536.
    const TkfxHTTP2Setting e{Get16(p.data() + i), Get32(p.data() + i + 2)};
    switch (e.Identifier) {
      case kH2SettingsEnablePush:
        // 6.5.2: a server never announces push, so a client refuses 1 as well.
        if (e.Value > 1 || (e.Value == 1 && options_.Role == Th2FrameRole::h2frClientRead)) {
          return ConnectionError(C::h2erPROTOCOL_ERROR, "Invalid value Enable Push");
        }
        break;
      case kH2SettingsInitialWindowSize:
        if (e.Value > kH2MaxWindowSize)
          return ConnectionError(C::h2erFLOW_CONTROL_ERROR, "Invalid Initial Window Size");
        break;
      case kH2SettingsMaxFrameSize:
        if (e.Value < kH2MinMaxFrameSize || e.Value > kH2MaxMaxFrameSize) {
          return ConnectionError(C::h2erPROTOCOL_ERROR, "Invalid Max Frame Size");
        }
        break;
      case kH2SettingsEnableConnectProtocol:
        if (e.Value > 1) return ConnectionError(C::h2erPROTOCOL_ERROR, "Invalid value Enable Connect Protocol");
        break;
      // Other identifiers are not judged here but are still added to Entries, leaving the user of
      // the frame to handle or ignore them.
      default:
        break;
    }
    s.Entries.push_back(e);
  }
  frame_ = std::move(s);
  return Outcome::Frame;
}

}  // namespace corvane

#include "websocket/frame_reader.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>

namespace corvane {

#if defined(__x86_64__)
namespace {

__attribute__((target("avx2"))) std::size_t MaskAVX2(std::uint8_t* p, std::size_t n, std::uint64_t k64) {
  const __m256i k = _mm256_set1_epi64x(static_cast<long long>(k64));
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + i), _mm256_xor_si256(a, k));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + i + 32), _mm256_xor_si256(b, k));
  }
  return i;
}

const bool kHaveAVX2 = __builtin_cpu_supports("avx2");

}  // namespace

std::size_t ApplyWSMaskWide(std::uint8_t* p, std::size_t n, std::uint64_t k64) {
  return kHaveAVX2 ? MaskAVX2(p, n, k64) : 0;
}
#endif

namespace {

// A buffer that once held a large message is given back rather than kept for the connection's life.
constexpr std::size_t kKeepGatherCapacity = 1024 * 1024;
// Growth step reserved ahead of a gathered frame: enough to avoid repeated reallocation, small enough that a
// header alone (which costs the peer nothing) does not make us allocate the whole declared length.
constexpr std::uint64_t kGatherReserveStep = 256 * 1024;

void ClearGather(std::string& s) {
  if (s.capacity() > kKeepGatherCapacity) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

}  // namespace

TkfxWSFrameReader::TkfxWSFrameReader(TkfxWSFrameReaderOptions options) : options_(options) {}

void TkfxWSFrameReader::Reset() {
  state_ = State::Header;
  frame_ = {};
  hdrLen_ = 0;
  hdrNeed_ = 2;
  remaining_ = 0;
  phase_ = 0;
  pos_ = 0;
  inMessage_ = false;
  msgOpCode_ = TOpcode::opNone;
  msgCompressed_ = false;
  checkUTF8_ = false;
  msgTotal_ = 0;
  utf8_.Reset();
  std::string().swap(gather_);
  fragStart_ = 0;
  copying_ = false;
  direct_ = {};
  directMode_ = false;
  pending_ = 0;
  ctrlLen_ = 0;
  closeCode_ = 0;
  closeReason_.clear();
  errorCode_ = 0;
  errorMessage_ = "";
  errorPosition_ = 0;
}

TkfxWSFrameReader::Result TkfxWSFrameReader::Fail(int code, const char* message, std::uint64_t position,
                                                  std::size_t used) {
  state_ = State::Failed;
  errorCode_ = code;
  errorMessage_ = message;
  errorPosition_ = position;
  return {Event::Error, used, {}};
}

bool TkfxWSFrameReader::HeaderByte0(std::uint8_t b) {
  frame_ = {};
  frame_.Fin = (b & kWSFin) != 0;
  frame_.Rsv = b & kWSRsvMask;
  const TOpcode op = OpcodeFromWire(b & 0x0F);
  frame_.OpCode = op;
  if (op == TOpcode::opNone) {
    SetError(kCloseProtocolError, kMsgInvalidOpcode);
    return false;
  }
  if (op == TOpcode::opContinuation && !inMessage_) {
    SetError(kCloseProtocolError, kMsgContinuationWithoutStart);
    return false;
  }
  if ((op == TOpcode::opText || op == TOpcode::opBinary) && inMessage_) {
    SetError(kCloseProtocolError, op == TOpcode::opText ? kMsgTextInsideFragmented : kMsgBinaryInsideFragmented);
    return false;
  }
  const bool control = IsControlOpcode(op);
  if (frame_.Rsv != 0) {
    if (options_.Compression == TwsCompressionBit::cbNone) {
      SetError(kCloseProtocolError, kMsgRsvWithoutExtension);
      return false;
    }
    // Our extensions use RSV1 only, never on control frames, and permessage-deflate only on a message's first
    // frame (RFC 7692 6.1).
    if ((frame_.Rsv & (kWSRsv2 | kWSRsv3)) != 0 || control ||
        (options_.Compression == TwsCompressionBit::cbPerMessage && op == TOpcode::opContinuation)) {
      SetError(kCloseProtocolError, kMsgRsvNotAllowed);
      return false;
    }
  }
  if (control && !frame_.Fin) {
    SetError(kCloseProtocolError, kMsgControlFragmented);
    return false;
  }
  return true;
}

bool TkfxWSFrameReader::HeaderByte1(std::uint8_t b) {
  frame_.Masked = (b & kWSMaskBit) != 0;
  if (!frame_.Masked && options_.Masking == TwsMasking::mskRequired) {
    SetError(kCloseProtocolError, kMsgNotMasked);
    return false;
  }
  if (frame_.Masked && options_.Masking == TwsMasking::mskForbidden) {
    SetError(kCloseProtocolError, kMsgMasked);
    return false;
  }
  const std::uint8_t len7 = b & 0x7F;
  std::size_t ext = 0;
  if (len7 < 126) {
    frame_.PayLoad = TPayload::pa7bits;
    frame_.PayLoadLength = len7;
  } else if (len7 == 126) {
    frame_.PayLoad = TPayload::pa16bits;
    ext = 2;
  } else {
    frame_.PayLoad = TPayload::pa64bits;
    ext = 8;
  }
  if (ext != 0 && IsControlOpcode(frame_.OpCode)) {
    SetError(kCloseProtocolError, kMsgControlTooLong);
    return false;
  }
  lengthEnd_ = 2 + ext;
  hdrNeed_ = lengthEnd_ + (frame_.Masked ? 4 : 0);
  return ext != 0 || HeaderLength();
}

bool TkfxWSFrameReader::HeaderLength() {
  if (frame_.PayLoad == TPayload::pa16bits) {
    frame_.PayLoadLength = (std::uint64_t{hdr_[2]} << 8) | hdr_[3];
  } else if (frame_.PayLoad == TPayload::pa64bits) {
    std::uint64_t len = 0;
    for (std::size_t i = 2; i < 10; ++i) len = (len << 8) | hdr_[i];
    frame_.PayLoadLength = len;  // the top bit was refused when its byte arrived
  }
  if (IsControlOpcode(frame_.OpCode)) return true;
  const std::uint64_t limit = options_.MaxMessageSize < 0 ? 0 : static_cast<std::uint64_t>(options_.MaxMessageSize);
  const std::uint64_t before = frame_.OpCode == TOpcode::opContinuation ? static_cast<std::uint64_t>(msgTotal_) : 0;
  if (frame_.PayLoadLength > limit || before > limit - frame_.PayLoadLength) {
    SetError(kCloseMessageTooBig, kMsgMessageTooBig);
    return false;
  }
  return true;
}

bool TkfxWSFrameReader::HeaderComplete(std::size_t avail) {
  if (frame_.Masked) std::memcpy(frame_.Mask.data(), hdr_.data() + hdrNeed_ - 4, 4);
  phase_ = 0;
  remaining_ = frame_.PayLoadLength;
  hdrLen_ = 0;
  hdrNeed_ = 2;
  if (IsControlOpcode(frame_.OpCode)) {
    ctrlLen_ = 0;
    state_ = State::ControlPayload;
    return false;
  }
  const bool rsv1 = (frame_.Rsv & kWSRsv1) != 0;
  if (frame_.OpCode != TOpcode::opContinuation) {
    inMessage_ = true;
    msgOpCode_ = frame_.OpCode;
    msgCompressed_ = rsv1;
    checkUTF8_ = options_.ValidateUTF8 && msgOpCode_ == TOpcode::opText && !rsv1;
    msgTotal_ = 0;
    utf8_.Reset();
  } else if (rsv1) {
    // Only deflate-frame gets here: from this frame on the text is no longer plain.
    msgCompressed_ = true;
    checkUTF8_ = false;
  }
  msgTotal_ += static_cast<std::int64_t>(frame_.PayLoadLength);

  // gather_ is empty at a message's start, and between frames when only fragments are gathered.
  fragStart_ = gather_.size();
  direct_ = {};
  directMode_ = false;
  copying_ = false;
  if (options_.GatherMessages || options_.GatherFragments) {
    const bool wholeHere = frame_.PayLoadLength <= avail;
    if (wholeHere && gather_.empty() && (!options_.GatherMessages || frame_.Fin)) {
      directMode_ = true;
    } else {
      copying_ = true;
      gather_.reserve(gather_.size() + static_cast<std::size_t>(std::min(frame_.PayLoadLength, kGatherReserveStep)));
    }
  }
  state_ = State::Payload;
  return options_.EmitChunks;
}

std::string_view TkfxWSFrameReader::FragmentData() const {
  if (directMode_) return direct_;
  return std::string_view(gather_).substr(fragStart_);
}

std::string_view TkfxWSFrameReader::MessageData() const {
  if (directMode_) return direct_;
  return gather_;
}

TkfxWSFrameReader::Result TkfxWSFrameReader::FinishControl(std::size_t used) {
  if (frame_.Masked) ApplyWSMask(ctrl_.data(), ctrlLen_, frame_.Mask, 0);
  const std::string_view body(reinterpret_cast<const char*>(ctrl_.data()), ctrlLen_);
  state_ = State::Header;
  switch (frame_.OpCode) {
    case TOpcode::opPing:
      return {Event::Ping, used, body};
    case TOpcode::opPong:
      return {Event::Pong, used, body};
    default:
      break;
  }
  // Close: empty, or a code of two bytes followed by an optional UTF-8 reason.
  const std::uint64_t bodyStart = pos_ - ctrlLen_;
  if (ctrlLen_ == 1) return Fail(kCloseProtocolError, kMsgInvalidCloseLength, bodyStart, used);
  int code = 0;
  std::string_view reason;
  if (ctrlLen_ >= 2) {
    code = (ctrl_[0] << 8) | ctrl_[1];
    if (!IsValidCloseCode(code)) return Fail(kCloseProtocolError, kMsgInvalidCloseCode, bodyStart + 1, used);
    reason = body.substr(2);
    TkfxUTF8Validator v;
    const std::size_t bad = v.Feed(reason);
    if (bad != TkfxUTF8Validator::npos) return Fail(kCloseInvalidPayload, kMsgInvalidUTF8, bodyStart + 2 + bad, used);
    if (!v.AtBoundary()) return Fail(kCloseInvalidPayload, kMsgInvalidUTF8, pos_ - 1, used);
  }
  closeCode_ = code;
  closeReason_.assign(reason);
  state_ = State::Closed;
  return {Event::Close, used, body};
}

TkfxWSFrameReader::Result TkfxWSFrameReader::Feed(std::uint8_t* in, std::size_t n) {
  std::size_t used = 0;
  for (;;) {
    switch (state_) {
      case State::Failed:
        return {Event::Error, 0, {}};

      case State::Closed:
        // Nothing may follow a close frame; what does is not ours to interpret.
        pos_ += n - used;
        return {Event::NeedMore, n, {}};

      case State::Header: {
        // A header that is all here is read in one go; the byte loop below takes one cut across reads. Both make
        // the same checks in the same order, so a fault is reported on the same byte either way.
        if (hdrLen_ == 0 && n - used >= 2) {
          const std::uint8_t* h = in + used;
          const std::uint8_t len7 = h[1] & 0x7F;
          const std::size_t need = 2 + (len7 < 126 ? 0 : (len7 == 126 ? 2 : 8)) + ((h[1] & kWSMaskBit) != 0 ? 4 : 0);
          if (n - used >= need) {
            std::memcpy(hdr_.data(), h, need);
            std::size_t at = 0;  // the byte whose check failed
            bool ok = HeaderByte0(h[0]);
            if (ok) {
              at = 1;
              ok = HeaderByte1(h[1]);
            }
            if (ok && frame_.PayLoad == TPayload::pa64bits && (h[2] & 0x80) != 0) {
              at = 2;
              SetError(kCloseProtocolError, kMsgInvalidPayloadLength);
              ok = false;
            }
            if (ok && lengthEnd_ > 2) {
              at = lengthEnd_ - 1;
              ok = HeaderLength();
            }
            const std::size_t took = ok ? need : at + 1;
            hdrLen_ = took;
            used += took;
            pos_ += took;
            if (!ok) {
              errorPosition_ = pos_ - 1;
              state_ = State::Failed;
              return {Event::Error, used, {}};
            }
            if (HeaderComplete(n - used)) return {Event::FrameStart, used, {}};
            break;
          }
        }
        while (hdrLen_ < hdrNeed_) {
          if (used == n) return {Event::NeedMore, used, {}};
          const std::uint8_t b = in[used];
          hdr_[hdrLen_++] = b;
          ++used;
          ++pos_;
          bool ok = true;
          if (hdrLen_ == 1) {
            ok = HeaderByte0(b);
          } else if (hdrLen_ == 2) {
            ok = HeaderByte1(b);
          } else if (hdrLen_ == 3 && frame_.PayLoad == TPayload::pa64bits && (b & 0x80) != 0) {
            SetError(kCloseProtocolError, kMsgInvalidPayloadLength);  // RFC 6455 5.2: the top bit must be 0
            ok = false;
          } else if (hdrLen_ == lengthEnd_ && hdrLen_ > 2) {
            ok = HeaderLength();
          }
          if (!ok) {
            errorPosition_ = pos_ - 1;
            state_ = State::Failed;
            return {Event::Error, used, {}};
          }
        }
        if (HeaderComplete(n - used)) return {Event::FrameStart, used, {}};
        break;
      }

      case State::Payload: {
        if (remaining_ == 0) {
          if (frame_.Fin && checkUTF8_ && !utf8_.AtBoundary()) {
            return Fail(kCloseInvalidPayload, kMsgInvalidUTF8, pos_ - 1, used);
          }
          pending_ = (options_.EmitChunks ? kPendFrameEnd : 0u) | (options_.GatherFragments ? kPendFragment : 0u) |
                     (options_.GatherMessages && frame_.Fin ? kPendMessage : 0u);
          state_ = State::Emit;
          break;
        }
        const std::size_t avail = n - used;
        if (avail == 0) return {Event::NeedMore, used, {}};
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(avail, remaining_));
        std::uint8_t* p = in + used;
        if (frame_.Masked) phase_ = ApplyWSMask(p, take, frame_.Mask, phase_);
        if (checkUTF8_) {
          const std::size_t bad = utf8_.Feed(p, take);
          if (bad != TkfxUTF8Validator::npos) {
            return Fail(kCloseInvalidPayload, kMsgInvalidUTF8, pos_ + bad, used + bad + 1);
          }
        }
        const std::string_view piece(reinterpret_cast<const char*>(p), take);
        if (directMode_) {
          if (take == remaining_ && remaining_ == frame_.PayLoadLength) {
            direct_ = piece;
          } else {
            // The caller handed in less than before; keep the frame ourselves after all.
            directMode_ = false;
            copying_ = true;
          }
        }
        if (copying_) gather_.append(piece);
        used += take;
        pos_ += take;
        remaining_ -= take;
        if (options_.EmitChunks) return {Event::Data, used, piece};
        break;
      }

      case State::ControlPayload: {
        if (remaining_ > 0) {
          const std::size_t avail = n - used;
          if (avail == 0) return {Event::NeedMore, used, {}};
          const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(avail, remaining_));
          std::memcpy(ctrl_.data() + ctrlLen_, in + used, take);
          ctrlLen_ += take;
          used += take;
          pos_ += take;
          remaining_ -= take;
          if (remaining_ > 0) return {Event::NeedMore, used, {}};
        }
        return FinishControl(used);
      }

      case State::Emit: {
        if (pending_ & kPendFrameEnd) {
          pending_ &= ~kPendFrameEnd;
          return {Event::FrameEnd, used, {}};
        }
        if (pending_ & kPendFragment) {
          pending_ &= ~kPendFragment;
          return {Event::Fragment, used, FragmentData()};
        }
        if (pending_ & kPendMessage) {
          pending_ &= ~kPendMessage;
          return {Event::Message, used, MessageData()};
        }
        // Everything owed for the frame went out (in earlier calls), so its buffers can go.
        if (frame_.Fin) inMessage_ = false;
        if (frame_.Fin || !options_.GatherMessages) ClearGather(gather_);
        direct_ = {};
        directMode_ = false;
        copying_ = false;
        state_ = State::Header;
        break;
      }
    }
  }
}

// --- Hixie-76 ---

void TkfxHixie76Reader::Reset() {
  state_ = State::Idle;
  std::string().swap(text_);
  clearText_ = false;
  utf8_.Reset();
  pos_ = 0;
  errorCode_ = 0;
  errorMessage_ = "";
  errorPosition_ = 0;
}

TkfxHixie76Reader::Result TkfxHixie76Reader::Fail(int code, const char* message, std::uint64_t position) {
  state_ = State::Failed;
  errorCode_ = code;
  errorMessage_ = message;
  errorPosition_ = position;
  return {Event::Error, 0, {}};
}

TkfxHixie76Reader::Result TkfxHixie76Reader::Feed(const std::uint8_t* in, std::size_t n) {
  std::size_t used = 0;
  if (clearText_) {
    ClearGather(text_);
    clearText_ = false;
  }
  for (;;) {
    switch (state_) {
      case State::Failed:
        return {Event::Error, 0, {}};
      case State::Closed:
        pos_ += n - used;
        return {Event::NeedMore, n, {}};
      case State::Idle:
        while (state_ == State::Idle) {
          if (used == n) return {Event::NeedMore, used, {}};
          const std::uint8_t b = in[used++];
          ++pos_;
          if (b == 0x00) {
            state_ = State::Text;
            utf8_.Reset();
          } else if (b == 0xFF) {
            state_ = State::AfterFF;
          }
        }
        break;
      case State::AfterFF:
        if (used == n) return {Event::NeedMore, used, {}};
        if (in[used] == 0x00) {
          ++used;
          ++pos_;
          state_ = State::Closed;
          return {Event::Close, used, {}};
        }
        state_ = State::Idle;  // not the closing handshake: look at this byte again
        break;
      case State::Text: {
        const std::uint8_t* p = in + used;
        const std::size_t avail = n - used;
        if (avail == 0) return {Event::NeedMore, used, {}};
        const void* ff = std::memchr(p, 0xFF, avail);
        const std::size_t len = ff ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(ff) - p) : avail;
        const std::uint64_t limit = max_ < 0 ? 0 : static_cast<std::uint64_t>(max_);
        // Whichever fault shows first in the byte stream is the one reported, however the input was cut.
        const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(len, limit - text_.size()));
        if (validate_) {
          const std::size_t bad = utf8_.Feed(p, room);
          if (bad != TkfxUTF8Validator::npos) return Fail(kCloseInvalidPayload, kMsgInvalidUTF8, pos_ + bad);
        }
        if (room < len) return Fail(kCloseMessageTooBig, kMsgMessageTooBig, pos_ + room);
        const std::string_view piece(reinterpret_cast<const char*>(p), len);
        if (!ff) {
          text_.append(piece);
          pos_ += len;
          return {Event::NeedMore, n, {}};
        }
        if (validate_ && !utf8_.AtBoundary()) return Fail(kCloseInvalidPayload, kMsgInvalidUTF8, pos_ + len);
        std::string_view message = piece;
        if (!text_.empty()) {
          text_.append(piece);
          message = text_;
          clearText_ = true;
        }
        used += len + 1;
        pos_ += len + 1;
        state_ = State::Idle;
        return {Event::Message, used, message};
      }
    }
  }
}

}  // namespace corvane

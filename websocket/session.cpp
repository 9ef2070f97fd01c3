#include "websocket/session.h"

#include "websocket/utf8.h"

namespace corvane {

namespace {
TkfxWSFrameReaderOptions ReaderOptions(const TkfxWSSessionOptions& o, const TkfxWSExtension_Base* ext) {
  TkfxWSFrameReaderOptions r;
  r.Masking = o.Masking;
  r.ValidateUTF8 = o.ValidateUTF8;
  r.MaxMessageSize = o.MaxMessageSize;
  r.SetFragmentedMessages(o.FragmentedMessages);
  if (ext) {
    r.Compression = ext->PerFrame() ? TwsCompressionBit::cbPerFrame : TwsCompressionBit::cbPerMessage;
    // Compressed messages are inflated frame by frame, so frames are needed whatever the mode; the limit then
    // applies to the inflated size, and the wire may carry a little more (incompressible data).
    r.GatherFragments = true;
    r.MaxMessageSize = o.MaxMessageSize + o.MaxMessageSize / 256 + 4096;
  }
  return r;
}
}  // namespace

TkfxWSSession::TkfxWSSession(const TkfxWSSessionOptions& options, TkfxWSExtension_Base* ext)
    : options_(options),
      ext_(ext && ext->Active() ? ext : nullptr),
      reader_(ReaderOptions(options, ext_)),
      writer_(options.MaskAnswers) {}

TkfxWSSession::Result TkfxWSSession::Fail(std::size_t consumed, int code, const char* message) {
  failed_ = true;
  errorCode_ = code;
  errorMessage_ = message;
  Result r;
  r.event = Event::Error;
  r.consumed = consumed;
  return r;
}

TkfxWSSession::Result TkfxWSSession::WholeMessage(std::size_t consumed, std::string_view data, bool utf8Checked) {
  if (static_cast<std::int64_t>(data.size()) > options_.MaxMessageSize)
    return Fail(consumed, kCloseMessageTooBig, kMsgMessageTooBig);
  if (opCode_ == TOpcode::opText && options_.ValidateUTF8 && !utf8Checked && !IsValidUTF8(data))
    return Fail(consumed, kCloseInvalidPayload, kMsgInvalidUTF8);
  message_ = data;
  Result r;
  r.event = Event::Message;
  r.consumed = consumed;
  r.data = data;
  return r;
}

std::string TkfxWSSession::TakeMessage() {
  std::string out;
  if (messageOwned_) {
    out.swap(inflated_);
    messageOwned_ = false;
  } else {
    out.assign(message_);
  }
  message_ = {};
  return out;
}

TkfxWSSession::Result TkfxWSSession::Feed(char* input, std::size_t size) {
  using Ev = TkfxWSFrameReader::Event;
  if (failed_) return Fail(0, errorCode_, errorMessage_);
  if (owedWhole_) {
    // The last piece of an inflated message went out as a fragment; now the whole of it.
    owedWhole_ = false;
    Result r = WholeMessage(0, inflated_, false);
    messageOwned_ = r.event == Event::Message;
    return r;
  }
  std::size_t used = 0;
  for (;;) {
    auto r = reader_.Feed(input + used, size - used);
    used += r.consumed;
    if (expectingClose_) {
      if (r.event == Ev::NeedMore) return {Event::NeedMore, used, {}, false, false};
      if (r.event == Ev::Close || r.event == Ev::Error) {
        Result out;
        out.event = Event::Closed;
        out.consumed = size;  // whatever follows is not read
        return out;
      }
      continue;  // data after our close is not delivered (nor pinged back)
    }
    switch (r.event) {
      case Ev::NeedMore:
        return {Event::NeedMore, used, {}, false, false};
      case Ev::Fragment: {
        opCode_ = reader_.MessageOpCode();
        const bool more = reader_.Continuation();
        const bool rsv1 = (reader_.Frame().Rsv & kWSRsv1) != 0;
        const bool first = !reader_.IsContinuationFrame();
        if (ext_ && ext_->ReadsFrame(reader_.MessageCompressed(), rsv1, first, !more)) {
          // Inflated once, piece by piece; the whole message is the joined output.
          if (first) inflated_.clear();
          piece_.clear();
          const TwsInflateResult ir =
              ext_->ReadFrame(r.data, rsv1, first, !more, static_cast<std::uint64_t>(options_.MaxMessageSize), piece_);
          if (ir != TwsInflateResult::irOK)
            return ir == TwsInflateResult::irTooBig ? Fail(used, kCloseMessageTooBig, kMsgMessageTooBig)
                                                    : Fail(used, kCloseInvalidPayload, kErrorInflatingFrame);
          const bool keepWhole = options_.FragmentedMessages != TwsFragmentedMessages::frgOnlyFragmented;
          if (keepWhole) inflated_ += piece_;
          if (options_.FragmentedMessages != TwsFragmentedMessages::frgOnlyBuffer) {
            owedWhole_ = !more && keepWhole;
            return {Event::Fragment, used, piece_, more, !first};
          }
          if (!more) {
            Result whole = WholeMessage(used, inflated_, false);
            messageOwned_ = whole.event == Event::Message;
            return whole;
          }
          continue;
        }
        if (options_.FragmentedMessages != TwsFragmentedMessages::frgOnlyBuffer)
          return {Event::Fragment, used, r.data, more, !first};
        continue;
      }
      case Ev::Message:
        opCode_ = reader_.MessageOpCode();
        // A message the extension read was completed from its pieces.
        if (ext_ && ext_->ReadsFrame(reader_.MessageCompressed(), (reader_.Frame().Rsv & kWSRsv1) != 0,
                                     !reader_.IsContinuationFrame(), true))
          continue;
        messageOwned_ = false;
        return WholeMessage(used, r.data, reader_.MessageUTF8Checked());
      case Ev::Ping:
        writer_.WritePong(answers_, r.data);
        continue;
      case Ev::Pong:
        return {Event::Pong, used, r.data, false, false};
      case Ev::Close: {
        // Always answered, echoing its code (an empty close with an empty one).
        const int code = reader_.CloseCode();
        writer_.WriteClose(answers_, code == 0 ? kCloseNoStatus : code);
        Result out;
        out.event = Event::Close;
        out.consumed = size;  // nothing after a close is read
        return out;
      }
      case Ev::Error:
        return Fail(used, reader_.ErrorCode(), reader_.ErrorMessage());
      default:
        continue;  // chunk events are not asked for
    }
  }
}

}  // namespace corvane

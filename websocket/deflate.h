#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codec/headers.h"
#include "websocket/options.h"
#include "support/exceptions.h"
#include "websocket/frame_types.h"

struct z_stream_s;

namespace corvane {

// Negotiation and zlib failures of the compression extensions; the text is the fixed message.
class EkfxWSExtensionError : public EkfxException {
 public:
  using EkfxException::EkfxException;
};

// Compressing outgoing data failed; a write reports it as "Error writing message Error Deflating Frame..".
inline constexpr const char* kErrorDeflatingFrame = "Error Deflating Frame.";
// A received message or frame does not inflate; the connection closes with 1007.
inline constexpr const char* kErrorInflatingFrame = "Error Inflating Frame.";

// Which end of the connection the extensions work for: it decides which negotiated window each codec uses, and
// whether the handshake line is an answer (server) or an offer (client). appNone acts as a server.
enum class TwsApplicationMode { appNone, appServer, appClient };

// One raw-deflate stream for outgoing data, kept open between units so that context takeover is the
// stream's own window (no history copies). A unit is a whole message (permessage-deflate) or one frame
// (x-webkit-deflate-frame).
class TkfxWSDeflater {
 public:
  // windowBits 8..15 is the window promised to the peer. zlib refuses 8 for raw deflate, so 8 runs as 9:
  // zlib keeps every match within the window minus 262 bytes, so a 9-bit deflater never reaches back
  // more than 250 bytes and the promise of a 256-byte window holds.
  TkfxWSDeflater(int windowBits, bool contextTakeover, int level, int memLevel);
  ~TkfxWSDeflater();
  TkfxWSDeflater(const TkfxWSDeflater&) = delete;
  TkfxWSDeflater& operator=(const TkfxWSDeflater&) = delete;

  // Compresses the next piece of the current unit and appends the bytes to out (a middle piece may add
  // none). The piece with last=true closes the unit: it is sync-flushed and its 00 00 FF FF tail is not
  // appended, so only the last frame of a message loses the tail. False when zlib fails; the stream is then
  // unusable and the caller reports kErrorDeflatingFrame.
  bool Compress(std::string_view piece, bool last, std::string& out);

  int WindowBits() const { return windowBits_; }
  bool ContextTakeover() const { return takeover_; }

 private:
  std::unique_ptr<z_stream_s> strm_;
  int windowBits_;
  bool takeover_;
  bool broken_ = false;
  std::size_t unitInput_ = 0;  // bytes fed to the unit being compressed
};

enum class TwsInflateResult { irOK, irTooBig, irError };

// One raw-inflate stream for incoming data. Each unit is inflated incrementally, chunk by chunk as the
// payload arrives, into the caller's buffer; its output may not pass the unit's limit, so a small payload
// that inflates to gigabytes stops at limit + 1 bytes (the caller then closes with 1009).
class TkfxWSInflater {
 public:
  // windowBits is the window the peer may use (9..15 in practice; 8 is accepted).
  TkfxWSInflater(int windowBits, bool contextTakeover);
  ~TkfxWSInflater();
  TkfxWSInflater(const TkfxWSInflater&) = delete;
  TkfxWSInflater& operator=(const TkfxWSInflater&) = delete;

  // Starts a unit whose inflated size may be at most limit bytes.
  void Begin(std::uint64_t limit);
  // Inflates one chunk of the unit's payload, appending what it yields to out.
  TwsInflateResult Inflate(std::string_view chunk, std::string& out);
  // Ends the unit: appends the 00 00 FF FF tail the sender stripped and checks that the data stopped at a
  // block boundary (a truncated message is an error, not a silently short one).
  TwsInflateResult End(std::string& out);

  std::uint64_t Produced() const { return produced_; }  // bytes the current unit has yielded
  int WindowBits() const { return windowBits_; }
  bool ContextTakeover() const { return takeover_; }

 private:
  TwsInflateResult Run(const unsigned char* data, std::size_t size, std::string& out);
  int Step(int flush, std::string& out);  // one inflate call into at most the room left under the limit
  TwsInflateResult Fail();
  void Restart();

  std::unique_ptr<z_stream_s> strm_;
  int windowBits_;
  bool takeover_;
  bool broken_ = false;
  bool used_ = false;     // the stream has seen input since its last reset
  bool ended_ = false;    // the peer closed its deflate stream (BFINAL); what follows starts a new one
  bool unitFed_ = false;  // the current unit has had payload bytes
  std::uint64_t limit_ = 0;
  std::uint64_t produced_ = 0;
};

// One compression extension as negotiated on a connection. The codecs are created on first use with the
// negotiated parameters and live as long as the extension (context takeover across messages).
class TkfxWSExtension_Base {
 public:
  virtual ~TkfxWSExtension_Base();

  bool Active() const { return active_; }
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool v) { enabled_ = v; }
  TwsApplicationMode Mode() const { return mode_; }
  void SetMode(TwsApplicationMode m) { mode_ = m; }
  // The extension text as negotiated: the server's answer, e.g. "permessage-deflate;client_max_window_bits=15".
  const std::string& HeaderExtension() const { return headerExtension_; }
  std::string GetHeaderExtension() const { return "Sec-WebSocket-Extensions: " + headerExtension_; }
  virtual std::string GetName() const = 0;

  // Reads one entry of a client's offer (server side). True when the entry is this extension and it can be
  // accepted; the extension is then active and HeaderExtension holds the answer. A declined entry leaves
  // the extension as it was.
  virtual bool DecodeExtension(std::string_view entry) = 0;
  // Client side: the entry this extension offers, built from its settings.
  virtual std::string Offer() const = 0;
  // Client side: reads the server's answer entry for this extension. True when it fits what we offered; the
  // extension is then active with the answered parameters. False leaves it as it was.
  virtual bool DecodeAnswer(std::string_view entry) = 0;

  // Frame bits for the frame layer (data frames only; control frames never carry RSV1).
  // Sets RSV1 on the first byte of a frame that carries compressed data.
  virtual void EncodeHeader(std::uint8_t& firstByte, bool firstFrameOfMessage) const = 0;
  // Records whether the frame starts compressed data; false when RSV1 stands where it is not allowed
  // (the reader then fails the connection with 1002).
  virtual bool DecodeHeader(std::uint8_t firstByte, bool firstFrameOfMessage) = 0;
  // RSV1 of the unit being read.
  bool MessageCompressed() const { return messageCompressed_; }
  // true: every frame is compressed on its own (deflate-frame); false: one stream per message.
  virtual bool PerFrame() const = 0;

  // Reading. Whether a data frame goes through ReadFrame: every frame of a compressed permessage-deflate
  // message; with deflate-frame every frame except a message of one plain frame (a later frame may carry RSV1,
  // so the message is joined from its frames). Otherwise the message is plain and is taken as gathered.
  bool ReadsFrame(bool messageCompressed, bool frameRsv1, bool firstFrame, bool lastFrame) const;
  // One data frame of such a message, in order; appends what it yields to out. A deflate-frame frame with RSV1
  // is inflated as a unit of its own (context kept), one without passes as it is; permessage-deflate inflates
  // the message's frames as one unit. The message's output may not pass limit (irTooBig).
  TwsInflateResult ReadFrame(std::string_view payload, bool frameRsv1, bool firstFrame, bool lastFrame,
                             std::uint64_t limit, std::string& out);

  TkfxWSDeflater& Deflater();
  TkfxWSInflater& Inflater();

  // Back to not negotiated (codecs dropped).
  void Deactivate();
  // The codecs and their windows go (a connection that ended); the negotiation stays as it was. A later use
  // makes fresh codecs, without the context.
  void ReleaseCodecs();
  bool HasCodecs() const { return deflater_ || inflater_; }

 protected:
  struct CodecParams {
    int deflateBits = 15;
    bool deflateTakeover = true;
    int level = 1;
    int memLevel = 8;
    int inflateBits = 15;
    bool inflateTakeover = true;
  };
  virtual CodecParams Params() const = 0;
  void SetAccepted(std::string answer);

  bool messageCompressed_ = false;

 private:
  TwsApplicationMode mode_ = TwsApplicationMode::appNone;
  std::uint64_t messageOut_ = 0;  // what ReadFrame has yielded for the message being read
  bool enabled_ = false;
  bool active_ = false;
  std::string headerExtension_;
  std::unique_ptr<TkfxWSDeflater> deflater_;
  std::unique_ptr<TkfxWSInflater> inflater_;
};

// "x-webkit-deflate-frame": each data frame is its own deflate unit, with RSV1 on each compressed frame;
// both directions keep their context.
class TkfxWSExtension_DeflateFrame : public TkfxWSExtension_Base {
 public:
  TkfxWSExtension_DeflateFrame();
  // Copies Enabled and WindowBits; "Invalid Value for WindowBits %d" outside 8..15.
  void Assign(const TkfxWSDeflateFrame_Options& o);
  int WindowBits() const { return windowBits_; }

  std::string GetName() const override { return "x-webkit-deflate-frame"; }
  bool DecodeExtension(std::string_view entry) override;
  // The bare name: its parameters only restrict the receiver's peer, and we take any window.
  std::string Offer() const override { return GetName(); }
  // The server's max_window_bits and no_context_takeover restrict what we send, as the client's do on the server.
  bool DecodeAnswer(std::string_view entry) override;
  void EncodeHeader(std::uint8_t& firstByte, bool firstFrameOfMessage) const override;
  bool DecodeHeader(std::uint8_t firstByte, bool firstFrameOfMessage) override;
  bool PerFrame() const override { return true; }

 protected:
  CodecParams Params() const override;

 private:
  int windowBits_ = 15;
  int peerWindowBits_ = 15;     // max_window_bits the peer asked us to stay within
  bool peerNoContext_ = false;  // the peer asked us not to reuse our context
};

// What a permessage-deflate negotiation settled, the same on both ends. The window bits and flags are those each
// side compresses with: Server* the server's, Client* the client's.
struct TkfxWSPerMessageDeflateParams {
  bool ServerNoContextTakeOver = false;
  bool ClientNoContextTakeOver = false;
  int ServerMaxWindowBits = 15;
  int ClientMaxWindowBits = 15;
};

// "permessage-deflate" (RFC 7692): one deflate stream per message, RSV1 on its first frame only.
class TkfxWSExtension_PerMessage_Deflate : public TkfxWSExtension_Base {
 public:
  TkfxWSExtension_PerMessage_Deflate();
  // Copies Enabled, both window bits, both no-context-takeover flags and MemLevel;
  // "Invalid Value for WindowBits %d" outside 8..15. A server takes them as ceilings and wishes; a client offers
  // them (a client compresses with ClientMaxWindowBits and asks the server for ServerMaxWindowBits).
  void Assign(const TkfxWSPerMessageDeflate_Options& o);
  const TkfxWSPerMessageDeflate_Options& Settings() const { return settings_; }
  const TkfxWSPerMessageDeflateParams& Negotiated() const { return negotiated_; }

  std::string GetName() const override { return "permessage-deflate"; }
  bool DecodeExtension(std::string_view entry) override;
  // "permessage-deflate; client_max_window_bits", the window given when it is not 15, then
  // client_no_context_takeover, server_max_window_bits=N (not 15) and server_no_context_takeover as set.
  std::string Offer() const override;
  // Refuses a parameter we did not offer (server_max_window_bits unasked), an unknown or repeated one, and
  // windows wider than offered; the server may add either no-context-takeover flag unasked (RFC 7692 7.1.1).
  bool DecodeAnswer(std::string_view entry) override;
  void EncodeHeader(std::uint8_t& firstByte, bool firstFrameOfMessage) const override;
  bool DecodeHeader(std::uint8_t firstByte, bool firstFrameOfMessage) override;
  bool PerFrame() const override { return false; }

 protected:
  CodecParams Params() const override;

 private:
  TkfxWSPerMessageDeflate_Options settings_;
  TkfxWSPerMessageDeflateParams negotiated_;
};

// The compression state of one connection: what this end allows, what the negotiation settled, and the codecs
// that carry the context between messages. A server reads the client's offer and writes its answer; a client
// (Mode appClient) writes its offer and reads the server's answer.
class TkfxWSExtensions {
 public:
  TkfxWSExtensions();
  explicit TkfxWSExtensions(const TkfxWSExtensions_Options& o);
  TkfxWSExtensions(TkfxWSExtensions&&) noexcept;
  TkfxWSExtensions& operator=(TkfxWSExtensions&&) noexcept;
  ~TkfxWSExtensions();

  // Copies the settings of both extensions (ServerMode makes the mode appServer); raises
  // "Invalid Value for WindowBits %d".
  void Assign(const TkfxWSExtensions_Options& o);

  // Set before the negotiation; sets both extensions' mode.
  TwsApplicationMode Mode() const { return mode_; }
  void SetMode(TwsApplicationMode m);

  // Reads the client's "Sec-WebSocket-Extensions" value. Entries are tried in the client's order and the
  // first acceptable permessage-deflate offer wins; x-webkit-deflate-frame is accepted only when no
  // permessage-deflate offer was, so at most one extension is ever active.
  void DecodeExtensions(std::string_view offer);
  // Server: appends the answer's "Sec-WebSocket-Extensions: ..." line for the active extension. Client: appends
  // one offer line for each enabled extension, permessage-deflate first.
  void WriteHeader(TkfxHeaderList& headers) const;
  // Client: reads the server's "Sec-WebSocket-Extensions" value (several headers joined with commas). True when
  // it is acceptable: empty (no compression), or one extension we offered with parameters that fit the offer; that
  // extension is then active. False (and nothing active) for an extension not offered, two extensions (both would
  // claim RSV1), a parameter that does not fit, or when not in client mode; the client then fails the connection.
  bool DecodeAnswer(std::string_view answer);

  std::vector<std::string> List() const;  // names of the active extensions
  bool Compression() const { return Active() != nullptr; }
  // How the frame reader is to treat RSV1 on this connection.
  TwsCompressionBit CompressionBit() const;
  bool ExtensionNegotiated() const { return negotiated_; }

  // Each extension object is made when the options assigned enable it, or else on first use of its accessor
  // (with those options): a connection without compression holds neither.
  TkfxWSExtension_PerMessage_Deflate& PerMessage_Deflate() const;
  TkfxWSExtension_DeflateFrame& DeflateFrame() const;
  // The extension in use, or nullptr.
  TkfxWSExtension_Base* Active();
  const TkfxWSExtension_Base* Active() const;
  // Both extensions' codecs go; what was negotiated stays readable.
  void ReleaseCodecs();
  bool HasCodecs() const;

  // Frame-layer shortcuts to the active extension. Without one, RSV1 is never set and never allowed.
  void EncodeHeader(std::uint8_t& firstByte, bool firstFrameOfMessage) const;
  bool DecodeHeader(std::uint8_t firstByte, bool firstFrameOfMessage);
  bool MessageCompressed() const;

 private:
  // The object when it exists or the options enable it (made then); nullptr for an absent one that is off.
  TkfxWSExtension_PerMessage_Deflate* PerMessageIfOn() const;
  TkfxWSExtension_DeflateFrame* DeflateFrameIfOn() const;

  mutable std::unique_ptr<TkfxWSExtension_DeflateFrame> deflateFrame_;
  mutable std::unique_ptr<TkfxWSExtension_PerMessage_Deflate> perMessage_;
  TkfxWSExtensions_Options options_;  // as assigned last, for the objects made later
  bool assigned_ = false;
  TwsApplicationMode mode_ = TwsApplicationMode::appNone;
  bool negotiated_ = false;
};

// Helpers shared with the handshake: splitting a header value into list entries.
// Splits at commas outside double-quoted strings and trims blanks and tabs around each entry; empty entries
// are dropped.
std::vector<std::string> SplitHeaderList(std::string_view value);

}  // namespace corvane

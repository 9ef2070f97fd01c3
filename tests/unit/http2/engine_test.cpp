#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http2/connection_engine.h"
#include "http2/frame_reader.h"
#include "http2/hpack.h"
#include "tests/unit/http2/replay.h"

namespace {

using namespace corvane;
using namespace corvane::testing;
using Fields = TkfxHTTP2Fields;
using EV = Th2EngineEventType;
using Mode = Th2FragmentedData;

// ---------------------------------------------------------------------------------------------------------
// Client bytes built by hand.

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Big-endian, as HTTP/2 sends its integers: 16384 becomes 00 00 40 00. The top bit is not masked,
// so a caller can set the bit that stream identifiers and window increments reserve.
std::string U32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Builds the nine-octet frame header (24-bit length, type, flags, stream) and appends the payload.
// Nothing is validated, because many rows need a frame that breaks a rule. The length comes from
// the payload's size, so wrong-size rows are made by passing a payload of the wrong size.
std::string Raw(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string s{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n), static_cast<char>(type),
                static_cast<char>(flags)};
  // The stream identifier goes out as 32 bits, which completes the header: 3 + 1 + 1 + 4 octets.
  return s + U32(stream) + std::string(payload);
}

// The order is the wire value: the enumerators count up from DATA = 0 to CONT = 9, so inserting or
// moving one changes the frame types sent.
enum : std::uint8_t { DATA, HEADERS, PRIORITY, RST, SETTINGS, PUSH, PING, GOAWAY, WU, CONT };
// ES and ACK share the value 0x1; the frame type decides which meaning applies. Combine them with
// | since they are bit flags.
enum : std::uint8_t { ES = 0x1, ACK = 0x1, EH = 0x4, PAD = 0x8, PRIO = 0x20 };

// One six-octet SETTINGS entry, a 16-bit identifier and a 32-bit value: Setting(4, 100) gives 00
// 04 00 00 00 64. Join several with + before passing them to Settings().
std::string Setting(std::uint16_t id, std::uint32_t v) {
  return std::string{static_cast<char>(id >> 8), static_cast<char>(id)} + U32(v);
}
// An empty argument gives a SETTINGS frame without entries, which is still a complete client
// handshake and leaves the protocol defaults in force.
std::string Settings(std::string entries = "") {
  return Raw(SETTINGS, 0, 0, entries);
}
std::string SettingsAck() {
  return Raw(SETTINGS, ACK, 0, "");
}
// The flood test looks for these eight digits in the answers, so the payload here and the one
// compared there must stay the same.
std::string Ping(std::uint8_t flags = 0) {
  return Raw(PING, flags, 0, "12345678");
}
std::string WindowUpdate(std::uint32_t s, std::uint32_t inc) {
  return Raw(WU, 0, s, U32(inc));
}
std::string RstStream(std::uint32_t s, std::uint32_t code) {
  return Raw(RST, 0, s, U32(code));
}
// n is the whole payload. A padded frame needs its pad-length octet and trailing padding inside
// the payload, so those are built with Raw() instead of passing PAD here.
std::string Data(std::uint32_t s, std::size_t n, std::uint8_t flags = 0, char fill = 'x') {
  return Raw(DATA, flags, s, std::string(n, fill));
}
// Four octets of dependency and one of weight make the five octets PRIORITY requires. The
// exclusive bit would be the top bit of dep.
std::string Priority(std::uint32_t s, std::uint32_t dep) {
  return Raw(PRIORITY, 0, s, U32(dep) + "\x10");
}

// Never-indexed literals: a block means the same whatever was sent before it, so table rows stay independent.
std::string Block(const Fields& fields) {
  // A new encoder per call means no dynamic table carries over from an earlier block. Together
  // with the Sensitive mark below, which works on a copy of the caller's fields, this keeps the
  // octets a function of the fields alone.
  TkfxHTTP2_HPACK enc;
  Fields f = fields;
  for (auto& e : f) e.Sensitive = true;
  std::vector<std::uint8_t> out;
  enc.Encode(f, out);
  return std::string(out.begin(), out.end());
}

// The order of these fields shows up in the expected texts, kGetH among them, so reordering them
// breaks string comparisons throughout.
Fields Get(std::string path = "/") {
  return {{":method", "GET"}, {":scheme", "https"}, {":path", path}, {":authority", "example.test"}};
}
// An empty contentLength leaves the field out altogether, giving a body whose size is undeclared
// and which ends only with END_STREAM or trailers. The value is text so that rows can declare
// sizes such as 5000000000.
Fields Post(std::string contentLength = "") {
  Fields f{{":method", "POST"}, {":scheme", "https"}, {":path", "/up"}, {":authority", "example.test"}};
  if (!contentLength.empty()) f.push_back({"content-length", contentLength});
  return f;
}
// Appends at the end without looking for an existing field of that name. The header-rule rows rely
// on this to build duplicates and pseudo-headers that come after regular fields.
Fields With(Fields f, std::string name, std::string value) {
  f.push_back({std::move(name), std::move(value)});
  return f;
}
// The default flags describe a complete request without a body. Passing flags replaces them rather
// than adding to them, so a request with a body to come passes EH alone.
std::string Headers(std::uint32_t s, const Fields& f, std::uint8_t flags = EH | ES) {
  return Raw(HEADERS, flags, s, Block(f));
}

// ---------------------------------------------------------------------------------------------------------
// What the engine says, flattened to text: output frames read back by an independent reader in the client role
// (header blocks decoded by a client-side decoder), then the events.

const char* CodeName(std::uint32_t c) {
  // The index is the HTTP/2 error code, so entries must stay in code order: 8 selects CANCEL,
  // which is why RstStream(1, 8) is reported as "R1 CANCEL". Codes from 12 up print as "?".
  static const char* const kNames[] = {"NO_ERROR",           "PROTOCOL_ERROR",   "INTERNAL_ERROR",
                                       "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT", "STREAM_CLOSED",
                                       "FRAME_SIZE_ERROR",   "REFUSED_STREAM",   "CANCEL",
                                       "COMPRESSION_ERROR",  "CONNECT_ERROR",    "ENHANCE_YOUR_CALM"};
  return c < std::size(kNames) ? kNames[c] : "?";
}

// Fields keep their order and nothing is escaped; the text serves comparison and is not meant to
// be parsed back.
std::string Join(const Fields& f) {
  std::string s;
  for (const auto& e : f) s += (s.empty() ? "" : ",") + e.Name + "=" + e.Value;
  return s;
}

// The client's side of the conversation: parses what the server sent.
struct Peer {
  // The options are built in a lambda run on the spot, so the reader is in the client role from
  // construction. Its frame limit must exceed the protocol's default of 16384, since one response
  // test expects a DATA frame of 20000 octets to be read.
  TkfxHTTP2_FrameReader reader{[] {
    TkfxHTTP2FrameReaderOptions o;
    o.Role = Th2FrameRole::h2frClientRead;
    o.MaxFrameSize = kH2MaxMaxFrameSize;
    return o;
  }()};
  // HPACK is stateful: a block can change the table that later blocks refer to. One decoder
  // therefore serves the whole connection and must see header blocks in the order sent, once each.
  TkfxHTTP2_HPACK decoder;
  // Grows for the lifetime of the peer and includes the handshake frames. Tests that want just the
  // new frames note the size beforehand and start from that index.
  std::vector<TkfxHTTP2FrameRecord> frames;

  // Parses `out`; returns one text per frame.
  std::vector<std::string> Read(std::string_view out) {
    std::vector<std::string> log;
    while (!out.empty()) {
      // The reader reports one event at a time, so the consumed octets are dropped and the rest is
      // fed again until the input runs out.
      const auto r = reader.Feed(out);
      out.remove_prefix(r.consumed);
      if (r.event == TkfxHTTP2_FrameReader::Event::Error) {
        // A frame the reader rejects becomes part of the text, so the comparison fails with the
        // reader's own message instead of with a frame that is merely absent.
        log.push_back("BAD " + reader.Error().Message);
        break;
      }
      // Neither an error nor a finished frame: no further text can be made from these octets, so
      // the loop ends.
      if (r.event != TkfxHTTP2_FrameReader::Event::Frame) break;
      frames.push_back(reader.Frame());
      // Text() decodes header blocks through the shared decoder, so it must run once per frame and
      // in arrival order. Calling it again to print a frame could change the decoder's table.
      log.push_back(Text(reader.Frame()));
    }
    return log;
  }

  Fields Decode(const std::string& block) {
    Fields f;
    decoder.Decode(std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size()), 0, block.size(), f);
    return f;
  }

  std::string Text(const TkfxHTTP2FrameRecord& r) {
    // Large enough for the longest line formatted into it: "DATA " plus a 10-digit stream, a
    // space, a 20-digit size and " es" is 39 characters and a terminator. Header text has no such
    // bound and is built as std::string.
    char buf[96];
    if (const auto* d = std::get_if<TkfxHTTP2_Frame_Data>(&r)) {
      std::snprintf(buf, sizeof buf, "DATA %u %zu%s", d->StreamIdentifier, d->Data.size(), d->EndStream ? " es" : "");
      return buf;
    }
    if (const auto* h = std::get_if<TkfxHTTP2_Frame_Headers>(&r)) {
      return "HEADERS " + std::to_string(h->StreamIdentifier) + (h->EndStream ? " es " : " ") +
             Join(Decode(h->HeaderBlock));
    }
    if (const auto* p = std::get_if<TkfxHTTP2_Frame_PushPromise>(&r)) {
      return "PUSH " + std::to_string(p->StreamIdentifier) + "->" + std::to_string(p->PromisedStreamid) + " " +
             Join(Decode(p->HeaderBlock));
    }
    if (const auto* s = std::get_if<TkfxHTTP2_Frame_Settings>(&r)) return s->ACK ? "SETTINGS+ACK" : "SETTINGS";
    if (const auto* p = std::get_if<TkfxHTTP2_Frame_Ping>(&r)) return p->ACK ? "PING+ACK" : "PING";
    if (const auto* w = std::get_if<TkfxHTTP2_Frame_WindowUpdate>(&r)) {
      std::snprintf(buf, sizeof buf, "WU %u +%u", w->StreamIdentifier, w->WindowSizeIncrement);
      return buf;
    }
    if (const auto* x = std::get_if<TkfxHTTP2_Frame_RSTStream>(&r)) {
      return "RST " + std::to_string(x->StreamIdentifier) + " " + CodeName(x->ErrorCode);
    }
    if (const auto* g = std::get_if<TkfxHTTP2_Frame_GoAway>(&r)) {
      return "GOAWAY " + std::to_string(g->LastStreamid) + " " + CodeName(g->ErrorCode);
    }
    return "?";
  }
};

// One letter for the kind of event, then the stream: "H1 ..." for headers, "D1 5" for a fragment,
// "B1 5" for a whole body, "C1" for completion. Data is shown by size alone, so a test that cares
// about the content must read e.Data itself.
std::string EventText(const TkfxHTTP2EngineEvent& e) {
  const std::string s = std::to_string(e.StreamIdentifier);
  switch (e.Type) {
    case EV::h2evRequestHeaders:
      return "H" + s + " " + Join(e.Fields);
    case EV::h2evRequestData:
      return "D" + s + " " + std::to_string(e.Data.size());
    case EV::h2evRequestBody:
      return "B" + s + " " + std::to_string(e.Data.size());
    case EV::h2evRequestTrailers:
      return "T" + s + " " + Join(e.Fields);
    case EV::h2evRequestComplete:
      return "C" + s;
    case EV::h2evStreamReset:
      return "R" + s + " " + CodeName(e.ErrorCode);
    case EV::h2evStreamError:
      // A stream error carries either an HTTP status already answered or an HTTP/2 code. Status 0
      // means there was none: an oversized header list prints "E1 431", DATA after END_STREAM
      // prints "E1 STREAM_CLOSED".
      return "E" + s + " " + (e.Status ? std::to_string(e.Status) : std::string(CodeName(e.ErrorCode)));
    case EV::h2evGoAway:
      return "G" + std::to_string(e.LastStreamid) + " " + CodeName(e.ErrorCode);
    case EV::h2evPingAck:
      return "P";
    case EV::h2evWritable:
      return "W" + s;
    case EV::h2evConnectionError:
      // No stream number, since this error ends the whole connection.
      return std::string("X ") + CodeName(e.ErrorCode);
  }
  return "?";
}

std::string JoinLog(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : " | ") + x;
  return s;
}

// Feeds `input` in pieces ending at `cuts`, draining nothing in between; returns "output ; events".
std::string Drive(TkfxHTTP2_ServerEngine& e, Peer& peer, std::string_view input, const std::vector<std::size_t>& cuts) {
  // The result of feeding is not examined here; a connection error shows up in the text as a
  // GOAWAY frame and an "X" event.
  FeedInPieces(e, input, cuts);
  std::vector<std::string> ev;
  for (const auto& x : e.TakeEvents()) ev.push_back(EventText(x));
  // Output queued by earlier Submit or Reset calls is drained here too, so Send("") serves as a
  // plain flush. With neither frames nor events the text is " ; ". The two halves are collected
  // separately, so the text says nothing about how frames and events were ordered relative to each
  // other.
  return JoinLog(peer.Read(e.TakeOutput())) + " ; " + JoinLog(ev);
}

// A connection past its handshake: the server's SETTINGS (and connection WINDOW_UPDATE) and our ACK are read.
struct Conn {
  // Runs the client's half of the handshake and throws its events away. The server's first frames
  // go through the peer so that its reader starts at the beginning of the stream. The client has
  // not acknowledged the server's SETTINGS at this point; rows that need the server's own limits
  // in force send SettingsAck() first.
  explicit Conn(TkfxHTTP2EngineOptions o = {}, std::string clientSettings = Settings()) : engine(std::move(o)) {
    engine.Feed(kPreface + clientSettings);
    peer.Read(engine.TakeOutput());
    engine.TakeEvents();
  }
  std::string Send(std::string_view bytes) { return Drive(engine, peer, bytes, {}); }
  TkfxHTTP2_ServerEngine engine;
  Peer peer;
};

// ---------------------------------------------------------------------------------------------------------
// Conformance table: frames a client sends after a completed handshake (or, for `raw` rows, from the first
// octet), and the exact answer: output frames ; events.

struct Case {
  // Printed through SCOPED_TRACE when a row fails, so it should identify the row by itself.
  const char* section;
  std::string input;
  std::string want;
  // When true, the input starts at the connection's first octet, and the expected text must
  // include the server's opening SETTINGS and WINDOW_UPDATE.
  bool raw = false;
  // Adjusts the engine's options before it is built; null leaves the defaults.
  std::function<void(TkfxHTTP2EngineOptions&)> options = nullptr;
};

// Calls f with 0, 1, up to n - 1 and joins the results. The concurrency row turns i into odd
// stream identifiers with 2 * i + 1, giving streams 1, 3 and 5.
std::string Many(int n, const std::function<std::string(int)>& f) {
  std::string s;
  for (int i = 0; i < n; ++i) s += f(i);
  return s;
}

// Both texts name stream 1, so rows about other streams spell theirs out. They repeat the field
// order of Get() and Post() and must change along with them.
const std::string kGetH = "H1 :method=GET,:scheme=https,:path=/,:authority=example.test";
const std::string kPostH = "H1 :method=POST,:scheme=https,:path=/up,:authority=example.test";

std::vector<Case> ConformanceCases() {
  const std::string small = "SETTINGS | WU 0 +983041";  // our SETTINGS (defaults aside) and connection window
  const std::string lit = Block(Get());
  return {
      // 3.4 connection preface
      {"3.4 preface then SETTINGS", kPreface + Settings(), small + " | SETTINGS+ACK ; ", true},
      {"3.4 no preface: frames from the first octet", Settings(), small + " | SETTINGS+ACK ; ", true},
      {"3.4 wrong preface", "PRI * HTTP/1.1\r\n\r\nSM\r\n\r\n", small + " | GOAWAY 0 PROTOCOL_ERROR ; X PROTOCOL_ERROR",
       true},
      {"3.4 first frame not SETTINGS", kPreface + Headers(1, Get()),
       small + " | GOAWAY 0 PROTOCOL_ERROR ; X PROTOCOL_ERROR", true},
      {"3.4 first frame a SETTINGS ACK", kPreface + SettingsAck(),
       small + " | GOAWAY 0 PROTOCOL_ERROR ; X PROTOCOL_ERROR", true},
      {"3.4 bytes after the preface are kept", kPreface + Settings() + Headers(1, Get()),
       small + " | SETTINGS+ACK ; " + kGetH + " | C1", true},
      // 4.1 / 4.2 frame format and size
      {"4.1 unknown frame type ignored", Raw(0x20, 0xFF, 1, "abc") + Ping(), "PING+ACK ; "},
      {"4.2 DATA of exactly 16384", Headers(1, Post(), EH) + Data(1, 16384, ES), " ; " + kPostH + " | B1 16384 | C1"},
      {"4.2 DATA above SETTINGS_MAX_FRAME_SIZE", Headers(1, Post(), EH) + Data(1, 16385),
       "GOAWAY 1 FRAME_SIZE_ERROR ; " + kPostH + " | X FRAME_SIZE_ERROR"},
      {"4.2 our larger MAX_FRAME_SIZE binds after ACK", SettingsAck() + Headers(1, Post(), EH) + Data(1, 20000, ES),
       " ; " + kPostH + " | B1 20000 | C1", false, [](auto& o) { o.Settings.MaxFrameSize = 32768; }},
      {"4.3 HPACK: index 0", Raw(HEADERS, EH | ES, 1, "\x80"), "GOAWAY 0 COMPRESSION_ERROR ; X COMPRESSION_ERROR"},
      {"4.3 HPACK: index past both tables", Raw(HEADERS, EH | ES, 1, "\xFF\x80\x01"),
       "GOAWAY 0 COMPRESSION_ERROR ; X COMPRESSION_ERROR"},
      {"4.3 HPACK: truncated block", Raw(HEADERS, EH | ES, 1, lit.substr(0, lit.size() - 1)),
       "GOAWAY 0 COMPRESSION_ERROR ; X COMPRESSION_ERROR"},
      // 5.1 stream states
      {"5.1 idle: DATA", Data(1, 1), "GOAWAY 0 PROTOCOL_ERROR ; X PROTOCOL_ERROR"},
      {"5.1 idle: WINDOW_UPDATE", WindowUpdate(1, 1), "GOAWAY 0 PROTOCOL_ERROR ; X PROTOCOL_ERROR"},
      {"5.1 idle: RST_STREAM", RstStream(1, 8), "GOAWAY 0 PROTOCOL_ERROR ; X PROTOCOL_ERROR"},
      {"5.1 idle: PRIORITY accepted and ignored", Priority(3, 0) + Headers(1, Get()), " ; " + kGetH + " | C1"},
      {"5.1 half-closed (remote): DATA", Headers(1, Get()) + Data(1, 1),
       "RST 1 STREAM_CLOSED ; " + kGetH + " | C1 | E1 STREAM_CLOSED"},
      {"5.1 half-closed (remote): HEADERS", Headers(1, Get()) + Headers(1, {{"x", "y"}}),
       "RST 1 STREAM_CLOSED ; " + kGetH + " | C1 | E1 STREAM_CLOSED"},
      {"5.1 half-closed (remote): WINDOW_UPDATE and PRIORITY allowed",
       Headers(1, Get()) + WindowUpdate(1, 10) + Priority(1, 0) + Ping(), "PING+ACK ; " + kGetH + " | C1"},
      {"5.1 closed by RST_STREAM: DATA", Headers(1, Post(), EH) + RstStream(1, 8) + Data(1, 1),
       "RST 1 STREAM_CLOSED ; " + kPostH + " | R1 CANCEL | E1 STREAM_CLOSED"},
      {"5.1 closed: WINDOW_UPDATE, PRIORITY, RST_STREAM ignored",
       Headers(1, Post(), EH) + RstStream(1, 8) + WindowUpdate(1, 1) + Priority(1, 0) + RstStream(1, 8) + Ping(),
       "PING+ACK ; " + kPostH + " | R1 CANCEL"},
      {"5.1 closed: HEADERS", Headers(1, Post(), EH) + RstStream(1, 8) + Headers(1, Get()),
       "GOAWAY 1 STREAM_CLOSED ; " + kPostH + " | R1 CANCEL | X STREAM_CLOSED"},
      {"5.1.1 lower stream identifier", Headers(5, Get()) + Headers(3, Get()),
       "GOAWAY 5 PROTOCOL_ERROR ; H5 :method=GET,:scheme=https,:path=/,:authority=example.test | C5 | X "
       "PROTOCOL_ERROR"},
      {"5.1.1 even stream identifier", Headers(2, Get()), "GOAWAY 0 PROTOCOL_ERROR ; X PROTOCOL_ERROR"},
      {"5.1.1 multiplexed upload: DATA below the last stream opened",
       Headers(1, Post(), EH) + Headers(3, Post(), EH) + Data(1, 5) + Data(3, 7, ES) + Data(1, 2, ES),
       " ; " + kPostH + " | H3 :method=POST,:scheme=https,:path=/up,:authority=example.test | B3 7 | C3 | B1 7 | C1"},
      {"5.1.2 past MAX_CONCURRENT_STREAMS: REFUSED_STREAM, the others go on",
       Many(3, [](int i) { return Headers(2 * i + 1, Get(), EH); }) + Data(5, 1, ES) + Data(1, 0, ES),
       "RST 5 REFUSED_STREAM ; H1 :method=GET,:scheme=https,:path=/,:authority=example.test | H3 "
       ":method=GET,:scheme=https,:path=/,:authority=example.test | E5 REFUSED_STREAM | C1",
       false, [](auto& o) { o.Settings.MaxConcurrentStreams = 2; }},
      // 6.1 DATA
      {"6.1 DATA on stream 0", Data(0, 1), "GOAWAY 0 PROTOCOL_ERROR ; X PROTOCOL_ERROR"},
      {"6.1 DATA padding longer than the payload",
       Headers(1, Post(), EH) + Raw(DATA, PAD, 1,
                                    "\x05"
                                    "abc"),
       "GOAWAY 1 PROTOCOL_ERROR ; " + kPostH + " | X PROTOCOL_ERROR"},
      {"6.1 padded DATA: body without padding",
       Headers(1, Post(), EH) + Raw(DATA, PAD | ES, 1,
                                    std::string("\x03"
                                                "abc\0\0\0",
                                                7)),
       " ; " + kPostH + " | B1 3 | C1"},
      // 6.2 HEADERS
      {"6.2 HEADERS on stream 0", Raw(HEADERS, EH | ES, 0, lit), "GOAWAY 0 PROTOCOL_ERROR ; X PROTOCOL_ERROR"},
      {"6.2 HEADERS with PRIORITY and padding",
       Raw(HEADERS, EH | ES | PRIO | PAD, 1, "\x02" + U32(0) + "\x10" + lit + std::string(2, '\0')),
       " ; " + kGetH + " | C1"},
      {"6.2 HEADERS depending on itself", Raw(HEADERS, EH | ES | PRIO, 1, U32(1) + "\x10" + lit),
       "GOAWAY 0 PROTOCOL_ERROR ; X PROTOCOL_ERROR"},
      // 6.3 PRIORITY
      {"6.3 PRIORITY of 4 octets: stream error", Raw(PRIORITY, 0, 1, "abcd") + Ping(),
       "RST 1 FRAME_SIZE_ERROR | PING+ACK ; E1 FRAME_SIZE_ERROR"},
      {"6.3 PRIORITY on stream 0", Priority(0, 1), "GOAWAY 0 PROTOCOL_ERROR ; X PROTOCOL_ERROR"},
      // 6.4 RST_STREAM
      {"6.4 RST_STREAM of 3 octets", Headers(1, Post(), EH) + Raw(RST, 0, 1, "abc"),
       "GOAWAY 1 FRAME_SIZE_ERROR ; " + kPostH + " | X FRAME_SIZE_ERROR"},
      {"6.4 RST_STREAM on stream 0", RstStream(0, 8), "GOAWAY 0 PROTOCOL_ERROR ; X PROTOCOL_ERROR"},
      // 6.5 SETTINGS
      {"6.5 SETTINGS ACK with payload", Raw(SETTINGS, ACK, 0, Setting(1, 1)),
       "GOAWAY 0 FRAME_SIZE_ERROR ; X FRAME_SIZE_ERROR"},
      {"6.5 SETTINGS not a multiple of 6", Raw(SETTINGS, 0, 0, "abcde"),
       "GOAWAY 0 FRAME_SIZE_ERROR ; X FRAME_SIZE_ERROR"},
      {"6.5 SETTINGS on a stream", Raw(SETTINGS, 0, 1, ""), "GOAWAY 0 PROTOCOL_ERROR ; X PROTOCOL_ERROR"},
      {"6.5.2 ENABLE_PUSH 2", Settings(Setting(2, 2)), "GOAWAY 0 PROTOCOL_ERROR ; X PROTOCOL_ERROR"},
      {"6.5.2 INITIAL_WINDOW_SIZE 2^31", Settings(Setting(4, 0x80000000u)),
       "GOAWAY 0 FLOW_CONTROL_ERROR ; X FLOW_CONTROL_ERROR"},
      {"6.5.2 MAX_FRAME_SIZE 16383", Settings(Setting(5, 16383)), "GOAWAY 0 PROTOCOL_ERROR ; X PROTOCOL_ERROR"},
      {"6.5.2 MAX_FRAME_SIZE 2^24", Settings(Setting(5, 1u << 24)), "GOAWAY 0 PROTOCOL_ERROR ; X PROTOCOL_ERROR"},
      {"6.5.2 unknown identifier ignored", Settings(Setting(0x99, 7)), "SETTINGS+ACK ; "},
      {"6.5.3 SETTINGS ACK answers nothing", SettingsAck(), " ; "},
      // 6.6 PUSH_PROMISE
      {"6.6 PUSH_PROMISE from a client", Headers(1, Post(), EH) + Raw(PUSH, EH, 1, U32(2) + lit),
       "GOAWAY 1 PROTOCOL_ERROR ; " + kPostH + " | X PROTOCOL_ERROR"},
      // 6.7 PING
      {"6.7 PING of 7 octets", Raw(PING, 0, 0, "1234567"), "GOAWAY 0 FRAME_SIZE_ERROR ; X FRAME_SIZE_ERROR"},
      {"6.7 PING on a stream", Raw(PING, 0, 1, "12345678"), "GOAWAY 0 PROTOCOL_ERROR ; X PROTOCOL_ERROR"},
      {"6.7 unsolicited PING ACK ignored", Ping(ACK), " ; "},
      // 6.8 GOAWAY
      {"6.8 GOAWAY from the client", Raw(GOAWAY, 0, 0, U32(0) + U32(0) + "bye"), " ; G0 NO_ERROR"},
      {"6.8 GOAWAY on a stream", Raw(GOAWAY, 0, 1, U32(0) + U32(0)), "GOAWAY 0 PROTOCOL_ERROR ; X PROTOCOL_ERROR"},
      {"6.8 our GOAWAY names the last stream processed",
       Headers(1, Get()) + Headers(3, Get()) + Raw(PING, 0, 0, "1234567"),
       "GOAWAY 3 FRAME_SIZE_ERROR ; " + kGetH +
           " | C1 | H3 :method=GET,:scheme=https,:path=/,:authority=example.test | C3 | X FRAME_SIZE_ERROR"},
      // 6.9 WINDOW_UPDATE and flow control
      {"6.9 WINDOW_UPDATE of 0 on the connection", WindowUpdate(0, 0), "GOAWAY 0 PROTOCOL_ERROR ; X PROTOCOL_ERROR"},
      {"6.9 WINDOW_UPDATE of 0 on a stream", Headers(1, Post(), EH) + WindowUpdate(1, 0),
       "RST 1 PROTOCOL_ERROR ; " + kPostH + " | E1 PROTOCOL_ERROR"},
      {"6.9 WINDOW_UPDATE of 3 octets", Raw(WU, 0, 0, "abc"), "GOAWAY 0 FRAME_SIZE_ERROR ; X FRAME_SIZE_ERROR"},
      {"6.9.1 connection window past 2^31-1", WindowUpdate(0, 0x7FFFFFFF - 65535) + Ping() + WindowUpdate(0, 1),
       "PING+ACK | GOAWAY 0 FLOW_CONTROL_ERROR ; X FLOW_CONTROL_ERROR"},
      {"6.9.1 stream window past 2^31-1",
       Headers(1, Post(), EH) + WindowUpdate(1, 0x7FFFFFFF - 65535) + WindowUpdate(1, 1),
       "RST 1 FLOW_CONTROL_ERROR ; " + kPostH + " | E1 FLOW_CONTROL_ERROR"},
      {"6.9.1 DATA beyond the stream window (ours, once acknowledged)",
       Headers(1, Post(), EH) + Data(1, 16384) + SettingsAck() + Data(1, 101),
       "WU 1 +16384 | RST 1 FLOW_CONTROL_ERROR ; " + kPostH + " | E1 FLOW_CONTROL_ERROR", false,
       [](auto& o) { o.Settings.InitialWindowSize = 100; }},
      {"6.9.1 DATA beyond the connection window", SettingsAck() + Headers(1, Post(), EH) + Data(1, 65536),
       "GOAWAY 1 FLOW_CONTROL_ERROR ; " + kPostH + " | X FLOW_CONTROL_ERROR", false,
       [](auto& o) {
         o.Settings.MaxFrameSize = 100000;
         o.Settings.InitialWindowSize = 200000;
         o.ConnectionWindowSize = 65535;
       }},
      {"6.9.1 credit counts padding, batched to half the window",
       Headers(1, Post(), EH) + Raw(DATA, PAD, 1, "\x0A" + std::string(16373, 'p') + std::string(10, '\0')) +
           Data(1, 16384),
       "WU 0 +32768 | WU 1 +32768 ; " + kPostH, false, [](auto& o) { o.ConnectionWindowSize = 65535; }},
      // 6.10 CONTINUATION
      {"6.10 header block over CONTINUATION",
       Raw(HEADERS, ES, 1, lit.substr(0, 5)) + Raw(CONT, 0, 1, lit.substr(5, 5)) + Raw(CONT, EH, 1, lit.substr(10)),
       " ; " + kGetH + " | C1"},
      {"6.10 another frame inside a header block", Raw(HEADERS, ES, 1, lit.substr(0, 5)) + Ping(),
       "GOAWAY 0 PROTOCOL_ERROR ; X PROTOCOL_ERROR"},
      {"6.10 CONTINUATION on another stream", Raw(HEADERS, ES, 1, lit.substr(0, 5)) + Raw(CONT, EH, 3, lit.substr(5)),
       "GOAWAY 0 PROTOCOL_ERROR ; X PROTOCOL_ERROR"},
      {"6.10 CONTINUATION without a header block", Raw(CONT, EH, 1, lit), "GOAWAY 0 PROTOCOL_ERROR ; X PROTOCOL_ERROR"},
      {"6.10 header block above its cap",
       Raw(HEADERS, ES, 1, std::string(16384, 'a')) + Raw(CONT, EH, 1, std::string(100, 'a')),
       "GOAWAY 0 ENHANCE_YOUR_CALM ; X ENHANCE_YOUR_CALM", false, [](auto& o) { o.MaxHeaderBlockSize = 16400; }},
      {"6.5.2 header list above MAX_HEADER_LIST_SIZE: 431, the connection lives",
       Headers(1, With(Get(), "big", std::string(200, 'v'))) + Headers(3, Post("4"), EH) + Data(3, 4, ES),
       "HEADERS 1 es :status=431,content-length=0 ; E1 431 | "
       "H3 :method=POST,:scheme=https,:path=/up,:authority=example.test,content-length=4 | B3 4 | C3",
       false, [](auto& o) { o.Settings.MaxHeaderListSize = 300; }},
      {"6.5.2 header list too large on an unfinished request: 431 then RST_STREAM NO_ERROR",
       Headers(1, With(Post(), "big", std::string(200, 'v')), EH) + Data(1, 3),
       "HEADERS 1 es :status=431,content-length=0 | RST 1 NO_ERROR ; E1 431", false,
       [](auto& o) { o.Settings.MaxHeaderListSize = 300; }},
      // 8.1 request framing
      {"8.1 content-length disagrees with DATA", Headers(1, Post("5"), EH) + Data(1, 3, ES),
       "RST 1 PROTOCOL_ERROR ; H1 :method=POST,:scheme=https,:path=/up,:authority=example.test,content-length=5 | E1 "
       "PROTOCOL_ERROR"},
      {"8.1 DATA beyond content-length", Headers(1, Post("2"), EH) + Data(1, 3),
       "RST 1 PROTOCOL_ERROR ; H1 :method=POST,:scheme=https,:path=/up,:authority=example.test,content-length=2 | E1 "
       "PROTOCOL_ERROR"},
      {"8.1 content-length above 4 GiB", Headers(1, Post("5000000000"), EH),
       " ; H1 :method=POST,:scheme=https,:path=/up,:authority=example.test,content-length=5000000000"},
      {"8.1 trailers", Headers(1, Post(), EH) + Data(1, 3) + Headers(1, {{"x-sum", "1"}}),
       " ; " + kPostH + " | B1 3 | T1 x-sum=1 | C1"},
      {"8.1 trailers without END_STREAM", Headers(1, Post(), EH) + Headers(1, {{"x-sum", "1"}}, EH),
       "RST 1 PROTOCOL_ERROR ; " + kPostH + " | E1 PROTOCOL_ERROR"},
      {"8.1 trailers with a pseudo-header", Headers(1, Post(), EH) + Headers(1, {{":path", "/"}}),
       "RST 1 PROTOCOL_ERROR ; " + kPostH + " | E1 PROTOCOL_ERROR"},
  };
}

TEST(H2EngineConformanceTest, TableOfFrameSequences) {
  for (const auto& c : ConformanceCases()) {
    SCOPED_TRACE(c.section);
    TkfxHTTP2EngineOptions o;
    if (c.options) c.options(o);
    // The same octets are delivered in different pieces, and the answer must not depend on where a
    // read ends. A new engine and peer are made for each split, as both keep state.
    for (const auto& cuts : SomeSplits(c.input.size())) {
      std::string got;
      if (c.raw) {
        // Nothing has been fed or drained yet, so the opening frames of the server stay in the
        // text compared.
        TkfxHTTP2_ServerEngine e(o);
        Peer p;
        got = Drive(e, p, c.input, cuts);
      } else {
        Conn conn(o);
        got = Drive(conn.engine, conn.peer, c.input, cuts);
      }
      // A fatal assertion: the first mismatch ends the test, and the rows after it are not run.
      ASSERT_EQ(got, c.want) << "cuts: " << cuts.size();
    }
  }
}

// Malformed requests (RFC 9113 8.2, 8.3): each is refused on its stream with PROTOCOL_ERROR and the next
// request on the connection is served; the well-formed variants pass.
TEST(H2EngineConformanceTest, RequestHeaderRules) {
  const Fields noAuthority{{":method", "GET"}, {":scheme", "https"}, {":path", "/"}};
  struct Row {
    const char* what;
    Fields fields;
    bool ok;
  } rows[] = {
      {"missing :method", {{":scheme", "https"}, {":path", "/"}, {":authority", "a"}}, false},
      {"missing :path", {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}}, false},
      {"empty :path", {{":method", "GET"}, {":scheme", "https"}, {":path", ""}, {":authority", "a"}}, false},
      {"missing :scheme", {{":method", "GET"}, {":path", "/"}, {":authority", "a"}}, false},
      {"neither :authority nor host", noAuthority, false},
      {"host in place of :authority", With(noAuthority, "host", "a"), true},
      {":authority and host differ", With(Get(), "host", "other"), false},
      {"upper-case name", With(Get(), "X-Up", "1"), false},
      {"pseudo-header after a regular one", With(With(noAuthority, "accept", "*/*"), ":authority", "a"), false},
      {"duplicate pseudo-header", With(Get(), ":path", "/again"), false},
      {"unknown pseudo-header", With(Get(), ":foo", "1"), false},
      {"response pseudo-header", With(Get(), ":status", "200"), false},
      {":protocol without the setting", With(Get(), ":protocol", "websocket"), false},
      {"connection", With(Get(), "connection", "keep-alive"), false},
      {"keep-alive", With(Get(), "keep-alive", "5"), false},
      {"proxy-connection", With(Get(), "proxy-connection", "x"), false},
      {"transfer-encoding", With(Get(), "transfer-encoding", "chunked"), false},
      {"upgrade", With(Get(), "upgrade", "h2c"), false},
      {"te: gzip", With(Get(), "te", "gzip"), false},
      {"te: trailers", With(Get(), "te", "trailers"), true},
      {"value with CR LF", With(Get(), "x", "a\r\nb"), false},
      // Long values are scanned a word at a time: a fault anywhere, at a word's edge or in the tail, still counts.
      {"value with LF ending its second word", With(Get(), "x", std::string(15, 'a') + "\nb"), false},
      {"value with NUL in its third word", With(Get(), "x", std::string(19, 'a') + '\0' + "bbbb"), false},
      {"value with CR in its tail", With(Get(), "x", std::string(24, 'a') + "bb\r"), false},
      {"value with NUL as the last of 9 octets", With(Get(), "x", std::string(8, 'a') + '\0'), false},
      {"value with LF as the 9th of 12 octets", With(Get(), "x", std::string(8, 'a') + "\nbbb"), false},
      {"value of 7 octets with CR last", With(Get(), "x", std::string(6, 'a') + '\r'), false},
      {"clean value of 13 octets", With(Get(), "x", std::string(13, 'v')), true},
      {"long clean value", With(Get(), "x", std::string(40, 'v')), true},
      {"value with leading space", With(Get(), "x", " a"), false},
      {"content-length not a number", With(Get(), "content-length", "12a"), false},
      {"two content-length values", With(With(Get(), "content-length", "0"), "content-length", "1"), false},
      {"any method", {{":method", "BREW"}, {":scheme", "coffee"}, {":path", "/pot"}, {":authority", "a"}}, true},
      {"CONNECT with :authority only", {{":method", "CONNECT"}, {":authority", "a:443"}}, true},
      {"CONNECT with :path", {{":method", "CONNECT"}, {":authority", "a:443"}, {":path", "/"}}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Conn c;
    const std::string got = c.Send(Headers(1, r.fields) + Headers(3, Get()));
    const std::string next = " | H3 :method=GET,:scheme=https,:path=/,:authority=example.test | C3";
    if (r.ok) {
      EXPECT_EQ(got, " ; H1 " + Join(r.fields) + " | C1" + next);
    } else {
      EXPECT_EQ(got, "RST 1 PROTOCOL_ERROR ; E1 PROTOCOL_ERROR" + next);
    }
  }
}

// A flood of PINGs in one read: answers are capped, then ENHANCE_YOUR_CALM; draining the output between
// reads keeps a polite peer under the cap.
TEST(H2EngineConformanceTest, ControlFrameFloodIsCapped) {
  TkfxHTTP2EngineOptions o;
  o.MaxQueuedControlFrames = 50;
  Conn flood(o);
  const std::string got = flood.Send(Many(60, [](int) { return Ping(); }));
  // 59 is the length of the expected tail. Had the engine produced less text, the subtraction
  // would wrap and substr would throw, which fails the test as well.
  EXPECT_EQ(got.substr(got.size() - 59), "PING+ACK | GOAWAY 0 ENHANCE_YOUR_CALM ; X ENHANCE_YOUR_CALM");
  // Compares whole frame records, so the answers must carry the ACK flag and echo the payload. Of
  // 60 PINGs, 50 are answered.
  EXPECT_EQ(std::count(flood.peer.frames.begin(), flood.peer.frames.end(),
                       TkfxHTTP2FrameRecord(TkfxHTTP2_Frame_Ping{0, true, {'1', '2', '3', '4', '5', '6', '7', '8'}})),
            50);
  Conn polite(o);
  // Ten reads of 40 make 400 PINGs, far over the cap of 50 in total. Send() drains the output
  // after each read, so no more than 40 answers are queued at once.
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(polite.Send(Many(40, [](int) { return Ping(); })).find("GOAWAY"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------------------
// Uploads

const Fields k200{{":status", "200"}};

// Two request bodies interleaved frame by frame arrive whole and apart, as each mode reports them.
TEST(H2EngineUploadTest, InterleavedBodiesInEachMode) {
  // Stream 1 declares 6 octets and gets 2 + 4, then ends with an empty DATA frame; stream 3
  // declares nothing and ends on its last octet, before stream 1. The completion order must follow
  // the END_STREAM flags, not the order in which the streams were opened.
  const std::string in = Headers(1, Post("6"), EH) + Headers(3, Post(), EH) + Data(1, 2, 0, 'a') + Data(3, 4, 0, 'b') +
                         Data(1, 4, 0, 'c') + Data(3, 1, ES, 'd') + Data(1, 0, ES);
  struct Row {
    Mode mode;
    std::vector<std::string> want;
  } rows[] = {
      {Mode::h2fdOnlyBuffer, {"B3 bbbbd", "C3", "B1 aacccc", "C1"}},
      {Mode::h2fdOnlyFragmented, {"D1 aa", "D3 bbbb", "D1 cccc", "D3 d", "C3", "C1"}},
      {Mode::h2fdAll, {"D1 aa", "D3 bbbb", "D1 cccc", "D3 d", "B3 bbbbd", "C3", "B1 aacccc", "C1"}},
  };
  for (const auto& r : rows) {
    for (const auto& cuts : SomeSplits(in.size())) {
      TkfxHTTP2EngineOptions o;
      o.FragmentedData = r.mode;
      Conn c(o);
      std::size_t at = 0;
      // Fed by hand rather than through Drive(), whose text would show sizes and hide whether
      // octets of the two bodies were mixed up. The want lists hold under each split, so a
      // fragment event corresponds to a DATA frame and not to a read.
      for (std::size_t cut : cuts) {
        c.engine.Feed(std::string_view(in).substr(at, cut - at));
        at = cut;
      }
      c.engine.Feed(std::string_view(in).substr(at));
      std::vector<std::string> got;
      for (const auto& e : c.engine.TakeEvents()) {
        if (e.Type == EV::h2evRequestData || e.Type == EV::h2evRequestBody) {
          // Keeps the letter and the stream, which takes two characters as long as stream numbers
          // have one digit, and puts the content in place of the size.
          got.push_back(EventText(e).substr(0, 2) + " " + e.Data);
        } else if (e.Type != EV::h2evRequestHeaders) {
          // Whatever else happens, resets and errors included, lands in the list and makes it
          // differ from the expected one.
          got.push_back(EventText(e));
        }
      }
      ASSERT_EQ(got, r.want) << static_cast<int>(r.mode) << " cuts " << cuts.size();
      EXPECT_EQ(c.engine.StreamCount(), 2u);  // both wait for their responses
    }
  }
}

// A 64 MiB upload in 16 KiB frames from a client that sends only what its windows allow: it completes, every
// WINDOW_UPDATE gives back exactly the octets (padding included) consumed since the previous one, and the
// engine holds no body.
TEST(H2EngineUploadTest, LargeBodyCreditMatchesConsumption) {
  TkfxHTTP2EngineOptions o;
  // Fragments are handed over as they arrive and no whole body is assembled, which is what makes
  // the check for zero buffered octets below possible.
  o.FragmentedData = Mode::h2fdOnlyFragmented;
  Conn c(o);
  const std::uint64_t total = 64ull << 20;
  c.Send(Headers(1, Post(std::to_string(total)), EH));
  // The client's own account of what it may send: 1 MiB for the connection after the server's
  // opening update, and the protocol's default for the stream. It goes down with each frame and up
  // with each WINDOW_UPDATE read.
  std::int64_t connWindow = 1 << 20, streamWindow = 65535;
  std::uint64_t sent = 0, delivered = 0, sinceConnCredit = 0, sinceStreamCredit = 0, credited = 0;
  int frames = 0;
  bool complete = false;
  while (!complete) {
    // One frame per read, so each WINDOW_UPDATE can be matched with the frames before it. Every third frame is
    // padded: padding counts against the windows and must be credited back.
    ASSERT_LT(sent, total) << "sent everything without completion";
    const bool padded = frames % 3 == 0;
    // Padding costs 11 octets: the pad-length octet and ten of padding. A padded frame thus
    // carries 16373 octets of body and still fills 16384; min() shortens the last frame to what
    // remains.
    const std::uint64_t body = std::min<std::uint64_t>(padded ? 16384 - 11 : 16384, total - sent);
    const std::uint32_t len = static_cast<std::uint32_t>(body + (padded ? 11 : 0));
    // A real client would have to wait here. If the engine returned credit too late, this fails at
    // once instead of sending what the window forbids.
    ASSERT_LE(len, connWindow) << "the client is stalled at " << sent;
    ASSERT_LE(len, streamWindow) << "the client is stalled at " << sent;
    // END_STREAM goes on the frame that brings the body to its declared size; an earlier or later
    // end would disagree with content-length.
    const std::uint8_t flags = sent + body == total ? ES : 0;
    ASSERT_TRUE(c.engine.Feed(padded
                                  ? Raw(DATA, flags | PAD, 1, "\x0A" + std::string(body, 'u') + std::string(10, '\0'))
                                  : Data(1, body, flags, 'u')));
    // Windows count the payload with its padding, not the nine-octet frame header and not the body
    // alone.
    connWindow -= len;
    streamWindow -= len;
    sinceConnCredit += len;
    sinceStreamCredit += len;
    sent += body;
    ++frames;
    for (const auto& e : c.engine.TakeEvents()) {
      if (e.Type == EV::h2evRequestData) delivered += e.Data.size();
      if (e.Type == EV::h2evRequestComplete) complete = true;
      ASSERT_NE(e.Type, EV::h2evStreamError);
    }
    // Checked after every frame, so a body that piled up for a while and was released later would
    // be noticed too.
    ASSERT_EQ(c.engine.BufferedOctets(), 0u);
    const std::size_t before = c.peer.frames.size();
    c.peer.Read(c.engine.TakeOutput());
    for (std::size_t i = before; i < c.peer.frames.size(); ++i) {
      const auto* w = std::get_if<TkfxHTTP2_Frame_WindowUpdate>(&c.peer.frames[i]);
      // During the upload the server has nothing to send but credit, so another kind of frame is a
      // failure.
      ASSERT_NE(w, nullptr);
      if (w->StreamIdentifier == 0) {
        // Equality catches credit for too few octets, which would stall the client in time, and
        // for too many, which would let it exceed the window.
        ASSERT_EQ(w->WindowSizeIncrement, sinceConnCredit);
        connWindow += w->WindowSizeIncrement;
        credited += w->WindowSizeIncrement;
        sinceConnCredit = 0;
      } else {
        ASSERT_EQ(w->WindowSizeIncrement, sinceStreamCredit);
        streamWindow += w->WindowSizeIncrement;
        sinceStreamCredit = 0;
      }
    }
  }
  EXPECT_EQ(delivered, total);
  EXPECT_LT(sinceConnCredit, 1u << 19);  // the tail waits for the next half window
  // Everything consumed, padding included, is credited or waits in the last batch.
  EXPECT_EQ(credited + sinceConnCredit, total + 11 * ((frames + 2) / 3));
}

// In the buffering modes a body above MaxBufferedBody is answered 413 and the client told to stop.
TEST(H2EngineUploadTest, BufferedBodyIsBounded) {
  TkfxHTTP2EngineOptions o;
  // Two full frames, 32768 octets, fit; the third would make 49152 and goes over. That is why the
  // stream is credited once before the 413.
  o.MaxBufferedBody = 40000;
  Conn c(o);
  // The response ends our side, and RST_STREAM NO_ERROR follows because the client has not
  // finished sending. The last five octets arrive after that and cause neither a frame nor an
  // event.
  EXPECT_EQ(c.Send(Headers(1, Post(), EH) + Data(1, 16384) + Data(1, 16384) + Data(1, 16384) + Data(1, 5)),
            "WU 1 +32768 | HEADERS 1 es :status=413,content-length=0 | RST 1 NO_ERROR ; " + kPostH + " | E1 413");
  // The refused stream is released without the caller submitting anything.
  EXPECT_EQ(c.engine.StreamCount(), 0u);
  // Frames already in flight on the refused stream are dropped quietly; the connection window is credited.
  EXPECT_EQ(c.Send(Data(1, 16384) + Headers(3, Get())),
            " ; H3 :method=GET,:scheme=https,:path=/,:authority=example.test | C3");
}

// Only a body the application hands on as it comes (OpenBodyWindow) gets the larger window, then credited by
// half of it; one the application keeps (not opened) stays at SETTINGS_INITIAL_WINDOW_SIZE however long it runs.
TEST(H2EngineUploadTest, LargerBodyWindowOnlyWhenOpened) {
  TkfxHTTP2EngineOptions o;
  o.FragmentedData = Mode::h2fdOnlyFragmented;
  o.StreamBodyWindowSize = 1024 * 1024;
  Conn c(o);
  // Nothing at the head: the application has not said where the body goes.
  EXPECT_EQ(c.Send(Headers(1, Post(), EH) + Data(1, 16384)), " ; " + kPostH + " | D1 16384");
  c.engine.OpenBodyWindow(1);
  // The raise makes the window the target, the consumed octets included.
  EXPECT_EQ(c.peer.Read(c.engine.TakeOutput()), std::vector<std::string>{"WU 1 +999425"});
  c.engine.OpenBodyWindow(1);  // once only
  EXPECT_EQ(c.engine.TakeOutput(), "");
  EXPECT_EQ(c.Send(Many(32, [](int) { return Data(1, 16384); }) + Data(1, 1)).substr(0, 30),
            "WU 0 +524288 | WU 1 +524288 ; ");

  // A kept body: each stream WINDOW_UPDATE only gives back what was consumed, so what the peer may send on the
  // stream never passes the initial window.
  c.Send(Headers(3, Post(), EH));
  std::int64_t window = 65535;
  for (int i = 0; i < 64; ++i) {
    ASSERT_GE(window, 16384) << i;
    ASSERT_TRUE(c.engine.Feed(Data(3, 16384)));
    ASSERT_TRUE(c.engine.HoldBody(3, 0));
    window -= 16384;
    const std::size_t before = c.peer.frames.size();
    c.peer.Read(c.engine.TakeOutput());
    for (std::size_t f = before; f < c.peer.frames.size(); ++f) {
      const auto* w = std::get_if<TkfxHTTP2_Frame_WindowUpdate>(&c.peer.frames[f]);
      if (w != nullptr && w->StreamIdentifier == 3) window += w->WindowSizeIncrement;
    }
    ASSERT_LE(window, 65535) << i;
  }
  c.engine.TakeEvents();
}

// The bodies held in memory for a connection's streams share one budget: the engine's own buffers (buffering
// modes: the body that would pass it is answered 413, the others go on) and what the application holds
// (HoldBody says no). Octets leave the budget when their stream's answer ends, when the application releases
// the stream, or with the stream the engine answered; a taken stream's octets stay until it is released.
TEST(H2EngineUploadTest, BodyBudgetIsPerConnection) {
  {
    TkfxHTTP2EngineOptions o;
    o.MaxBufferedBodies = 40000;
    Conn c(o);
    EXPECT_EQ(c.Send(Headers(1, Post(), EH) + Headers(3, Post(), EH) + Data(1, 16384) + Data(3, 16384) +
                     Data(1, 7000, ES) + Data(3, 1000)),
              "HEADERS 3 es :status=413,content-length=0 | RST 3 NO_ERROR ; " + kPostH +
                  " | H3 :method=POST,:scheme=https,:path=/up,:authority=example.test | B1 23384 | C1 | E3 413");
    EXPECT_EQ(c.engine.HeldBodyOctets(), 23384u);  // stream 1's body is on the application's hands
    ASSERT_TRUE(c.engine.SubmitResponse(1, k200, true));
    EXPECT_EQ(c.engine.HeldBodyOctets(), 0u);
    EXPECT_EQ(c.Send(Headers(5, Post(), EH) + Data(5, 16384) + Data(5, 16384) + Data(5, 7000, ES)).find("413"),
              std::string::npos);
  }
  TkfxHTTP2EngineOptions o;
  o.FragmentedData = Mode::h2fdOnlyFragmented;
  o.MaxBufferedBodies = 40000;
  Conn c(o);
  c.Send(Headers(1, Post(), EH) + Headers(3, Post(), EH) + Headers(5, Post(), EH));
  EXPECT_TRUE(c.engine.HoldBody(1, 30000));
  EXPECT_FALSE(c.engine.HoldBody(3, 10001));  // the application answers it 413
  EXPECT_TRUE(c.engine.HoldBody(3, 10000));
  EXPECT_FALSE(c.engine.HoldBody(5, 1));
  EXPECT_FALSE(c.engine.HoldBody(7, 0));  // no such stream
  EXPECT_EQ(c.engine.HeldBodyOctets(), 40000u);
  c.engine.ReleaseStream(1);  // its handler is done
  EXPECT_EQ(c.engine.HeldBodyOctets(), 10000u);
  c.engine.TakeStream(3);
  c.Send(RstStream(3, 8));  // reset while its handler runs: its octets stay until released
  EXPECT_EQ(c.engine.HeldBodyOctets(), 10000u);
  EXPECT_TRUE(c.engine.HoldBody(5, 30000));
  c.engine.ReleaseStream(3);
  EXPECT_EQ(c.engine.HeldBodyOctets(), 30000u);
  c.engine.ResetStream(5, Th2ErrorCodes::h2erNO_ERROR);  // the application's own reset: nothing stays held
  EXPECT_EQ(c.engine.HeldBodyOctets(), 0u);
  EXPECT_EQ(c.engine.HeldStreamCount(), 0u);
}

// ---------------------------------------------------------------------------------------------------------
// Streams reset before their answer

// A reset stream whose request the application has taken (its handler runs) stays counted against
// MaxConcurrentStreams until released, whether the peer reset it (RST_STREAM) or we did for its fault (DATA after
// END_STREAM): a peer cannot put more requests on our hands than the limit by resetting them. A request reset
// before it was taken frees its slot at once (the application drops it), as do resets after our answer ended and
// our own resets.
TEST(H2EngineResetTest, TakenStreamCountsUntilReleased) {
  TkfxHTTP2EngineOptions o;
  o.Settings.MaxConcurrentStreams = 2;
  Conn c(o);
  c.Send(Headers(1, Get()) + Headers(3, Get()));
  c.engine.TakeStream(1);
  c.engine.TakeStream(3);
  EXPECT_EQ(c.Send(RstStream(1, 8) + Data(3, 1) + Headers(5, Get())),
            "RST 3 STREAM_CLOSED | RST 5 REFUSED_STREAM ; R1 CANCEL | E3 STREAM_CLOSED | E5 REFUSED_STREAM");
  EXPECT_EQ(c.engine.StreamCount(), 0u);
  EXPECT_EQ(c.engine.HeldStreamCount(), 2u);
  EXPECT_EQ(c.engine.StreamState(1), Th2StreamState::h2ssClosed);
  EXPECT_FALSE(c.engine.SubmitResponse(1, k200, true));  // nothing goes out on it
  c.engine.ReleaseStream(5);                             // refused: was never held
  c.engine.ReleaseStream(1);
  c.engine.ReleaseStream(1);  // twice is harmless
  EXPECT_EQ(c.engine.HeldStreamCount(), 1u);
  EXPECT_EQ(
      c.Send(Headers(7, Get()) + Headers(9, Get())),
      "RST 9 REFUSED_STREAM ; H7 :method=GET,:scheme=https,:path=/,:authority=example.test | C7 | E9 REFUSED_STREAM");
  c.engine.ReleaseStream(3);
  ASSERT_TRUE(c.engine.SubmitResponse(7, k200, true));
  // Not taken: the slot is free for the next request of the same read.
  EXPECT_EQ(c.Send(Headers(11, Get()) + RstStream(11, 8) + Headers(13, Get()) + Headers(15, Get())).find("REFUSED"),
            std::string::npos);
  EXPECT_EQ(c.engine.HeldStreamCount(), 0u);
  ASSERT_TRUE(c.engine.SubmitResponse(13, k200, true));
  ASSERT_TRUE(c.engine.SubmitResponse(15, k200, true));
  // Answered, the peer still sending its body: a reset now holds nothing; nor does our own reset.
  c.Send(Headers(17, Post(), EH) + Headers(19, Get()));
  c.engine.TakeStream(17);
  c.engine.TakeStream(19);
  ASSERT_TRUE(c.engine.SubmitResponse(17, k200, true));
  c.Send(RstStream(17, 8));
  ASSERT_TRUE(c.engine.ResetStream(19, Th2ErrorCodes::h2erCANCEL));
  EXPECT_EQ(c.engine.HeldStreamCount(), 0u);
  EXPECT_EQ(c.engine.StreamCount(), 0u);
}

// Streams reset before their answer ended are a budget: MaxStreamResets at once, refilled at
// StreamResetsPerSecond; past it GOAWAY ENHANCE_YOUR_CALM ends the connection. Peer resets, our stream errors and
// refusals all spend it; resets of answered streams and our own do not.
TEST(H2EngineResetTest, ResetBudgetEndsTheConnection) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  TkfxHTTP2EngineOptions o;
  o.MaxStreamResets = 4;
  o.StreamResetsPerSecond = 2;
  o.Clock = [&now] { return now; };
  Conn c(o);
  std::uint32_t sid = 1;
  // Each kind of spending once, released at once as a server does: the limit is the budget, not the streams.
  auto spend = [&](int kind) {
    // The peer resets; DATA after END_STREAM, we reset; a stream error on an open stream.
    const std::string in = kind == 0   ? Headers(sid, Get()) + RstStream(sid, 8)
                           : kind == 1 ? Headers(sid, Get()) + Data(sid, 1)
                                       : Headers(sid, Post(), EH) + WindowUpdate(sid, 0);
    const std::string got = c.Send(in);
    c.engine.ReleaseStream(sid);
    sid += 2;
    return got;
  };
  for (int k = 0; k < 4; ++k) ASSERT_EQ(spend(k % 3).find("GOAWAY"), std::string::npos) << k;
  // Answered streams and our own resets cost nothing.
  for (int k = 0; k < 10; ++k) {
    c.Send(Headers(sid, Post(), EH));
    ASSERT_TRUE(c.engine.SubmitResponse(sid, k200, true));
    ASSERT_EQ(c.Send(RstStream(sid, 8)).find("GOAWAY"), std::string::npos);
    c.Send(Headers(sid + 2, Get()));
    ASSERT_TRUE(c.engine.ResetStream(sid + 2, Th2ErrorCodes::h2erCANCEL));
    sid += 4;
  }
  now += std::chrono::milliseconds(600);  // 1.2 resets more
  ASSERT_EQ(spend(0).find("GOAWAY"), std::string::npos);
  const std::uint32_t last = sid;
  EXPECT_EQ(spend(0), "GOAWAY " + std::to_string(last) + " ENHANCE_YOUR_CALM ; H" + std::to_string(last) +
                          " :method=GET,:scheme=https,:path=/,:authority=example.test | C" + std::to_string(last) +
                          " | R" + std::to_string(last) + " CANCEL | X ENHANCE_YOUR_CALM");
  EXPECT_TRUE(c.engine.Closed());

  // Floods in one read: HEADERS + RST_STREAM pairs (each request dropped before any handler took it), and
  // streams opened past the limit (each refused). Either ends the connection once MaxStreamResets are spent.
  struct Flood {
    const char* what;
    std::string input;
    std::string tail;
  } floods[] = {
      {"rapid reset", Many(5000, [](int i) { return Headers(2 * i + 1, Get()) + RstStream(2 * i + 1, 8); }),
       "GOAWAY 101 ENHANCE_YOUR_CALM ; "},
      {"past the stream limit",
       Many(10, [](int i) { return Headers(2 * i + 1, Post(), EH); }) +
           Many(1000, [](int i) { return Headers(2 * i + 21, Get()); }),
       "RST 121 REFUSED_STREAM | GOAWAY 19 ENHANCE_YOUR_CALM ; "},
  };
  for (const auto& f : floods) {
    SCOPED_TRACE(f.what);
    TkfxHTTP2EngineOptions d;
    d.Settings.MaxConcurrentStreams = 10;
    d.MaxStreamResets = 50;
    d.Clock = [&now] { return now; };
    Conn flood(d);
    const std::string got = flood.Send(f.input);
    EXPECT_EQ(got.substr(got.size() - 19), "X ENHANCE_YOUR_CALM");
    const std::size_t split = got.find(" ; ");
    ASSERT_GE(split, f.tail.size() - 3);
    EXPECT_EQ(got.substr(split + 3 - f.tail.size(), f.tail.size()), f.tail);
    EXPECT_TRUE(flood.engine.Closed());
  }
}

// ---------------------------------------------------------------------------------------------------------
// Responses

// Per-stream DATA octets read by the peer since `from`, and whether a frame overran what the client allowed.
std::map<std::uint32_t, std::uint64_t> DataSince(const Peer& p, std::size_t from, bool* ended = nullptr) {
  // A stream gets a key once a DATA frame for it is found, even an empty one. Reading another
  // stream with [] yields 0, while count() tells whether it sent DATA at all.
  std::map<std::uint32_t, std::uint64_t> n;
  for (std::size_t i = from; i < p.frames.size(); ++i) {
    if (const auto* d = std::get_if<TkfxHTTP2_Frame_Data>(&p.frames[i])) {
      n[d->StreamIdentifier] += d->Data.size();
      if (ended != nullptr && d->EndStream) *ended = true;
    }
  }
  return n;
}

// Two responses larger than the windows: they leave as the peer's WINDOW_UPDATEs allow, taking turns frame by
// frame, never beyond either window, fed progressively by the caller within BodyRoom.
TEST(H2EngineResponseTest, BodiesFollowWindowUpdatesFairly) {
  TkfxHTTP2EngineOptions o;
  // The cap applies to each stream, which is why two stalled bodies add up to twice this amount in
  // BufferedOctets() below.
  o.MaxPendingSend = 50000;
  Conn c(o, Settings(Setting(4, 0)));  // stream windows start closed, so both bodies wait
  c.Send(Headers(1, Get()) + Headers(3, Get()));
  const std::uint64_t size = 300000;
  // handed is what the engine accepted, received what the peer has read; their difference is what
  // still waits inside the engine.
  std::map<std::uint32_t, std::uint64_t> handed, received;
  auto feedBodies = [&] {
    for (std::uint32_t s : {1u, 3u}) {
      // Takes the smaller of the room offered and the rest of the body, so a body of 300000 octets
      // goes in as a first piece of 50000 and later refills. When the body has been handed over in
      // full n is 0, and the next line avoids submitting data after the end.
      const std::uint64_t n = std::min<std::uint64_t>(c.engine.BodyRoom(s), size - handed[s]);
      if (n == 0) continue;
      // The last argument marks the piece that completes the body. A failed ASSERT inside a lambda
      // leaves just the lambda, so the test itself would go on.
      ASSERT_TRUE(c.engine.SubmitData(s, std::string(n, static_cast<char>('0' + s)), handed[s] + n == size));
      handed[s] += n;
    }
  };
  ASSERT_TRUE(c.engine.SubmitResponse(1, k200, false));
  ASSERT_TRUE(c.engine.SubmitResponse(3, k200, false));
  feedBodies();
  EXPECT_EQ(c.engine.BufferedOctets(), 2 * o.MaxPendingSend);
  EXPECT_EQ(c.engine.BodyRoom(1), 0u);
  // Stream windows open wide; the connection window (65535) is shared.
  std::size_t from = c.peer.frames.size();
  // 65535 is shared as 16384 + 16384 + 16384 + 16383: the last frame is cut to what the connection
  // window has left. The HEADERS were queued before and come out with this first drain.
  EXPECT_EQ(c.Send(WindowUpdate(1, 1 << 30) + WindowUpdate(3, 1 << 30)),
            "HEADERS 1 :status=200 | HEADERS 3 :status=200 | DATA 1 16384 | DATA 3 16384 | DATA 1 16384 | DATA 3 16383 "
            "; W1 | W3");
  auto got = DataSince(c.peer, from);
  received[1] = got[1];
  received[3] = got[3];
  std::int64_t rounds = 0;
  for (; received[1] + received[3] < 2 * size; ++rounds) {
    // A bound against an endless loop. After the first 65535 octets, 534465 remain, which 40000
    // per round covers in 14 rounds.
    ASSERT_LT(rounds, 100);
    feedBodies();
    ASSERT_LE(c.engine.BufferedOctets(), 2 * o.MaxPendingSend);
    // Taken before the window opens: both streams hold enough to use up the whole round alone, so
    // an uneven split could come only from the scheduling.
    const bool bothBusy = handed[1] - received[1] >= 40000 && handed[3] - received[3] >= 40000;
    from = c.peer.frames.size();
    c.Send(WindowUpdate(0, 40000));
    got = DataSince(c.peer, from);
    // The whole increment must be used while there is data, and not an octet more; the last round
    // sends what is left.
    ASSERT_EQ(got[1] + got[3], std::min<std::uint64_t>(40000, 2 * size - received[1] - received[3]));
    if (bothBusy) {
      // Taking turns, the two may differ by one frame at most. If both start with a full frame,
      // 40000 is split into 16384 + 7232 and 16384.
      ASSERT_LE(got[1] > got[3] ? got[1] - got[3] : got[3] - got[1], 16384u);
    }
    received[1] += got[1];
    received[3] += got[3];
  }
  EXPECT_EQ(received[1], size);
  EXPECT_EQ(received[3], size);
  EXPECT_EQ(c.engine.StreamCount(), 0u);  // closed both ways: freed
  // Fourteen rounds give 65535 + 560000 - 600000 = 25535: the engine's account agrees with what
  // was sent and granted.
  EXPECT_EQ(c.engine.ConnectionSendWindow(), 65535 + 40000 * rounds - std::int64_t(2 * size));
}

// A stream without window, or reset, never holds up another; nothing is sent on a reset stream.
TEST(H2EngineResponseTest, BlockedOrResetStreamDoesNotStallOthers) {
  // Runs the same scenario for both directions of the reset; after it, the remaining streams must
  // behave alike.
  for (const bool peerResets : {true, false}) {
    SCOPED_TRACE(peerResets ? "reset by the peer" : "reset by us");
    Conn c;
    c.Send(Headers(1, Get()) + Headers(3, Get()) + Headers(5, Get()));
    for (std::uint32_t s : {1u, 3u, 5u}) {
      ASSERT_TRUE(c.engine.SubmitResponse(s, k200, false));
      // More than the 65535 octets either window allows, so no stream can finish before the client
      // sends an update.
      ASSERT_TRUE(c.engine.SubmitData(s, std::string(70000, 'z'), true));
    }
    c.peer.Read(c.engine.TakeOutput());
    // Stream 1 took the whole connection window when its data was handed over; 3 and 5 wait. Stream 3 is reset;
    // stream 1's window goes below zero when the peer lowers SETTINGS_INITIAL_WINDOW_SIZE; 5 still flows.
    if (peerResets) {
      EXPECT_EQ(c.Send(RstStream(3, 8)), " ; R3 CANCEL");
    } else {
      // A reset of our own goes out as a frame and is not reported back as an event, the reverse
      // of the peer's reset above.
      ASSERT_TRUE(c.engine.ResetStream(3, Th2ErrorCodes::h2erCANCEL));
      EXPECT_EQ(c.Send(""), "RST 3 CANCEL ; ");
    }
    EXPECT_EQ(c.Send(Settings(Setting(4, 16384))), "SETTINGS+ACK ; ");
    // Stream 1 had used up its window: 0 + (16384 - 65535) = -49151. The value must be kept as
    // negative, since later updates are added to it. Stream 5 had sent nothing and simply ends up
    // with 16384.
    EXPECT_EQ(c.engine.StreamSendWindow(1), 16384 - 65535);
    EXPECT_EQ(c.engine.StreamSendWindow(5), 16384);
    // The connection window is open again, but stream 1 is below zero, so its turn is passed over
    // and stream 5 sends all that its own window allows.
    EXPECT_EQ(c.Send(WindowUpdate(0, 200000)), "DATA 5 16384 ; ");
    // The update is 49161 octets, and -49151 + 49161 = 10, so just ten octets may leave.
    EXPECT_EQ(c.Send(WindowUpdate(1, 65535 - 16384 + 10)), "DATA 1 10 ; ");
    // Stream 5 has 70000 - 16384 = 53616 octets left: three frames of 16384 and one of 4464.
    EXPECT_EQ(c.Send(WindowUpdate(5, 100000)), "DATA 5 16384 | DATA 5 16384 | DATA 5 16384 | DATA 5 4464 es ; ");
    // Covers the whole connection from its first frame, so data sent on stream 3 before the reset
    // would count as well.
    EXPECT_EQ(DataSince(c.peer, 0).count(3), 0u);
    EXPECT_EQ(c.engine.StreamState(3), Th2StreamState::h2ssClosed);
    EXPECT_FALSE(c.engine.SubmitData(3, "late", true));
  }
}

// Response fields leave lower-cased, without connection-specific fields, ":status" first; the peer's SETTINGS
// apply at once: its header table size to our encoder, its frame size to our DATA frames.
TEST(H2EngineResponseTest, HeadersAndPeerSettings) {
  // Entry 1 sets the header table size to 0, entry 5 the largest frame to 20000. Both arrive in
  // the handshake, before the engine has encoded a response.
  Conn c(TkfxHTTP2EngineOptions{}, Settings(Setting(1, 0) + Setting(5, 20000)));
  c.Send(Headers(1, Get()));
  const Fields response{
      {"Content-Type", "text/plain"},   {":status", "200"}, {"Connection", "close"},   {"Keep-Alive", "5"},
      {"Transfer-Encoding", "chunked"}, {"Upgrade", "h2c"}, {"Proxy-Connection", "x"}, {"X-Custom", "Value"}};
  ASSERT_TRUE(c.engine.SubmitResponse(1, response, false));
  // One octet above the peer's frame size, so the body must leave as 20000 + 1; an engine still
  // using 16384 would split it differently.
  ASSERT_TRUE(c.engine.SubmitData(1, std::string(20001, 'q'), true));
  EXPECT_EQ(c.Send(""), "HEADERS 1 :status=200,content-type=text/plain,x-custom=Value | DATA 1 20000 | DATA 1 1 es ; ");
  // Table size 0: nothing was indexed, the block starts with a size update to 0.
  EXPECT_EQ(c.peer.decoder.HeaderTable().DynamicTableLength(), 0u);
  // Request and response have both ended, so the stream has been released and a second response
  // finds nothing to answer.
  EXPECT_FALSE(c.engine.SubmitResponse(1, k200, true));  // the stream is gone
  c.Send(Headers(3, Get()));
  EXPECT_FALSE(c.engine.SubmitResponse(3, Fields{{"x", "1"}}, true));        // no ":status"
  EXPECT_FALSE(c.engine.SubmitResponse(3, With(k200, ":path", "/"), true));  // a request pseudo-header
}

// A caller's word that a response's fields are those of its previous one lets that block serve again, but only
// when the encoder's last block was that response's: a push promise or a refused call in between, or fields
// that had to be shaped, make the engine encode what it is given.
TEST(H2EngineResponseTest, RepeatedResponseFields) {
  Conn c;
  c.Send(Headers(1, Get()) + Headers(3, Get()) + Headers(5, Get()) + Headers(7, Get()) + Headers(9, Get()) +
         Headers(13, Get()));
  const Fields f{{":status", "200"}, {"content-type", "text/html"}, {"x-a", "1"}};
  const Fields g{{":status", "404"}, {"x-b", "2"}};
  ASSERT_TRUE(c.engine.SubmitResponse(1, f, true));
  ASSERT_TRUE(c.engine.SubmitResponse(3, f, true, true));
  EXPECT_EQ(c.Send(""),
            "HEADERS 1 es :status=200,content-type=text/html,x-a=1 | "
            "HEADERS 3 es :status=200,content-type=text/html,x-a=1 ; ");
  const Fields css{{":method", "GET"}, {":scheme", "https"}, {":authority", "example.test"}, {":path", "/a.css"}};
  ASSERT_EQ(c.engine.SubmitPushPromise(5, css), 2u);
  ASSERT_TRUE(c.engine.SubmitResponse(5, f, true, true));  // the encoder's last block is the promise's
  EXPECT_FALSE(c.engine.SubmitResponse(11, g, true));      // no such stream: nothing encoded
  ASSERT_TRUE(c.engine.SubmitResponse(7, g, true, true));  // vouched for as the refused call's fields
  EXPECT_EQ(c.Send(""),
            "PUSH 5->2 :method=GET,:scheme=https,:authority=example.test,:path=/a.css | "
            "HEADERS 5 es :status=200,content-type=text/html,x-a=1 | HEADERS 7 es :status=404,x-b=2 ; ");
  const Fields upper{{":status", "200"}, {"X-Up", "1"}};
  ASSERT_TRUE(c.engine.SubmitResponse(9, upper, false));  // shaped: its block is not the fields given
  ASSERT_TRUE(c.engine.SubmitData(9, "", true));
  ASSERT_TRUE(c.engine.SubmitResponse(13, upper, true, true));
  EXPECT_EQ(c.Send(""), "HEADERS 9 :status=200,x-up=1 | DATA 9 0 es | HEADERS 13 es :status=200,x-up=1 ; ");
}

// Fields in the order they leave still have their names looked at for upper-case letters, wherever in the name
// (the check takes eight octets at a time): every one leaves lower-cased.
TEST(H2EngineResponseTest, UpperCaseAnywhereInAName) {
  for (const std::string name :
       {"X-a", "abcdefgH", "abcdefghI", "x-custom-Header", "abcdefghijklmnoP", "Z", "x-AZ@[`{", "already-lower-case"}) {
    SCOPED_TRACE(name);
    Conn c;
    c.Send(Headers(1, Get()));
    ASSERT_TRUE(c.engine.SubmitResponse(1, Fields{{":status", "200"}, {name, "v"}}, true));
    std::string lower = name;
    for (char& ch : lower)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    EXPECT_EQ(c.Send(""), "HEADERS 1 es :status=200," + lower + "=v ; ");
  }
}

// SETTINGS_INITIAL_WINDOW_SIZE moves the windows of open streams by the difference (RFC 9113 6.9.2), up or down;
// a stream window pushed past 2^31-1 that way ends the connection.
TEST(H2EngineResponseTest, InitialWindowSizeDeltas) {
  Conn c;
  c.Send(Headers(1, Get()) + Headers(3, Get()));
  ASSERT_TRUE(c.engine.SubmitResponse(1, k200, false));
  // 65535 octets leave at once and 4465 stay queued, waiting for window.
  ASSERT_TRUE(c.engine.SubmitData(1, std::string(70000, 'a'), true));
  // Widens the connection window so that from here on the stream windows alone decide what is
  // sent.
  c.Send(WindowUpdate(0, 1 << 20));
  EXPECT_EQ(c.engine.StreamSendWindow(1), 0);
  // The setting rises by 4000, so stream 1 goes from 0 to 4000 and sends that much without a
  // WINDOW_UPDATE of its own.
  EXPECT_EQ(c.Send(Settings(Setting(4, 65535 + 4000))), "SETTINGS+ACK | DATA 1 4000 ; ");
  EXPECT_EQ(c.Send(Settings(Setting(4, 100))), "SETTINGS+ACK ; ");
  // 100 - 69535 = -69435. The difference is taken from the previous setting, 69535, and not from
  // the protocol's default.
  EXPECT_EQ(c.engine.StreamSendWindow(1), 100 - 69535);  // it had sent all its window
  EXPECT_EQ(c.engine.StreamSendWindow(3), 100);
  // Brings stream 3 to exactly 2^31-1, the largest legal window, which must still be accepted.
  EXPECT_EQ(c.Send(WindowUpdate(3, 0x7FFFFFFF - 100)), " ; ");
  // Raising the setting by one would push stream 3 to 2^31. Caused by SETTINGS, this is a
  // connection error, whereas the table above has a stream's own WINDOW_UPDATE cause a stream
  // error.
  EXPECT_EQ(c.Send(Settings(Setting(4, 101))), "GOAWAY 3 FLOW_CONTROL_ERROR ; X FLOW_CONTROL_ERROR");
  // After a connection error the engine takes no more input and says so through the return value.
  EXPECT_FALSE(c.engine.Feed(Ping()));
}

// A pushed response: PUSH_PROMISE on the request stream, the promised stream answered like any other, a
// WINDOW_UPDATE on it accepted; refused when the peer disabled push or has gone away.
TEST(H2EngineResponseTest, PushPromise) {
  // An initial window of ten octets, so that the pushed body of 13 has to wait for an update on
  // its own stream.
  Conn c(TkfxHTTP2EngineOptions{}, Settings(Setting(4, 10)));
  c.Send(Headers(1, Get()));
  // The lines below address these by position, [0] for ":method" and [3] for ":path", so the order
  // matters.
  const Fields css{{":method", "GET"}, {":scheme", "https"}, {":authority", "example.test"}, {":path", "/a.css"}};
  Fields post = css;
  post[0].Value = "POST";
  EXPECT_EQ(c.engine.SubmitPushPromise(1, post), 0u);                                // not safe and cacheable
  EXPECT_EQ(c.engine.SubmitPushPromise(1, Fields(css.begin() + 1, css.end())), 0u);  // no ":method"
  EXPECT_EQ(c.engine.SubmitPushPromise(3, css), 0u);                                 // no such stream
  // Promised streams get even identifiers, first 2 and then 4. The three refusals above returned 0
  // and used up no identifier.
  ASSERT_EQ(c.engine.SubmitPushPromise(1, css), 2u);
  Fields js = css;
  js[3].Value = "/b.js";
  ASSERT_EQ(c.engine.SubmitPushPromise(1, js), 4u);
  EXPECT_EQ(c.engine.StreamState(2), Th2StreamState::h2ssReservedLocal);
  // Submitted after the promises, since PUSH_PROMISE has to travel on the request stream while our
  // side of it is still open.
  ASSERT_TRUE(c.engine.SubmitResponse(1, k200, true));
  ASSERT_TRUE(c.engine.SubmitResponse(2, k200, false));
  ASSERT_TRUE(c.engine.SubmitData(2, "0123456789abc", true));
  // Sending the response headers moves the stream out of its reserved state. The body cannot
  // finish yet, so the stream is not closed.
  EXPECT_EQ(c.engine.StreamState(2), Th2StreamState::h2ssHalfClosedRemote);
  EXPECT_EQ(c.Send(""),
            "PUSH 1->2 :method=GET,:scheme=https,:authority=example.test,:path=/a.css | "
            "PUSH 1->4 :method=GET,:scheme=https,:authority=example.test,:path=/b.js | HEADERS 1 es :status=200 | "
            "HEADERS 2 :status=200 | DATA 2 10 ; ");
  // The ten octets sent and these three complete the body, and END_STREAM comes with the last
  // piece.
  EXPECT_EQ(c.Send(WindowUpdate(2, 3)), "DATA 2 3 es ; ");
  EXPECT_EQ(c.engine.StreamState(2), Th2StreamState::h2ssClosed);
  // Stream 4 is still only promised: the client may not send DATA on it, and the error stays on
  // that stream. The update for stream 2 just gets dropped.
  EXPECT_EQ(c.Send(WindowUpdate(2, 3) + Data(4, 1)), "RST 4 STREAM_CLOSED ; E4 STREAM_CLOSED");  // closed: ignored
  // The GOAWAY names stream 1, the last one the client opened; the promised identifiers 2 and 4 do
  // not count.
  EXPECT_EQ(c.Send(WindowUpdate(6, 1)), "GOAWAY 1 PROTOCOL_ERROR ; X PROTOCOL_ERROR");           // never promised: idle

  Conn noPush(TkfxHTTP2EngineOptions{}, Settings(Setting(2, 0)));
  noPush.Send(Headers(1, Get()));
  EXPECT_EQ(noPush.engine.SubmitPushPromise(1, css), 0u);
  Conn gone;
  gone.Send(Headers(1, Get()) + Raw(GOAWAY, 0, 0, U32(0) + U32(0)));
  EXPECT_EQ(gone.engine.SubmitPushPromise(1, css), 0u);
}

// Streams closed both ways are freed, so a long connection serves any number of requests within the
// concurrency limit; a graceful GOAWAY lets the streams it names finish and ignores newer ones.
TEST(H2EngineResponseTest, StreamsAreFreedAndGoAwayIsGraceful) {
  TkfxHTTP2EngineOptions o;
  o.Settings.MaxConcurrentStreams = 3;
  Conn c(o);
  // The odd identifiers from 1 to 1999 make 1000 requests under a limit of three, which works only
  // if a finished stream gives back its place.
  for (std::uint32_t s = 1; s < 2000; s += 2) {
    ASSERT_EQ(c.Send(Headers(s, Get())).find("RST"), std::string::npos) << s;
    ASSERT_TRUE(c.engine.SubmitResponse(s, k200, true));
    ASSERT_EQ(c.engine.StreamCount(), 0u);
  }
  // Left unfinished on purpose, so that one stream is open when the GOAWAY is sent.
  c.Send(Headers(2001, Post(), EH));
  c.engine.SendGoAway(Th2ErrorCodes::h2erNO_ERROR);
  // The GOAWAY names 2001, the highest stream taken up so far. Stream 2003 comes after it, and
  // neither its headers nor its DATA lead to a reset or an event, while 2001 is read to its end.
  EXPECT_EQ(c.Send(Headers(2003, Get()) + Data(2003, 5) + Data(2001, 2, ES)), "GOAWAY 2001 NO_ERROR ; B2001 2 | C2001");
  EXPECT_TRUE(c.engine.SubmitResponse(2001, k200, true));
  EXPECT_EQ(c.engine.StreamCount(), 0u);
}

// Our PING comes back as an event carrying its payload; an ACK for a payload we did not send is ignored.
TEST(H2EngineResponseTest, PingHeartbeat) {
  TkfxHTTP2EngineOptions o;
  o.MaxOutstandingPings = 2;
  Conn c(o);
  ASSERT_TRUE(c.engine.SendPing({'h', 'e', 'a', 'r', 't', 'b', 't', '1'}));
  ASSERT_TRUE(c.engine.SendPing({'1', '2', '3', '4', '5', '6', '7', '8'}));
  // Two PINGs are waiting for their answers, which is the limit, so a third is refused and nothing
  // is queued for it.
  EXPECT_FALSE(c.engine.SendPing({}));
  // The first ACK matches and removes the outstanding PING, so the repeated one finds no match and
  // yields no second "P". That match also frees the place which the next call uses.
  EXPECT_EQ(c.Send(Raw(PING, ACK, 0, "heartbt1") + Raw(PING, ACK, 0, "heartbt1")), "PING | PING ; P");
  EXPECT_TRUE(c.engine.SendPing({}));
}

// ---------------------------------------------------------------------------------------------------------
// A conversation recorded from an independent client (fixtures/make_h2_client_conversation.py), replayed under
// every split: the same requests, bodies, trailers, reset and GOAWAY come out, and the same answer goes back.

TEST(H2EngineInteropTest, RecordedClientConversationUnderEverySplit) {
  const std::string in = ReadH2Fixture("h2_client_conversation.bin");
  const std::string wantEvents = ReadH2Fixture("h2_client_conversation.txt");
  // Stops early on a missing or cut fixture, for which the comparisons below would say little.
  ASSERT_GT(in.size(), 20000u);
  const std::string wantOutput = "SETTINGS | WU 0 +983041 | SETTINGS+ACK | PING+ACK";
  // Runs the recording through a new engine and a new peer, then returns the events, one per line
  // as in the fixture, together with the output text. Output is drained once at the end, so how
  // often it is taken cannot vary with the cuts.
  auto run = [&](const std::vector<std::size_t>& cuts) {
    TkfxHTTP2_ServerEngine e;
    FeedInPieces(e, in, cuts);
    std::string events;
    for (const auto& x : e.TakeEvents()) events += EventText(x) + "\n";
    Peer p;
    return std::make_pair(events, JoinLog(p.Read(e.TakeOutput())));
  };
  const auto whole = run({});
  // The undivided run is checked against the recording first. The splits are then compared with
  // that run, so a failure there means the result depends on where reads end.
  ASSERT_EQ(whole.first, wantEvents);
  ASSERT_EQ(whole.second, wantOutput);
  for (const auto& cuts : EverySplit(in.size())) ASSERT_EQ(run(cuts), whole) << DescribeCuts(cuts);
}

}  // namespace

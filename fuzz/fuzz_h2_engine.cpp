// fuzz-sources: http2/connection_engine.cpp http2/streams.cpp http2/frame_reader.cpp http2/frame_writer.cpp http2/frame_types.cpp http2/hpack.cpp
// Two ways in, chosen by the first octet.
// Raw: feeds arbitrary client bytes, after a valid preface and SETTINGS, to the HTTP/2 server engine whole and in
// pieces chosen by the input, then answers every request it reported. Besides memory errors it stops when the two
// runs differ in events or output (how a connection is cut into reads must never change what the engine says), and
// when what the engine sends does not read back as valid frames and header blocks.
// Scripted: the input is a list of steps, client frames built well enough to get past the framing (HEADERS,
// RST_STREAM storms, WINDOW_UPDATE, SETTINGS_INITIAL_WINDOW_SIZE changes, DATA within or past the windows) and
// what a server does between reads (take, hold and release bodies and streams, open a body window, answer, let
// time pass). After each step the engine's bounds must hold: streams live and held within MAX_CONCURRENT_STREAMS,
// held bodies within their budget, the receive windows it gave within what it may give, no more stream errors than
// the reset budget allows before ENHANCE_YOUR_CALM.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http2/connection_engine.h"
#include "http2/frame_reader.h"
#include "http2/frame_writer.h"
#include "http2/hpack.h"

namespace {

using namespace corvane;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "h2 engine contract broken: %s\n", what);
    std::abort();
  }
}

std::string Log(const TkfxHTTP2EngineEvent& e) {
  std::string s = std::to_string(static_cast<int>(e.Type)) + " " + std::to_string(e.StreamIdentifier) + " " +
                  std::to_string(e.ErrorCode) + " " + std::to_string(e.LastStreamid) + " " + std::to_string(e.Status);
  for (const auto& f : e.Fields) s += " " + f.Name + "=" + f.Value;
  s += " " + e.Data + "\n";
  return s;
}

struct Run {
  std::string events;
  std::string output;
};

Run Drive(std::string_view input, const std::uint8_t* sizes, std::size_t nSizes) {
  TkfxHTTP2EngineOptions o;
  o.Settings.MaxConcurrentStreams = 8;
  o.MaxBufferedBody = 100000;
  o.FragmentedData = Th2FragmentedData::h2fdAll;
  TkfxHTTP2_ServerEngine e(o);
  Run r;
  std::vector<std::uint32_t> requests;
  auto drain = [&] {
    for (const auto& x : e.TakeEvents()) {
      r.events += Log(x);
      if (x.Type == Th2EngineEventType::h2evRequestHeaders) requests.push_back(x.StreamIdentifier);
    }
  };
  e.Feed(std::string_view("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\x04\0\0\0\0\0", 33));
  std::size_t at = 0, k = 0;
  while (at < input.size()) {
    std::size_t n = input.size() - at;
    if (nSizes > 0) n = std::min<std::size_t>(n, 1 + sizes[k++ % nSizes] % 64);
    e.Feed(input.substr(at, n));
    at += n;
  }
  drain();
  // Answer everything reported: a response with a body, a push on the first request.
  const TkfxHTTP2_TableEntry status[] = {{":status", "200"}, {"Connection", "close"}, {"X-A", "b"}};
  const TkfxHTTP2_TableEntry push[] = {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/p"}};
  for (std::uint32_t s : requests) {
    const std::uint32_t promised = s == requests.front() ? e.SubmitPushPromise(s, push) : 0;
    if (e.SubmitResponse(s, status, false)) e.SubmitData(s, std::string(70000, 'r'), true);
    if (promised != 0 && e.SubmitResponse(promised, status, false)) e.SubmitData(promised, "pushed", true);
  }
  drain();
  r.output = e.TakeOutput();
  return r;
}

// Everything the engine sends must be frames a client reads without error, header blocks included.
void CheckOutput(const std::string& out) {
  TkfxHTTP2FrameReaderOptions o;
  o.Role = Th2FrameRole::h2frClientRead;
  o.MaxFrameSize = kH2MaxMaxFrameSize;
  o.MaxHeaderBlockSize = 1 << 20;
  TkfxHTTP2_FrameReader reader(o);
  TkfxHTTP2_HPACK decoder;
  std::string_view in = out;
  while (!in.empty()) {
    const auto r = reader.Feed(in);
    in.remove_prefix(r.consumed);
    Check(r.event != TkfxHTTP2_FrameReader::Event::Error, "output does not read back as frames");
    if (r.event != TkfxHTTP2_FrameReader::Event::Frame) break;
    const std::string* block = nullptr;
    if (const auto* h = std::get_if<TkfxHTTP2_Frame_Headers>(&reader.Frame())) block = &h->HeaderBlock;
    if (const auto* p = std::get_if<TkfxHTTP2_Frame_PushPromise>(&reader.Frame())) block = &p->HeaderBlock;
    if (block != nullptr) {
      std::vector<TkfxHTTP2_TableEntry> fields;
      try {
        decoder.Decode(std::span(reinterpret_cast<const std::uint8_t*>(block->data()), block->size()), 0, block->size(),
                       fields);
      } catch (const TkfxHTTP2Exception&) {
        Check(false, "a header block we sent does not decode");
      }
    }
  }
  Check(reader.ReadState() == TkfxHTTP2ReadState::h2rsHeader, "output ends inside a frame");
}

// Client-side view of a connection driven by steps.
class Script {
 public:
  Script() : engine_(Options()) {
    clientOut_ = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    writer_.WriteSettings(clientOut_, TkfxHTTP2_Frame_Settings{0, false, {}});
    Push();
  }

  void Run(const std::uint8_t* p, std::size_t n) {
    std::size_t at = 0;
    auto next = [&]() -> std::uint32_t { return at < n ? p[at++] : 0; };
    while (at < n && !engine_.Closed()) {
      const std::uint32_t op = next() % 12, a = next(), b = next();
      const std::uint32_t sid = Recent(a);
      switch (op) {
        case 0:
        case 1: {  // a new request: GET (complete) or POST (body to follow)
          const std::uint32_t id = nextStream_;
          nextStream_ += 2;
          const TkfxHTTP2_TableEntry get[] = {
              {":method", op == 0 ? "GET" : "POST"}, {":scheme", "https"}, {":path", "/"}, {":authority", "a"}};
          std::vector<std::uint8_t> block;
          encoder_.Encode(get, block);
          writer_.WriteHeaderBlock(clientOut_, id, op == 0,
                                   std::string_view(reinterpret_cast<const char*>(block.data()), block.size()));
          recent_.push_back(id);
          window_[id] = kInitial;
          break;
        }
        case 2:  // a reset, or a storm of HEADERS + RST_STREAM
          if (b % 4 == 0) {
            for (std::uint32_t i = 0; i < 1 + a * 4; ++i) {
              const std::uint32_t id = nextStream_;
              nextStream_ += 2;
              const TkfxHTTP2_TableEntry get[] = {
                  {":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":authority", "a"}};
              std::vector<std::uint8_t> block;
              encoder_.Encode(get, block);
              writer_.WriteHeaderBlock(clientOut_, id, true,
                                       std::string_view(reinterpret_cast<const char*>(block.data()), block.size()));
              writer_.WriteRSTStream(clientOut_, {id, 8});
            }
          } else if (sid != 0) {
            writer_.WriteRSTStream(clientOut_, {sid, b % 14});
          }
          break;
        case 3:  // WINDOW_UPDATE on the connection or a stream
          writer_.WriteWindowUpdate(clientOut_, {a % 3 == 0 ? 0 : sid, 1 + b * 997});
          break;
        case 4: {  // SETTINGS_INITIAL_WINDOW_SIZE, sometimes our ACK as well
          writer_.WriteSettings(clientOut_, TkfxHTTP2_Frame_Settings{0, false, {{kH2SettingsInitialWindowSize,
                                                                                  (a << 8 | b) * 61u}}});
          if (!acked_ && a % 2 == 0) {
            writer_.WriteSettings(clientOut_, TkfxHTTP2_Frame_Settings{0, true, {}});
            acked_ = true;
          }
          break;
        }
        case 5: {  // DATA: within the windows mostly, past them sometimes
          if (sid == 0) break;
          std::size_t len = (a << 8 | b) % 16385;
          const bool end = b % 7 == 0;
          if (a % 8 != 0) {
            len = static_cast<std::size_t>(std::max<std::int64_t>(0, std::min<std::int64_t>(
                                                                        {std::int64_t(len), conn_, window_[sid]})));
          }
          writer_.WriteData(clientOut_, {sid, end, false, 0, std::string(len, 'd')});
          conn_ -= static_cast<std::int64_t>(len);
          window_[sid] -= static_cast<std::int64_t>(len);
          break;
        }
        case 6:
          Push();
          engine_.HoldBody(sid, (a << 8 | b) * 64);
          break;
        case 7:  // a handler starts on a request, or is done with one
          Push();
          if (a % 2 == 0) engine_.TakeStream(sid);
          else engine_.ReleaseStream(sid);
          break;
        case 8:
          Push();
          engine_.OpenBodyWindow(sid);
          opened_.push_back(sid);
          break;
        case 9: {
          Push();
          const TkfxHTTP2_TableEntry status[] = {{":status", "200"}};
          if (engine_.SubmitResponse(sid, status, a % 2 == 0)) engine_.SubmitData(sid, std::string(b * 300, 'r'), true);
          break;
        }
        case 10:
          now_ += std::chrono::milliseconds(a * b * 4);
          Push();
          break;
        default:
          Push();
          break;
      }
      if (clientOut_.size() > 4096) Push();
    }
    Push();
  }

 private:
  static constexpr std::int64_t kInitial = 65535;
  static constexpr std::uint32_t kMaxStreams = 8, kMaxResets = 20, kResetsPerSecond = 10;
  static constexpr std::size_t kBudget = 100000;

  TkfxHTTP2EngineOptions Options() {
    TkfxHTTP2EngineOptions o;
    o.Settings.MaxConcurrentStreams = kMaxStreams;
    o.FragmentedData = Th2FragmentedData::h2fdAll;
    o.MaxBufferedBody = 60000;
    o.MaxBufferedBodies = kBudget;
    o.StreamBodyWindowSize = 300000;
    o.MaxStreamResets = kMaxResets;
    o.StreamResetsPerSecond = kResetsPerSecond;
    o.Clock = [this] { return now_; };
    return o;
  }

  std::uint32_t Recent(std::uint32_t pick) const {
    return recent_.empty() ? 0 : recent_[recent_.size() - 1 - pick % std::min<std::size_t>(recent_.size(), 16)];
  }

  // Hands what the client wrote to the engine, takes its events and output, and checks the bounds.
  void Push() {
    if (!clientOut_.empty()) {
      engine_.Feed(clientOut_);
      clientOut_.clear();
    }
    for (const auto& e : engine_.TakeEvents()) {
      if (e.Type == Th2EngineEventType::h2evConnectionError) goAwayCode_ = e.ErrorCode;
    }
    Read(engine_.TakeOutput());
    Check(engine_.Closed() || engine_.StreamCount() + engine_.HeldStreamCount() <= kMaxStreams,
          "more streams live and held than MAX_CONCURRENT_STREAMS");
    Check(engine_.HeldBodyOctets() <= kBudget, "held bodies past their budget");
    Check(conn_ <= std::int64_t{engine_.Options().ConnectionWindowSize}, "connection window past what we give");
    const double seconds = std::chrono::duration<double>(now_ - std::chrono::steady_clock::time_point{}).count();
    Check(errorResets_ <= kMaxResets + seconds * kResetsPerSecond + 1 || goAwayCode_ == 11,
          "stream errors past the reset budget without ENHANCE_YOUR_CALM");
  }

  void Read(const std::string& out) {
    std::string_view in = out;
    while (!in.empty()) {
      const auto r = reader_.Feed(in);
      in.remove_prefix(r.consumed);
      Check(r.event != TkfxHTTP2_FrameReader::Event::Error, "output does not read back as frames");
      if (r.event != TkfxHTTP2_FrameReader::Event::Frame) break;
      const auto& fr = reader_.Frame();
      if (const auto* w = std::get_if<TkfxHTTP2_Frame_WindowUpdate>(&fr)) {
        if (w->StreamIdentifier == 0) {
          conn_ += w->WindowSizeIncrement;
        } else {
          auto& win = window_[w->StreamIdentifier];
          win += w->WindowSizeIncrement;
          const bool opened = std::find(opened_.begin(), opened_.end(), w->StreamIdentifier) != opened_.end();
          // Our SETTINGS_INITIAL_WINDOW_SIZE is the default, so only an opened body goes past it.
          Check(win <= (opened ? 300000 : kInitial), "a stream window past what it may be given");
        }
      } else if (const auto* x = std::get_if<TkfxHTTP2_Frame_RSTStream>(&fr)) {
        if (x->ErrorCode != 0) ++errorResets_;
      } else if (const auto* h = std::get_if<TkfxHTTP2_Frame_Headers>(&fr)) {
        std::vector<TkfxHTTP2_TableEntry> fields;
        try {
          decoder_.Decode(std::span(reinterpret_cast<const std::uint8_t*>(h->HeaderBlock.data()), h->HeaderBlock.size()),
                          0, h->HeaderBlock.size(), fields);
        } catch (const TkfxHTTP2Exception&) {
          Check(false, "a header block we sent does not decode");
        }
      }
    }
  }

  std::chrono::steady_clock::time_point now_{};
  TkfxHTTP2_ServerEngine engine_;
  TkfxHTTP2_FrameWriter writer_;
  TkfxHTTP2_HPACK encoder_, decoder_;
  TkfxHTTP2_FrameReader reader_{[] {
    TkfxHTTP2FrameReaderOptions o;
    o.Role = Th2FrameRole::h2frClientRead;
    o.MaxFrameSize = kH2MaxMaxFrameSize;
    o.MaxHeaderBlockSize = 1 << 20;
    return o;
  }()};
  std::string clientOut_;
  std::uint32_t nextStream_ = 1;
  std::vector<std::uint32_t> recent_, opened_;
  std::map<std::uint32_t, std::int64_t> window_;  // what the client may still send per stream, as it sees it
  std::int64_t conn_ = 65535;
  std::size_t errorResets_ = 0;
  std::uint32_t goAwayCode_ = 0;
  bool acked_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if (data[0] >= 0xC0) {
    Script script;
    script.Run(data + 1, size - 1);
    return 0;
  }
  // The first octet says how many of the following octets choose the piece sizes.
  const std::size_t nSizes = std::min<std::size_t>(data[0] % 16, size - 1);
  const std::uint8_t* sizes = data + 1;
  const std::string_view input(reinterpret_cast<const char*>(data + 1 + nSizes), size - 1 - nSizes);
  const Run whole = Drive(input, nullptr, 0);
  const Run pieces = Drive(input, sizes, nSizes);
  Check(whole.events == pieces.events, "events differ between whole and split input");
  Check(whole.output == pieces.output, "output differs between whole and split input");
  CheckOutput(whole.output);
  return 0;
}

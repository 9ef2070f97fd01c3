// fuzz-sources: http2/connection_engine.cpp http2/streams.cpp http2/frame_reader.cpp http2/frame_writer.cpp http2/frame_types.cpp http2/hpack.cpp
// Feeds arbitrary client bytes, after a valid preface and SETTINGS, to the HTTP/2
// server engine whole and in pieces chosen by the input, then answers every request it reported. Besides memory errors
// it stops when the two runs differ in events or output (how a connection is cut into reads must never change what the
// engine says), and when what the engine sends does not read back as valid frames and header blocks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http2/connection_engine.h"
#include "http2/frame_reader.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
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

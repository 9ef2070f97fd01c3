// fuzz-sources: websocket/session.cpp websocket/frame_reader.cpp websocket/frame_writer.cpp websocket/utf8.cpp websocket/deflate.cpp support/text.cpp codec/headers.cpp
// Feeds arbitrary bytes to a WebSocket session (the reading side of a connection: frames, inflation, limits,
// answers) as a server reads them. Byte 0 picks the extension (none, permessage-deflate, deflate-frame), the
// fragment mode, UTF-8 checking and whether our close is out; byte 1 the message limit. The rest is fed whole
// and in pieces the input chooses: both runs must yield the same events, and no event may break the session's
// rules (consumed within the input, whole messages within the limit, valid UTF-8 text when checked).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "websocket/deflate.h"
#include "websocket/session.h"
#include "websocket/utf8.h"

namespace {

using namespace corvane;
using Ev = TkfxWSSession::Event;

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::int64_t kLimits[] = {0, 1, 125, 1000, 65536, 1 << 20};
constexpr TwsFragmentedMessages kModes[] = {TwsFragmentedMessages::frgOnlyBuffer,
                                            TwsFragmentedMessages::frgOnlyFragmented, TwsFragmentedMessages::frgAll};

std::string Read(std::uint8_t setup, std::int64_t limit, const std::string& wire, const std::vector<std::size_t>& cuts) {
  TkfxWSExtensions_Options eo;
  eo.PerMessage_Deflate.Enabled = true;
  eo.DeflateFrame.Enabled = true;
  TkfxWSExtensions ext(eo);
  const int which = setup % 3;
  if (which == 1) ext.DecodeExtensions("permessage-deflate");
  if (which == 2) ext.DecodeExtensions("x-webkit-deflate-frame");
  TkfxWSSessionOptions o;
  o.FragmentedMessages = kModes[(setup / 3) % 3];
  o.ValidateUTF8 = (setup & 0x10) != 0;
  o.MaxMessageSize = limit;
  TkfxWSSession s(o, ext.Active());
  if (setup & 0x20) s.ExpectCloseAnswer();

  std::string log, buf;
  std::size_t start = 0, from = 0;
  bool done = false;
  for (std::size_t i = 0; i <= cuts.size() && !done; ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : wire.size();
    buf.erase(0, start);
    start = 0;
    buf.append(wire, from, to - from);
    from = to;
    for (;;) {
      auto r = s.Feed(buf.data() + start, buf.size() - start);
      Check(r.consumed <= buf.size() - start);
      start += r.consumed;
      if (r.event == Ev::NeedMore) break;
      log += static_cast<char>('0' + static_cast<int>(r.event));
      if (r.event == Ev::Message) {
        Check(static_cast<std::int64_t>(r.data.size()) <= limit);
        if (o.ValidateUTF8 && s.OpCode() == TOpcode::opText) Check(IsValidUTF8(r.data));
        const std::string m = s.TakeMessage();
        log += std::to_string(m.size()) + ":" + m;
      } else if (r.event == Ev::Fragment || r.event == Ev::Pong) {
        log += std::to_string(r.data.size()) + ":" + std::string(r.data) + (r.more ? "+" : "-");
      } else {
        log += std::to_string(s.CloseCode()) + "/" + std::to_string(s.ErrorCode());
        done = true;
        break;
      }
    }
  }
  return log + "|" + s.Answers();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t setup = data[0];
  const std::int64_t limit = kLimits[data[1] % 6];
  const std::string wire(reinterpret_cast<const char*>(data + 2), size - 2);
  // Cut points taken from the input itself, so the fuzzer steers the splits too.
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0, at = 0; i < wire.size() && cuts.size() < 16; ++i) {
    at += static_cast<unsigned char>(wire[i]) % 7;
    if (at > 0 && at < wire.size() && (cuts.empty() || at > cuts.back())) cuts.push_back(at);
  }
  Check(Read(setup, limit, wire, {}) == Read(setup, limit, wire, cuts));
  return 0;
}

/*
 * Connects, sends the upgrade request and reads the answer in the constructor, then lets a test
 * send frames and take the server's events one by one. Received bytes wait in rest_ until Next
 * feeds them to the reader; the constructor fills it first with what came after the headers.
 * CloseCode asks the same reader, so call it after Next has returned the close.
 */
#pragma once
#include <algorithm>
#include <chrono>
#include <string>

#include "tests/unit/test_client.h"
#include "websocket/frame_reader.h"
#include "websocket/frame_writer.h"

namespace corvane::testing {

// A WebSocket client over a raw socket: our frame writer (masked, as clients must) and reader.
class WSClient {
 public:
  WSClient(int port, const std::string& extraHeaders = "", const std::string& path = "/chat")
      : raw_(port), writer_(true) {
    TkfxWSFrameReaderOptions o;
    // Servers must not mask their frames, so a masked one counts as an error here.
    o.Masking = TwsMasking::mskForbidden;
    o.Compression = TwsCompressionBit::cbPerMessage;
    reader_.Reset(o);
    raw_.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
              extraHeaders + "\r\n");
    answer_ = raw_.ReadUntil("\r\n\r\n");
    const auto end = answer_.find("\r\n\r\n");
    if (end == std::string::npos) return;  // refused: no handshake answer
    // The server's first frames can arrive in the same read as the headers, so the surplus is kept
    // for Next.
    rest_ = answer_.substr(end + 4);
    answer_.resize(end + 4);
  }
  const std::string& Answer() const { return answer_; }
  void Send(TOpcode op, std::string_view payload, bool fin = true) {
    std::string out;
    writer_.WriteFrame(out, op, payload, fin);
    raw_.Send(out);
  }
  void SendRaw(std::string_view bytes) { raw_.Send(bytes); }
  // The next event from the server (message, ping, pong or close), or Error/NeedMore on time-out.
  TkfxWSFrameReader::Event Next(std::string& data, int timeoutMs = 3000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (!rest_.empty()) {
        auto r = reader_.Feed(rest_.data(), rest_.size());
        if (r.event != TkfxWSFrameReader::Event::NeedMore) {
          // Copied before the erase, so data stays right even if r.data is a view into rest_.
          data.assign(r.data);
          rest_.erase(0, r.consumed);
          return r.event;
        }
        rest_.erase(0, r.consumed);
      }
      // Measured against a fixed deadline, so bytes trickling in do not restart the wait.
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) return TkfxWSFrameReader::Event::NeedMore;
      std::string more = raw_.ReadSome(std::min(left, 200));
      // An empty read alone may just mean a quiet 200 ms slice.
      if (more.empty() && raw_.Closed()) return TkfxWSFrameReader::Event::Error;
      rest_ += more;
    }
  }
  int CloseCode() const { return reader_.CloseCode(); }
  bool WaitClosed() { return raw_.WaitClosed(); }
  void ShutdownWrite() { raw_.ShutdownWrite(); }

 private:
  RawClient raw_;
  TkfxWSFrameWriter writer_;
  TkfxWSFrameReader reader_;
  std::string answer_, rest_;
};

}  // namespace corvane::testing

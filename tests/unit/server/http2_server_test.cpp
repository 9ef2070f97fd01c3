// HTTP/2 on the server: a raw client in the test builds frames with the frame writer and the HPACK encoder and
// reads the server's with the frame reader, so every octet the server sends is checked as a peer sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "http2/frame_reader.h"
#include "http2/frame_writer.h"
#include "http2/hpack.h"
#include "platform/directory_root.h"
#include "security/jwt.h"
#include "support/text.h"
#include "tests/unit/server/server_fixture.h"
#include "tests/unit/server/test_upstream.h"

namespace corvane::testing {
namespace {

using Fields = TkfxHTTP2Fields;
const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string Field(const Fields& f, std::string_view name) {
  auto v = H2FieldValue(f, name);
  return v ? std::string(*v) : std::string();
}

// What came back on one stream.
struct Stream {
  Fields Headers;
  std::string Body;
  bool Ended = false;
  std::int64_t Reset = -1;  // RST_STREAM error code
};

class H2Client {
 public:
  explicit H2Client(int port) : raw_(port) {
    TkfxHTTP2FrameReaderOptions o;
    o.Role = Th2FrameRole::h2frClientRead;
    reader_ = TkfxHTTP2_FrameReader(o);
  }

  // The preface, our SETTINGS (push allowed unless told) and, in the same write, whatever comes after.
  void Start(const std::string& after = "", bool push = true, std::size_t splitAt = 0) {
    std::string out = kPreface;
    writer_.WriteSettings(out, {0, false, {{kH2SettingsEnablePush, push ? 1u : 0u}}});
    out += after;
    if (splitAt > 0) {
      raw_.Send(out.substr(0, splitAt));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      out.erase(0, splitAt);
    }
    raw_.Send(out);
  }
  std::string HeadersFrame(std::uint32_t sid, const Fields& fields, bool end) {
    std::vector<std::uint8_t> block;
    enc_.Encode(fields, block);
    std::string out;
    writer_.WriteHeaders(out, {sid, end, false, 0, false, 0, 0, std::string(block.begin(), block.end())});
    return out;
  }
  void Request(std::uint32_t sid, const Fields& fields, bool end = true) { raw_.Send(HeadersFrame(sid, fields, end)); }
  void Send(const std::string& bytes) { raw_.Send(bytes); }
  // A body within the server's windows, waiting for its WINDOW_UPDATEs as a real client does.
  void Body(std::uint32_t sid, std::string_view data) {
    auto& window = streamWindow_.try_emplace(sid, peerInitialWindow_).first->second;
    while (!data.empty()) {
      const std::int64_t n = std::min<std::int64_t>({connWindow_, window, 16384, std::int64_t(data.size())});
      if (n <= 0) {
        ASSERT_TRUE(ReadOnce(3000)) << "no window update";
        continue;
      }
      std::string out;
      writer_.WriteData(out, {sid, data.size() == static_cast<std::size_t>(n), false, 0, std::string(data.substr(0, n))});
      raw_.Send(out);
      connWindow_ -= n;
      window -= n;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until these streams have ended (or been reset), or the time runs out.
  bool WaitStreams(std::initializer_list<std::uint32_t> ids, int ms = 5000) {
    auto done = [&] {
      return std::all_of(ids.begin(), ids.end(), [&](std::uint32_t id) {
        auto it = streams.find(id);
        return it != streams.end() && (it->second.Ended || it->second.Reset >= 0);
      });
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      if (!ReadOnce(100) && raw_.Closed()) break;
    return done();
  }
  // Reads until cond holds (or time runs out or the server closes).
  template <class F>
  bool WaitUntil(F cond, int ms = 3000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond() && std::chrono::steady_clock::now() < deadline)
      if (!ReadOnce(100) && raw_.Closed()) break;
    return cond();
  }

  std::map<std::uint32_t, Stream> streams;
  std::vector<std::pair<std::uint32_t, Fields>> promises;  // promised id, request fields, in order
  std::vector<std::string> frameOrder;                     // "H1", "P2", "D1", ... as they came
  std::vector<TkfxHTTP2PingPayload> pingAcks, pings;
  std::optional<TkfxHTTP2_Frame_GoAway> goAway;
  bool sawSettings = false;

 private:
  bool ReadOnce(int ms) {
    std::string got = raw_.ReadSome(ms);
    if (got.empty()) return false;
    in_ += got;
    std::string_view v = in_;
    std::string reply;
    for (;;) {
      auto r = reader_.Feed(v);
      v.remove_prefix(r.consumed);
      if (r.event != TkfxHTTP2_FrameReader::Event::Frame) break;
      Handle(reader_.Frame(), reply);
    }
    in_.erase(0, in_.size() - v.size());
    if (!reply.empty()) raw_.Send(reply);
    return true;
  }
  Fields Decode(const std::string& block) {
    Fields f;
    dec_.Decode(std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size()), 0, block.size(), f);
    return f;
  }
  void Handle(const TkfxHTTP2FrameRecord& fr, std::string& reply) {
    if (auto* s = std::get_if<TkfxHTTP2_Frame_Settings>(&fr)) {
      if (s->ACK) return;
      sawSettings = true;
      for (auto& e : s->Entries)
        if (e.Identifier == kH2SettingsInitialWindowSize) peerInitialWindow_ = e.Value;
      writer_.WriteSettings(reply, {0, true, {}});
    } else if (auto* h = std::get_if<TkfxHTTP2_Frame_Headers>(&fr)) {
      frameOrder.push_back("H" + std::to_string(h->StreamIdentifier));
      auto& st = streams[h->StreamIdentifier];
      st.Headers = Decode(h->HeaderBlock);
      st.Ended = h->EndStream;
    } else if (auto* d = std::get_if<TkfxHTTP2_Frame_Data>(&fr)) {
      if (frameOrder.empty() || frameOrder.back() != "D" + std::to_string(d->StreamIdentifier))
        frameOrder.push_back("D" + std::to_string(d->StreamIdentifier));
      auto& st = streams[d->StreamIdentifier];
      st.Body += d->Data;
      st.Ended = d->EndStream;
      // Credit at once: the tests read everything they are sent.
      if (!d->Data.empty()) {
        const auto n = static_cast<std::uint32_t>(d->Data.size());
        writer_.WriteWindowUpdate(reply, {0, n});
        if (!d->EndStream) writer_.WriteWindowUpdate(reply, {d->StreamIdentifier, n});
      }
    } else if (auto* p = std::get_if<TkfxHTTP2_Frame_PushPromise>(&fr)) {
      frameOrder.push_back("P" + std::to_string(p->PromisedStreamid));
      promises.emplace_back(p->PromisedStreamid, Decode(p->HeaderBlock));
    } else if (auto* rs = std::get_if<TkfxHTTP2_Frame_RSTStream>(&fr)) {
      streams[rs->StreamIdentifier].Reset = rs->ErrorCode;
    } else if (auto* pg = std::get_if<TkfxHTTP2_Frame_Ping>(&fr)) {
      if (pg->ACK) {
        pingAcks.push_back(pg->PayLoad);
      } else {
        pings.push_back(pg->PayLoad);
        writer_.WritePing(reply, {0, true, pg->PayLoad});
      }
    } else if (auto* g = std::get_if<TkfxHTTP2_Frame_GoAway>(&fr)) {
      goAway = *g;
    } else if (auto* w = std::get_if<TkfxHTTP2_Frame_WindowUpdate>(&fr)) {
      if (w->StreamIdentifier == 0) connWindow_ += w->WindowSizeIncrement;
      else streamWindow_[w->StreamIdentifier] += w->WindowSizeIncrement;
    }
  }

  RawClient raw_;
  TkfxHTTP2_FrameWriter writer_;
  TkfxHTTP2_FrameReader reader_;
  TkfxHTTP2_HPACK enc_, dec_;
  std::string in_;
  std::int64_t connWindow_ = 65535;
  std::int64_t peerInitialWindow_ = 65535;
  std::map<std::uint32_t, std::int64_t> streamWindow_;
};

Fields Req(std::string method, std::string path, Fields extra = {}) {
  Fields f = {{":method", method}, {":scheme", "http"}, {":authority", "example.test:81"}, {":path", path}};
  f.insert(f.end(), extra.begin(), extra.end());
  return f;
}

class Http2ServerTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    server->HTTP2Options.Enabled = true;
  }
};

// The records the handlers get are those of HTTP/1.1; the answers go back as HEADERS and DATA. The requests go
// out together in the first write after the preface (bytes after it are kept), and two of them are interleaved
// on the wire (the POST's body follows the GET).
TEST_F(Http2ServerTest, RequestsFillTheRecordsAndAnswersComeBackPerStream) {
  std::mutex m;
  std::map<std::string, std::string> seen;  // by path: what the handler saw
  onGet = [&](TkfxContext&, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) {
    std::string params;
    for (std::size_t i = 0; i < rq.Params.Count(); ++i) params += rq.Params[i].first + "=" + rq.Params[i].second + ";";
    {
      std::lock_guard<std::mutex> g(m);
      seen[rq.Document] = rq.Command + "|" + rq.URI + "|" + rq.QueryParams + "|" + params + "|" + rq.Host + "|" +
                          rq.Version + "|" + rq.RawHTTPCommand + "|" + rq.RawHeaders.Values("Cookie") + "|" +
                          std::to_string(rq.ContentLength) + "|" + rq.RemoteIP;
    }
    if (rq.Document == "/missing") return;  // untouched: 404
    rs.ContentType = "text/plain";
    rs.ContentText = "hello " + rq.Document;
    rs.CustomHeaders.Add("X-Custom", "yes");
    rs.CustomHeaders.Add("Connection", "keep-alive");  // connection-specific: never on HTTP/2
    rs.CustomHeaders.Add("Set-Cookie", "a=1");
  };
  std::atomic<int> others{0};
  server->OnCommandOther = [&](TkfxContext&, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) {
    ++others;
    rs.ResponseNo = 204;
    EXPECT_EQ(rq.CommandType, THTTPCommandType::hcDELETE);
  };
  const int port = Start();
  H2Client c(port);
  const std::string form = "b=2&c=x+y";
  // (Encoded in wire order: the blocks share the encoder's table.)
  std::string first = c.HeadersFrame(1, Req("GET", "/a%20b?x=1&y=%41", {{"cookie", "k1=v1"}, {"cookie", "k2=v2"}}), true);
  first += c.HeadersFrame(3, Req("POST", "/form?a=1", {{"content-type", "application/x-www-form-urlencoded"},
                                                       {"content-length", std::to_string(form.size())}}), false);
  first += c.HeadersFrame(5, Req("GET", "/missing"), true);
  c.Start(first);
  c.Request(7, Req("HEAD", "/head"));
  c.Request(9, Req("DELETE", "/thing"));
  c.Body(3, form);
  ASSERT_TRUE(c.WaitStreams({1, 3, 5, 7, 9})) << (c.goAway ? c.goAway->AdditionalDebugData : "no GOAWAY");
  EXPECT_TRUE(c.sawSettings);

  struct Case {
    std::uint32_t sid;
    std::string status, body, seen;
  };
  const Case cases[] = {
      {1, "200", "hello /a b",
       "GET|/a%20b|x=1&y=%41|x=1;y=A;|example.test:81|HTTP/2|GET /a%20b?x=1&y=%41 HTTP/2|k1=v1; k2=v2|-1|127.0.0.1"},
      {3, "200", "hello /form", "POST|/form|a=1|a=1;b=2;c=x y;|example.test:81|HTTP/2|POST /form?a=1 HTTP/2||9|127.0.0.1"},
      {5, "404", "<HTML><BODY><B>404 Not Found</B></BODY></HTML>",
       "GET|/missing|||example.test:81|HTTP/2|GET /missing HTTP/2||-1|127.0.0.1"},
      {7, "200", "", "HEAD|/head|||example.test:81|HTTP/2|HEAD /head HTTP/2||-1|127.0.0.1"},
  };
  std::lock_guard<std::mutex> g(m);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sid);
    const Stream& s = c.streams[k.sid];
    EXPECT_EQ(Field(s.Headers, ":status"), k.status);
    EXPECT_EQ(s.Body, k.body);
    EXPECT_EQ(Field(s.Headers, "server"), "Corvane 4.4.9");
    EXPECT_FALSE(Field(s.Headers, "date").empty());
    const std::string doc = k.sid == 1 ? "/a b" : k.sid == 3 ? "/form" : k.sid == 5 ? "/missing" : "/head";
    EXPECT_EQ(seen[doc], k.seen);
  }
  const Stream& get = c.streams[1];
  EXPECT_EQ(Field(get.Headers, "content-type"), "text/plain");
  EXPECT_EQ(Field(get.Headers, "content-length"), "10");
  EXPECT_EQ(Field(get.Headers, "x-custom"), "yes");
  EXPECT_EQ(Field(get.Headers, "set-cookie"), "a=1");
  EXPECT_FALSE(H2FieldValue(get.Headers, "connection"));
  // HEAD: the length of what GET would send, and no body; a response without content is one HEADERS frame.
  EXPECT_EQ(Field(c.streams[7].Headers, "content-length"), "11");
  EXPECT_EQ(Field(c.streams[9].Headers, ":status"), "204");
  EXPECT_TRUE(std::find(c.frameOrder.begin(), c.frameOrder.end(), "D9") == c.frameOrder.end());
  EXPECT_TRUE(std::find(c.frameOrder.begin(), c.frameOrder.end(), "D7") == c.frameOrder.end());
  EXPECT_EQ(others.load(), 1);
}

// A preface that arrives in pieces is still recognised; the server's SETTINGS come first.
TEST_F(Http2ServerTest, PrefaceInPieces) {
  onGet = [](TkfxContext&, TkfxHTTPRequestInfo&, TkfxHTTPResponseInfo& rs) { rs.ContentText = "ok"; };
  const int port = Start();
  H2Client c(port);
  c.Start(c.HeadersFrame(1, Req("GET", "/"), true), true, 9);
  ASSERT_TRUE(c.WaitStreams({1}));
  EXPECT_EQ(c.streams[1].Body, "ok");
  EXPECT_TRUE(c.sawSettings);
}

// A first frame other than SETTINGS is a connection error: GOAWAY PROTOCOL_ERROR, and the connection ends.
TEST_F(Http2ServerTest, FirstFrameNotSettingsIsAConnectionError) {
  const int port = Start();
  H2Client c(port);
  c.Send(kPreface + c.HeadersFrame(1, Req("GET", "/"), true));
  ASSERT_TRUE(c.WaitUntil([&] { return c.goAway.has_value(); }));
  EXPECT_EQ(c.goAway->ErrorCode, H2ErrorWireValue(Th2ErrorCodes::h2erPROTOCOL_ERROR));
  EXPECT_EQ(c.goAway->LastStreamid, 0u);
  EXPECT_EQ(commands.load(), 0);
}

// PING is echoed; the server's heartbeat pings HTTP/2 connections with PING frames (not WebSocket ones), and the
// peer's ACK counts as their pong.
TEST_F(Http2ServerTest, PingBothWays) {
  const int port = Start();
  H2Client c(port);
  std::string ping;
  TkfxHTTP2_FrameWriter w;
  w.WritePing(ping, {0, false, {1, 2, 3, 4, 5, 6, 7, 8}});
  c.Start(ping);
  ASSERT_TRUE(c.WaitUntil([&] { return !c.pingAcks.empty(); }));
  EXPECT_EQ(c.pingAcks[0], (TkfxHTTP2PingPayload{1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_TRUE(WaitFor([&] { return server->Count() == 1; }));
  server->Ping("abcdefghijk");
  ASSERT_TRUE(c.WaitUntil([&] { return !c.pings.empty(); }));
  EXPECT_EQ(std::string(c.pings[0].begin(), c.pings[0].end()), "abcdefgh");
  auto conn = std::dynamic_pointer_cast<TkfxWSConnectionServer>(server->GetConnectionByIndex(0));
  ASSERT_TRUE(conn);
  EXPECT_TRUE(WaitFor([&] { return conn->LastPongText() == "abcdefgh"; }));
}

// Basic authentication: a request without credentials gets 401 with WWW-Authenticate on its stream, and the
// connection goes on to serve the next request, which carries them.
TEST_F(Http2ServerTest, RefusedRequestIs401AndTheConnectionLives) {
  server->Authentication.Enabled = true;
  server->Authentication.Basic.Enabled = true;
  server->Authentication.AuthUsers.Add("alice=secret");
  onGet = [](TkfxContext&, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) { rs.ContentText = "hi " + rq.AuthUsername; };
  const int port = Start();
  H2Client c(port);
  c.Start(c.HeadersFrame(1, Req("GET", "/private"), true));
  ASSERT_TRUE(c.WaitStreams({1}));
  EXPECT_EQ(Field(c.streams[1].Headers, ":status"), "401");
  EXPECT_EQ(Field(c.streams[1].Headers, "www-authenticate"), "Basic realm=\"Corvane 4.4.9\"");
  // A refused post: refused at its head where the gate may run on the reading thread (then its body is not
  // taken), else once it is complete.
  c.Request(3, Req("POST", "/private", {{"content-type", "text/plain"}}), false);
  c.Body(3, "body");
  ASSERT_TRUE(c.WaitStreams({3}));
  EXPECT_EQ(Field(c.streams[3].Headers, ":status"), "401");
  c.Request(5, Req("GET", "/private", {{"authorization", "Basic " + Base64Encode("alice:secret")}}));
  ASSERT_TRUE(c.WaitStreams({5}));
  EXPECT_EQ(Field(c.streams[5].Headers, ":status"), "200");
  EXPECT_EQ(c.streams[5].Body, "hi alice");
  EXPECT_FALSE(c.goAway);
  EXPECT_EQ(commands.load(), 1);  // the refused ones never reach the application
}

// Bearer tokens decide per request: streams with and without a valid token, their heads sent in one write (so
// every head is read before any handler runs), each get their own answer.
TEST_F(Http2ServerTest, EachStreamIsJudgedByItsOwnToken) {
  TkfxHTTPComponentServer_JWT jwt;
  jwt.JWTOptions().Algorithms.HS.Secret = "a server secret of reasonable length";
  server->Authentication.Enabled = true;
  server->Authentication.JWT.JWT = &jwt;
  onGet = [](TkfxContext&, TkfxHTTPRequestInfo&, TkfxHTTPResponseInfo& rs) { rs.ContentText = "inside"; };
  const int port = Start();
  TkfxHTTP_JWTHeader header;
  header.alg = TkfxHTTP_JWT_Algorithm::jwtHS256;
  TkfxHTTP_JWTPayload payload;
  payload.sub = "alice";
  payload.Expiry = 60;
  const std::string good = "Bearer " + CreateJWT(header, payload, "a server secret of reasonable length");
  H2Client c(port);
  // (Built one after the other: the encoder's table must follow the order on the wire.)
  std::string heads = c.HeadersFrame(1, Req("GET", "/a", {{"authorization", good}}), true);
  heads += c.HeadersFrame(3, Req("GET", "/b"), true);
  heads += c.HeadersFrame(5, Req("GET", "/c", {{"authorization", good}}), true);
  heads += c.HeadersFrame(7, Req("GET", "/d", {{"authorization", "Bearer not.a.token"}}), true);
  c.Start(heads);
  ASSERT_TRUE(c.WaitStreams({1, 3, 5, 7}));
  EXPECT_EQ(Field(c.streams[1].Headers, ":status"), "200");
  EXPECT_EQ(Field(c.streams[3].Headers, ":status"), "401");
  EXPECT_EQ(Field(c.streams[5].Headers, ":status"), "200");
  EXPECT_EQ(Field(c.streams[7].Headers, ":status"), "401");
  EXPECT_EQ(commands.load(), 2);
  server->SetActive(false);
  server->Authentication.JWT.JWT = nullptr;
}

// A multipart upload goes to disk through the post-stream hooks as its DATA arrives (over many windows), and
// the file is extracted by the done hook before the answer.
TEST_F(Http2ServerTest, MultipartUploadLandsOnDisk) {
  TempDir dir;
  server->HTTPUploadFiles.StreamType = TwsPostStreamType::pstFileStream;
  server->HTTPUploadFiles.SaveDirectory = dir.Dir();
  std::atomic<std::int64_t> progressed{0};
  server->OnUploadProgress = [&](TkfxContext&, TkfxHTTPRequestInfo&, std::int64_t n, bool done) {
    if (done) progressed = n;
  };
  onGet = [](TkfxContext&, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) {
    rs.ContentText = rq.PostStream ? "stream" : "no stream";
  };
  std::string content(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 rng(7);
  for (auto& ch : content) ch = static_cast<char>(rng());
  const std::string boundary = "----h2boundary";
  const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
  const int port = Start();
  H2Client c(port);
  c.Start(c.HeadersFrame(1, Req("POST", "/file", {{"content-type", "multipart/form-data; boundary=" + boundary},
                                                   {"content-length", std::to_string(body.size())}}), false));
  c.Body(1, body);
  ASSERT_TRUE(c.WaitStreams({1}, 15000));
  EXPECT_EQ(Field(c.streams[1].Headers, ":status"), "200");
  EXPECT_EQ(c.streams[1].Body, "stream");
  std::ifstream f(dir.Dir() + "big.bin", std::ios::binary);
  const std::string saved((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(saved == content) << saved.size() << " octets saved";
  EXPECT_EQ(progressed.load(), static_cast<std::int64_t>(body.size()));
  for (auto& e : std::filesystem::directory_iterator(dir.path))
    EXPECT_NE(e.path().extension(), ".kfx_ps") << "body file left behind";
}

// Forwarding reads the same records over HTTP/2: the upstream (over HTTP/1.1) gets the body and the filtered
// headers with the origin, and its answer comes back on the request's stream, its connection-specific fields
// dropped. A second request on the same connection is forwarded too.
TEST_F(Http2ServerTest, ForwardedRequestGoesUpstreamAndItsAnswerComesBackOnTheStream) {
  TkfxWebSocketHTTPServer upstream;
  upstream.SetNotifyEvents(neNoSync);
  upstream.SetPort(0);
  upstream.Bindings().push_back({"127.0.0.1", 0, TkfxIPVersion::Id_IPv4, false});
  std::mutex m;
  std::vector<std::string> upSeen;  // document|body|headers
  upstream.OnCommandGet = [&](TkfxContext&, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) {
    {
      std::lock_guard<std::mutex> g(m);
      upSeen.push_back(rq.Document + "|" + (rq.PostStream ? rq.PostStream->ReadAllText() : "") + "|" +
                       rq.RawHeaders.Text());
    }
    rs.ResponseNo = 201;
    rs.ContentType = "text/plain";
    rs.ContentText = "from upstream " + rq.Document;
    rs.CustomHeaders.Add("X-Up", "1");
  };
  upstream.SetActive(true);
  const int upPort = upstream.BoundPorts().at(0);
  server->OnBeforeForwardHTTP = [&](TkfxWSConnection&, TkfxHTTPRequestInfo&, TkfxWSServerForwardHTTP& f) {
    f.Enabled = true;
    f.URL = "http://127.0.0.1:" + std::to_string(upPort);
    f.Document = "/api" + f.Document;
  };
  const int port = Start();
  H2Client c(port);
  c.Start(c.HeadersFrame(1, Req("POST", "/thing", {{"content-type", "text/plain"}, {"content-length", "4"},
                                                    {"x-custom", "yes"}}), false));
  c.Body(1, "body");
  c.Request(3, Req("GET", "/other"));
  ASSERT_TRUE(c.WaitStreams({1, 3}, 10000));
  for (auto [sid, doc] : {std::pair{1u, "/api/thing"}, std::pair{3u, "/api/other"}}) {
    const Stream& st = c.streams[sid];
    EXPECT_EQ(Field(st.Headers, ":status"), "201") << sid;
    EXPECT_EQ(st.Body, std::string("from upstream ") + doc);
    EXPECT_EQ(Field(st.Headers, "x-up"), "1");
    EXPECT_FALSE(H2FieldValue(st.Headers, "connection")) << "connection-specific field on HTTP/2";
    EXPECT_FALSE(H2FieldValue(st.Headers, "keep-alive"));
  }
  std::lock_guard<std::mutex> g(m);
  ASSERT_EQ(upSeen.size(), 2u);
  std::sort(upSeen.begin(), upSeen.end());
  EXPECT_EQ(upSeen[0].substr(0, upSeen[0].find('|', upSeen[0].find('|') + 1)), "/api/other|");
  EXPECT_EQ(upSeen[1].substr(0, upSeen[1].find('|', upSeen[1].find('|') + 1)), "/api/thing|body");
  EXPECT_NE(upSeen[1].find("x-custom: yes"), std::string::npos) << upSeen[1];
  EXPECT_NE(upSeen[1].find("X-Forwarded-For: 127.0.0.1"), std::string::npos) << upSeen[1];
  EXPECT_NE(upSeen[1].find("X-Forwarded-Host: example.test:81"), std::string::npos) << upSeen[1];
  EXPECT_EQ(commands, 0);
}

// Forwarding streams over HTTP/2 as well: the upstream gets the :path as the client encoded it, the upstream's
// fields of one hop stay there, and an answer of unknown length (chunked upstream) comes as DATA frames with no
// content-length.
TEST_F(Http2ServerTest, ForwardedTargetsKeepTheirEncodingAndAnswersStreamAsData) {
  TestUpstream up([](TestUpstream&, int fd, const std::string&) {
    TestUpstream::SendAll(fd, "HTTP/1.1 200 OK\r\nConnection: keep-alive, X-Up-Hop\r\nX-Up-Hop: 1\r\nKeep-Alive: 5\r\n"
                              "Upgrade: h2c\r\nTrailer: X-T\r\nProxy-Authenticate: Basic\r\nX-Up-End: 1\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  });
  server->OnBeforeForwardHTTP = [url = up.URL()](TkfxWSConnection&, TkfxHTTPRequestInfo& rq,
                                                 TkfxWSServerForwardHTTP& f) {
    f.Enabled = true;
    f.URL = url;
    f.Document = "/api" + rq.Document.substr(3);  // "/up/..." routed to "/api/..."
  };
  const int port = Start();
  H2Client c(port);
  const std::pair<std::uint32_t, std::string> targets[] = {
      {1, "/up/a%3Fb"}, {3, "/up/a%2F..%2Fb"}, {5, "/up/a%20b?q=%2F"}};
  std::string first;
  for (const auto& [sid, path] : targets)
    first += c.HeadersFrame(sid, Req("GET", path, {{"te", "trailers"}, {"x-end", "1"}}), true);
  c.Start(first);
  ASSERT_TRUE(c.WaitStreams({1, 3, 5}, 10000));
  for (const auto& [sid, path] : targets) {
    const Stream& st = c.streams[sid];
    EXPECT_EQ(Field(st.Headers, ":status"), "200") << path;
    EXPECT_EQ(st.Body, "hello") << path;
    EXPECT_FALSE(H2FieldValue(st.Headers, "content-length")) << "the length was not known";
    EXPECT_EQ(Field(st.Headers, "x-up-end"), "1");
    for (const char* gone : {"x-up-hop", "keep-alive", "upgrade", "trailer", "proxy-authenticate", "connection",
                             "transfer-encoding"})
      EXPECT_FALSE(H2FieldValue(st.Headers, gone)) << gone;
  }
  std::vector<std::string> lines;
  for (const auto& r : up.Requests()) {
    lines.push_back(r.substr(0, r.find("\r\n")));
    EXPECT_EQ(r.find("\r\nte:"), std::string::npos) << r;
    EXPECT_NE(r.find("\r\nx-end: 1"), std::string::npos) << r;
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"GET /api/a%20b?q=%2F HTTP/1.1", "GET /api/a%2F..%2Fb HTTP/1.1",
                                             "GET /api/a%3Fb HTTP/1.1"}));
}

// An upstream that never answers gets the stream a 504 within the limits; one that stalls after its head has the
// stream reset (the body it began must not pass for a whole one), and the connection goes on.
TEST_F(Http2ServerTest, SlowUpstreamGets504OrItsStreamReset) {
  server->Limits.ForwardIdleTimeOut = 500;
  TestUpstream up([](TestUpstream& u, int fd, const std::string& request) {
    if (request.find("/stall") != std::string::npos)
      TestUpstream::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'b'));
    u.WaitForEnd(20000);
  });
  server->OnBeforeForwardHTTP = [url = up.URL()](TkfxWSConnection&, TkfxHTTPRequestInfo& rq,
                                                 TkfxWSServerForwardHTTP& f) {
    f.Enabled = rq.Document != "/after";
    f.URL = url;
  };
  onGet = [](TkfxContext&, TkfxHTTPRequestInfo&, TkfxHTTPResponseInfo& rs) { rs.ContentText = "still here"; };
  const int port = Start();
  H2Client c(port);
  const auto t0 = std::chrono::steady_clock::now();
  std::string first = c.HeadersFrame(1, Req("GET", "/silent"), true);  // (in wire order: one encoder table)
  first += c.HeadersFrame(3, Req("GET", "/stall"), true);
  c.Start(first);
  ASSERT_TRUE(c.WaitStreams({1, 3}, 8000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5000));
  EXPECT_EQ(Field(c.streams[1].Headers, ":status"), "504");
  EXPECT_EQ(Field(c.streams[3].Headers, ":status"), "200");
  EXPECT_EQ(c.streams[3].Reset, static_cast<std::int64_t>(Th2ErrorCodes::h2erINTERNAL_ERROR));
  EXPECT_EQ(c.streams[3].Body, std::string(1000, 'b'));
  c.Request(5, Req("GET", "/after"));
  ASSERT_TRUE(c.WaitStreams({5}));
  EXPECT_EQ(c.streams[5].Body, "still here");
}

// An upstream that pauses mid-answer for longer than the send limit (but within its own idle limit) is no peer
// that stopped reading: the answer completes whole, and the connection's other streams go on meanwhile.
TEST_F(Http2ServerTest, UpstreamPauseIsNoSendStall) {
  server->Limits.BodyIdleTimeOut = 400;  // the send limit, with no write time limit
  server->Limits.ForwardIdleTimeOut = 5000;
  TestUpstream up([](TestUpstream& u, int fd, const std::string&) {
    if (!TestUpstream::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789")) return;
    if (!u.WaitForEnd(1500)) TestUpstream::SendAll(fd, "abcdefghij");
  });
  server->OnBeforeForwardHTTP = [url = up.URL()](TkfxWSConnection&, TkfxHTTPRequestInfo& rq,
                                                 TkfxWSServerForwardHTTP& f) {
    f.Enabled = rq.Document == "/slow";
    f.URL = url;
  };
  onGet = [](TkfxContext&, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) { rs.ContentText = rq.Document; };
  const int port = Start();
  H2Client c(port);
  c.Start(c.HeadersFrame(1, Req("GET", "/slow"), true));
  ASSERT_TRUE(c.WaitUntil([&] { return c.streams[1].Body.size() == 10; }))
      << c.streams[1].Body.size() << " octets; " << (c.goAway ? c.goAway->AdditionalDebugData : "no GOAWAY");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past the send limit, the upstream still silent
  c.Request(3, Req("GET", "/other"));
  ASSERT_TRUE(c.WaitStreams({1, 3}, 8000)) << (c.goAway ? c.goAway->AdditionalDebugData : "no GOAWAY");
  EXPECT_FALSE(c.goAway) << c.goAway->AdditionalDebugData;
  EXPECT_EQ(c.streams[3].Body, "/other");
  EXPECT_EQ(c.streams[1].Reset, -1);
  EXPECT_EQ(c.streams[1].Body, "0123456789abcdefghij");
  c.Request(5, Req("GET", "/after"));
  ASSERT_TRUE(c.WaitStreams({5}));
  EXPECT_EQ(c.streams[5].Body, "/after");
}

// A forwarded answer whose client stops reading (no WINDOW_UPDATE) is a send stall still: the connection ends at
// the send limit, long before the upstream's own idle limit.
TEST_F(Http2ServerTest, ForwardedAnswerToADeafClientEndsAtTheSendLimit) {
  server->Limits.BodyIdleTimeOut = 400;
  server->Limits.ForwardIdleTimeOut = 10000;
  TestUpstream up([](TestUpstream& u, int fd, const std::string&) {
    if (!TestUpstream::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n")) return;
    for (int i = 0; i < 64 && !u.WaitForEnd(10); ++i)
      if (!TestUpstream::SendAll(fd, std::string(16384, 'd'))) return;
    u.WaitForEnd(20000);
  });
  server->OnBeforeForwardHTTP = [url = up.URL()](TkfxWSConnection&, TkfxHTTPRequestInfo&,
                                                 TkfxWSServerForwardHTTP& f) {
    f.Enabled = true;
    f.URL = url;
  };
  const int port = Start();
  H2Client c(port);
  const auto t0 = std::chrono::steady_clock::now();
  c.Start(c.HeadersFrame(1, Req("GET", "/big"), true));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // reads nothing: its windows stay shut
  ASSERT_TRUE(c.WaitUntil([&] { return c.goAway.has_value(); }, 4000));
  EXPECT_EQ(c.goAway->AdditionalDebugData, "Send timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5000));
  EXPECT_LT(c.streams[1].Body.size(), 1048576u);
}

// Many forwarded streams at once never run more upstream transfers (threads, upstream connections) than the
// limits, per connection and for the server: the rest are answered 503 at once, every stream gets an answer, and
// the places come free again.
class Http2ForwardLimitsTest : public Http2ServerTest {
 protected:
  struct Case {
    int perConnection, perServer, clients, streams;
  };
  void FanOut(const Case& k) {
    server->Limits.ForwardMaxPerConnection = k.perConnection;
    server->Limits.ForwardMaxTransfers = k.perServer;
    Concurrency busy;
    TestUpstream up([&busy](TestUpstream& u, int fd, const std::string&) {
      busy.Enter();
      const bool ok = TestUpstream::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab");
      if (ok) u.WaitForEnd(300);
      busy.Leave();  // before the answer's end lets its place go
      if (ok) TestUpstream::SendAll(fd, "cd");
    });
    server->OnBeforeForwardHTTP = [url = up.URL()](TkfxWSConnection&, TkfxHTTPRequestInfo&,
                                                   TkfxWSServerForwardHTTP& f) {
      f.Enabled = true;
      f.URL = url;
    };
    const int port = Start();
    std::vector<std::unique_ptr<H2Client>> clients;
    for (int i = 0; i < k.clients; ++i) {
      clients.push_back(std::make_unique<H2Client>(port));
      std::string all;
      for (int s = 0; s < k.streams; ++s)
        all += clients.back()->HeadersFrame(static_cast<std::uint32_t>(2 * s + 1), Req("GET", "/x"), true);
      clients.back()->Start(all);
    }
    int ok = 0, refused = 0;
    for (auto& c : clients) {
      ASSERT_TRUE(c->WaitUntil(
          [&] {
            for (int s = 0; s < k.streams; ++s) {
              auto it = c->streams.find(static_cast<std::uint32_t>(2 * s + 1));
              if (it == c->streams.end() || !it->second.Ended) return false;
            }
            return true;
          },
          15000));
      for (auto& [sid, st] : c->streams) {
        const std::string status = Field(st.Headers, ":status");
        if (status == "200" && st.Body == "abcd") {
          ++ok;
        } else if (status == "503") {
          ++refused;
        } else {
          ADD_FAILURE() << sid << ": " << status << " " << st.Body;
        }
      }
    }
    const int cap = k.perServer > 0 ? k.perServer : k.perConnection * k.clients;
    EXPECT_LE(busy.Most(), cap);
    EXPECT_GE(ok, std::min(cap, k.perConnection > 0 ? k.perConnection : cap));
    EXPECT_EQ(ok + refused, k.clients * k.streams);
    // Once they are done, a place is free again on the same connection.
    auto& c = *clients.front();
    const auto next = static_cast<std::uint32_t>(2 * k.streams + 1);
    c.Request(next, Req("GET", "/x"));
    ASSERT_TRUE(c.WaitStreams({next}));
    EXPECT_EQ(Field(c.streams[next].Headers, ":status"), "200");
  }
};

TEST_F(Http2ForwardLimitsTest, PerConnection) { FanOut({3, 0, 1, 24}); }
TEST_F(Http2ForwardLimitsTest, PerServer) { FanOut({0, 4, 3, 10}); }

// A 64 MiB answer on a stream: while the client reads nothing, the upstream gets only a bounded part out; then
// it all comes, octet for octet, as the client's windows open.
TEST_F(Http2ServerTest, LargeForwardedAnswerIsStreamedAsTheWindowsOpen) {
  constexpr std::int64_t kSize = 64 << 20;
  TestUpstream up([](TestUpstream& u, int fd, const std::string&) {
    if (!TestUpstream::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n")) return;
    std::string piece(64 * 1024, '\0');
    for (std::int64_t at = 0; at < kSize; at += static_cast<std::int64_t>(piece.size())) {
      for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = PatternAt(at + static_cast<std::int64_t>(i));
      if (!TestUpstream::SendAll(fd, piece)) return;
      u.sent += static_cast<std::int64_t>(piece.size());
    }
  });
  server->OnBeforeForwardHTTP = [url = up.URL()](TkfxWSConnection&, TkfxHTTPRequestInfo&, TkfxWSServerForwardHTTP& f) {
    f.Enabled = true;
    f.URL = url;
  };
  const int port = Start();
  H2Client c(port);
  c.Start(c.HeadersFrame(1, Req("GET", "/big"), true));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_LT(up.sent.load(), 40 << 20) << "the server took the answer in without a reader";
  ASSERT_TRUE(c.WaitStreams({1}, 120000));
  const Stream& st = c.streams[1];
  EXPECT_EQ(Field(st.Headers, ":status"), "200");
  EXPECT_EQ(Field(st.Headers, "content-length"), std::to_string(kSize));
  EXPECT_EQ(st.Reset, -1);
  ASSERT_EQ(static_cast<std::int64_t>(st.Body.size()), kSize);
  std::int64_t bad = -1;
  for (std::int64_t i = 0; i < kSize && bad < 0; ++i)
    if (st.Body[static_cast<std::size_t>(i)] != PatternAt(i)) bad = i;
  EXPECT_EQ(bad, -1) << "octet " << bad << " differs";
}

// A document-root file larger than every window goes out as the client's WINDOW_UPDATEs arrive; the preload
// links of the page are pushed (PUSH_PROMISE after the page's HEADERS, before its DATA) and served by the same
// handlers on the promised streams. A client that refuses pushes gets none.
TEST_F(Http2ServerTest, DocumentRootFileAndPushedPreloadLinks) {
  TempDir root;
  std::string big(700 * 1000, 'z');
  for (std::size_t i = 0; i < big.size(); i += 1000) big[i] = static_cast<char>('a' + (i / 1000) % 26);
  std::ofstream(root.Dir() + "page.html", std::ios::binary) << big;
  std::ofstream(root.Dir() + "style.css") << "body{}";
  server->SetDocumentRoot(root.Dir());
  server->PushPromiseAddPreLoadLinks("/page.html", {"/style.css", "/dyn"});
  onGet = [](TkfxContext&, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) { rs.ContentText = "dyn " + rq.Document; };
  const int port = Start();
  {
    H2Client c(port);
    c.Start(c.HeadersFrame(1, Req("GET", "/page.html"), true));
    ASSERT_TRUE(c.WaitStreams({1, 2, 4}, 10000));
    EXPECT_EQ(Field(c.streams[1].Headers, "content-type"), "text/html");
    EXPECT_TRUE(c.streams[1].Body == big) << c.streams[1].Body.size();
    ASSERT_EQ(c.promises.size(), 2u);
    EXPECT_EQ(c.promises[0].first, 2u);
    EXPECT_EQ(Field(c.promises[0].second, ":path"), "/style.css");
    EXPECT_EQ(Field(c.promises[0].second, ":authority"), "example.test:81");
    EXPECT_EQ(c.promises[1].first, 4u);
    EXPECT_EQ(c.streams[2].Body, "body{}");
    EXPECT_EQ(c.streams[4].Body, "dyn /dyn");
    const std::vector<std::string> start(c.frameOrder.begin(), c.frameOrder.begin() + 4);
    EXPECT_EQ(start, (std::vector<std::string>{"H1", "P2", "P4", "D1"}));
  }
  H2Client n(port);
  n.Start(n.HeadersFrame(1, Req("GET", "/page.html"), true), false);
  ASSERT_TRUE(n.WaitStreams({1}, 10000));
  EXPECT_TRUE(n.promises.empty());
  server->PushPromiseRemovePreLoadLinks("/page.html");
  EXPECT_TRUE(server->PushPromisePreLoadLinks("/page.html").empty());
}

// Small document-root files are answered from memory without the handlers' thread where nothing of the
// application applies. What that path skips must still hold: a file changed on disk is read again, HEAD has no
// body, the gate still asks for credentials, and a subclass that answers GETs its own way still sees them.
TEST_F(Http2ServerTest, DocumentRootFilesFromMemoryKeepTheirRules) {
  TempDir root;
  std::ofstream(root.Dir() + "a.txt") << "one";
  std::this_thread::sleep_for(TkfxDirectoryRoot::kSettled + std::chrono::milliseconds(20));  // kept once read
  server->SetDocumentRoot(root.Dir());
  int port = Start();
  {
    H2Client c(port);
    c.Start(c.HeadersFrame(1, Req("GET", "/a.txt"), true));
    ASSERT_TRUE(c.WaitStreams({1}));
    c.Request(3, Req("GET", "/a.txt"));  // kept in memory by now
    ASSERT_TRUE(c.WaitStreams({3}));
    EXPECT_EQ(c.streams[3].Body, "one");
    std::ofstream(root.Dir() + "a.txt", std::ios::trunc) << "two!";
    std::this_thread::sleep_for(TkfxDirectoryRoot::kTrusted * 5);  // looked at again
    c.Request(5, Req("GET", "/a.txt"));
    c.Request(7, Req("HEAD", "/a.txt"));
    ASSERT_TRUE(c.WaitStreams({5, 7}));
    EXPECT_EQ(c.streams[5].Body, "two!");
    EXPECT_EQ(Field(c.streams[7].Headers, ":status"), "200");
    EXPECT_EQ(Field(c.streams[7].Headers, "content-length"), "4");
    EXPECT_EQ(c.streams[7].Body, "");
  }
  EXPECT_EQ(commands.load(), 0);

  server->SetActive(false);
  server->Authentication.Enabled = true;
  server->Authentication.Basic.Enabled = true;
  server->Authentication.AuthUsers.Add("alice=secret");
  port = Start();
  {
    H2Client c(port);
    c.Start(c.HeadersFrame(1, Req("GET", "/a.txt"), true));
    c.Request(3, Req("GET", "/a.txt"));
    c.Request(5, Req("GET", "/a.txt", {{"authorization", "Basic " + Base64Encode("alice:secret")}}));
    ASSERT_TRUE(c.WaitStreams({1, 3, 5}));
    EXPECT_EQ(Field(c.streams[1].Headers, ":status"), "401");
    EXPECT_EQ(Field(c.streams[3].Headers, ":status"), "401");
    EXPECT_EQ(c.streams[5].Body, "two!");
  }
  server->SetActive(false);

  struct OwnGets : TkfxWebSocketHTTPServer {
    std::atomic<int> seen{0};
    void OnServerCommandGetEvent(TkfxContext& ctx, TkfxHTTPRequestInfo& req, TkfxHTTPResponseInfo& resp) override {
      ++seen;
      TkfxWebSocketHTTPServer::OnServerCommandGetEvent(ctx, req, resp);
    }
  } sub;
  sub.IOHandlerOptions = server->IOHandlerOptions;  // the same serving path as the other servers here
  sub.SetNotifyEvents(neNoSync);
  sub.HTTP2Options.Enabled = true;
  sub.SetPort(0);
  sub.Bindings().push_back({"127.0.0.1", 0, TkfxIPVersion::Id_IPv4, false});
  sub.SetDocumentRoot(root.Dir());
  sub.SetActive(true);
  H2Client c(sub.BoundPorts().at(0));
  c.Start(c.HeadersFrame(1, Req("GET", "/a.txt"), true));
  ASSERT_TRUE(c.WaitStreams({1}));
  c.Request(3, Req("GET", "/a.txt"));
  ASSERT_TRUE(c.WaitStreams({3}));
  EXPECT_EQ(c.streams[3].Body, "two!");
  EXPECT_EQ(sub.seen.load(), 2);
  sub.SetActive(false);
}

// A connection's records serve request after request: nothing one request brought or one handler set is seen by
// the next request on the same connection.
TEST_F(Http2ServerTest, NothingOfARequestReachesTheNext) {
  std::mutex m;
  std::vector<std::string> seen;
  onGet = [&](TkfxContext&, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) {
    std::lock_guard<std::mutex> g(m);
    seen.push_back(rq.Document + "|" + rq.QueryParams + "|" + std::to_string(rq.Params.Count()) + "|" +
                   rq.AuthUsername + "|" + rq.ContentType + "|" + rq.Accept + "|" +
                   std::to_string(rq.RawHeaders.Count()) + "|" + std::to_string(rq.ContentLength) + "|" +
                   rs.ContentType + "|" + std::to_string(rs.CustomHeaders.Count()) + "|" +
                   std::to_string(rs.ResponseNo));
    if (rq.Document == "/first") {
      rs.ResponseNo = 201;
      rs.ContentType = "text/plain";
      rs.CharSet = "utf-8";
      rs.CustomHeaders.Add("X-One", "1");
      rs.Location = "/elsewhere";
    }
    rs.ContentText = "ok";
  };
  const int port = Start();
  H2Client c(port);
  c.Start(c.HeadersFrame(1,
                         Req("GET", "/first?a=1&b=2",
                             {{"authorization", "Basic " + Base64Encode("alice:secret")},
                              {"content-type", "text/x"},
                              {"accept", "*/*"},
                              {"cookie", "k=v"},
                              {"content-length", "0"}}),
                         true));
  ASSERT_TRUE(c.WaitStreams({1}));
  EXPECT_EQ(Field(c.streams[1].Headers, ":status"), "201");
  EXPECT_EQ(Field(c.streams[1].Headers, "x-one"), "1");
  for (std::uint32_t sid : {3u, 5u}) {
    c.Request(sid, Req("GET", "/next"));
    ASSERT_TRUE(c.WaitStreams({sid}));
    EXPECT_EQ(Field(c.streams[sid].Headers, ":status"), "200") << sid;
    EXPECT_EQ(Field(c.streams[sid].Headers, "x-one"), "") << sid;
    EXPECT_EQ(Field(c.streams[sid].Headers, "location"), "") << sid;
    EXPECT_EQ(Field(c.streams[sid].Headers, "content-type"), "text/html") << sid;
  }
  std::lock_guard<std::mutex> g(m);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "/first|a=1&b=2|2|alice|text/x|*/*|6|0||0|200");
  EXPECT_EQ(seen[1], "/next||0||||1|-1||0|200");
  EXPECT_EQ(seen[2], seen[1]);
}

// A request reset by the client before its handler ran never reaches the handler (the requests of one read are
// all decoded before any is handled), and the connection goes on serving.
TEST_F(Http2ServerTest, ResetRequestNeverReachesTheHandler) {
  std::vector<std::string> seen;
  std::mutex m;
  onGet = [&](TkfxContext&, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) {
    std::lock_guard<std::mutex> g(m);
    seen.push_back(rq.Document);
    rs.ContentText = "ok";
  };
  const int port = Start();
  H2Client c(port);
  TkfxHTTP2_FrameWriter w;
  std::string rst;
  w.WriteRSTStream(rst, {1, H2ErrorWireValue(Th2ErrorCodes::h2erCANCEL)});
  std::string in = c.HeadersFrame(1, Req("GET", "/reset"), true);  // (blocks in the encoder's order)
  in += rst;
  in += c.HeadersFrame(3, Req("GET", "/kept"), true);
  c.Start(in);
  ASSERT_TRUE(c.WaitStreams({3}));
  EXPECT_EQ(Field(c.streams[3].Headers, ":status"), "200");
  c.Request(5, Req("GET", "/after"));
  ASSERT_TRUE(c.WaitStreams({5}));
  EXPECT_EQ(c.streams.count(1), 0u);  // nothing went out on the reset stream
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(seen, (std::vector<std::string>{"/kept", "/after"}));
}

// Bodies kept in memory share the connection's budget until their handlers are done: a body that would pass
// what the unfinished ones hold is answered 413 (its handler never runs), while a finished request's body no
// longer counts.
TEST_F(Http2ServerTest, MemoryBodiesShareTheConnectionBudget) {
  server->HTTP2Options.MaxConnectionMemoryPostSize = 100000;
  std::vector<std::string> seen;
  std::mutex m;
  onGet = [&](TkfxContext&, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) {
    std::lock_guard<std::mutex> g(m);
    seen.push_back(rq.Document + " " + std::to_string(rq.PostStream ? rq.PostStream->Size() : -1));
    rs.ContentText = "ok";
  };
  const int port = Start();
  H2Client c(port);
  c.Start();
  for (std::uint32_t sid : {1u, 3u}) {  // one after the other: each fits
    c.Request(sid, Req("POST", "/whole" + std::to_string(sid)), false);
    c.Body(sid, std::string(60000, 'a'));
    ASSERT_TRUE(c.WaitStreams({sid}));
    EXPECT_EQ(Field(c.streams[sid].Headers, ":status"), "200") << sid;
  }
  // 50000 octets held by an unfinished body, then one that would pass the budget.
  c.Request(5, Req("POST", "/unfinished"), false);
  TkfxHTTP2_FrameWriter w;
  std::string part;
  for (int i = 0; i < 5; ++i) w.WriteData(part, {5, false, false, 0, std::string(10000, 'b')});
  c.Send(part);
  c.Request(7, Req("POST", "/over"), false);
  c.Body(7, std::string(60000, 'c'));
  ASSERT_TRUE(c.WaitStreams({7}));
  EXPECT_EQ(Field(c.streams[7].Headers, ":status"), "413");
  c.Request(9, Req("GET", "/next"));
  ASSERT_TRUE(c.WaitStreams({9}));
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(seen, (std::vector<std::string>{"/whole1 60000", "/whole3 60000", "/next -1"}));
}

}  // namespace
}  // namespace corvane::testing

// TLS on the server's connections, checked with an OpenSSL client: on threads, and with CORVANE_TEST_LOOPS on
// the epoll and io_uring loops.
#include "platform/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/io_handler.h"
#include "tests/unit/server/server_fixture.h"
#include "websocket/frame_reader.h"
#include "websocket/frame_writer.h"

namespace corvane::testing {
namespace {

// A throwaway self-signed certificate for localhost / 127.0.0.1, its key in clear and encrypted.
struct TestCertificate {
  TempDir dir;
  std::string cert = dir.Dir() + "cert.pem", key = dir.Dir() + "key.pem", encryptedKey = dir.Dir() + "enc-key.pem";
  static constexpr const char* kPassword = "s3cret pass";

  TestCertificate() {
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"}}) {
      X509V3_CTX v3;
      X509V3_set_ctx_nodb(&v3);
      X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(x, pkey, EVP_sha256());
    FILE* f = std::fopen(cert.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key.c_str(), "w");
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    f = std::fopen(encryptedKey.c_str(), "w");
    PEM_write_PrivateKey(f, pkey, EVP_aes_256_cbc(), reinterpret_cast<const unsigned char*>(kPassword),
                         static_cast<int>(std::strlen(kPassword)), nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
  }
};

const TestCertificate& Certificate() {
  static TestCertificate c;
  return c;
}

// A blocking OpenSSL client that trusts only the test certificate and checks it names 127.0.0.1.
class TLSClient {
 public:
  // onlyVersion: the one TLS version this client speaks (0: any); cert/key: the client's own certificate.
  explicit TLSClient(int port, const std::vector<std::string>& alpn = {"http/1.1"}, int onlyVersion = 0,
                     const std::string& cert = {}, const std::string& key = {})
      : raw_(port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!cert.empty()) {
      SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    }
    if (onlyVersion != 0) {
      SSL_CTX_set_min_proto_version(ctx_, onlyVersion);
      SSL_CTX_set_max_proto_version(ctx_, onlyVersion);
    }
    SSL_CTX_load_verify_locations(ctx_, Certificate().cert.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set1_host(ssl_, "127.0.0.1");
    std::string wire;
    for (const auto& p : alpn) wire += static_cast<char>(p.size()) + p;
    if (!wire.empty())
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
    timeval tv{10, 0};  // nothing in these tests may hang for ever
    ::setsockopt(raw_.Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL_set_fd(ssl_, raw_.Fd());
    handshake_ = SSL_connect(ssl_) == 1;
  }
  ~TLSClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  bool Handshaken() const { return handshake_; }
  int Version() const { return SSL_version(ssl_); }
  std::string Cipher() const { return SSL_get_cipher_name(ssl_); }
  std::string ALPN() const {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
  }
  bool Send(std::string_view data) { return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) > 0; }
  // What one read gives within timeoutMs; empty on time-out or close.
  std::string ReadSome(int timeoutMs) {
    if (!SSL_has_pending(ssl_)) {  // (records read ahead of this one wait inside the session too)
      pollfd p{raw_.Fd(), POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return {};
    }
    char buf[16384];
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) {
      const int err = SSL_get_error(ssl_, n);
      if (err != SSL_ERROR_WANT_READ) closed_ = true;  // close_notify, reset or end of stream
      return {};
    }
    return std::string(buf, static_cast<std::size_t>(n));
  }
  std::string ReadUntil(std::string_view needle, int timeoutMs = 5000) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.find(needle) == std::string::npos && !closed_ && std::chrono::steady_clock::now() < deadline)
      out += ReadSome(100);
    return out;
  }
  bool Closed() const { return closed_; }

 private:
  struct OwnSocket {
    explicit OwnSocket(int port) {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    }
    ~OwnSocket() { ::close(fd_); }
    int Fd() const { return fd_; }
    int fd_;
  };
  OwnSocket raw_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool handshake_ = false;
  bool closed_ = false;
};

// WebSocket over the TLS client: our frame writer (masked) and reader.
class WSSClient {
 public:
  explicit WSSClient(int port) : tls_(port), writer_(true) {
    TkfxWSFrameReaderOptions o;
    o.Masking = TwsMasking::mskForbidden;
    reader_.Reset(o);
    if (!tls_.Handshaken()) return;
    tls_.Send("GET /chat HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string a = tls_.ReadUntil("\r\n\r\n");
    const auto end = a.find("\r\n\r\n");
    if (end == std::string::npos) return;
    rest_ = a.substr(end + 4);
    answer_ = a.substr(0, end + 4);
  }
  const std::string& Answer() const { return answer_; }
  void Send(TOpcode op, std::string_view payload) {
    std::string out;
    writer_.WriteFrame(out, op, payload, true);
    tls_.Send(out);
  }
  // The next message's text, or nullopt on time-out or close.
  std::optional<std::string> Next(int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (!rest_.empty()) {
        auto r = reader_.Feed(rest_.data(), rest_.size());
        std::string data(r.data);
        rest_.erase(0, r.consumed);
        if (r.event == TkfxWSFrameReader::Event::Message) return data;
        if (r.event != TkfxWSFrameReader::Event::NeedMore) return std::nullopt;
        if (r.consumed > 0) continue;
      }
      if (tls_.Closed() || std::chrono::steady_clock::now() > deadline) return std::nullopt;
      rest_ += tls_.ReadSome(100);
    }
  }

 private:
  TLSClient tls_;
  TkfxWSFrameWriter writer_;
  TkfxWSFrameReader reader_;
  std::string answer_, rest_;
};

class TLSTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    server->SSLOptions.CertFile = Certificate().cert;
    server->SSLOptions.KeyFile = Certificate().key;
    server->SetSSL(true);
    server->OnException = [this](TkfxWSConnection&, const std::exception& e) {
      std::lock_guard<std::mutex> g(lock);
      exceptions.push_back(e.what());
    };
    onGet = [](TkfxContext&, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) {
      rs.ContentText = "secure " + rq.Document;
    };
    server->OnMessage = [](TkfxWSConnection& c, const std::string& t) {
      static_cast<TkfxWSConnectionServer&>(c).WriteData("echo:" + t);
    };
  }
  bool SawException(const std::string& text) {
    std::lock_guard<std::mutex> g(lock);
    return std::find(exceptions.begin(), exceptions.end(), text) != exceptions.end();
  }
  std::mutex lock;
  std::vector<std::string> exceptions;
};

TEST_F(TLSTest, ServesHTTPSAndWSSWithTheConfiguredCertificate) {
  server->SetKeepAlive(true);
  // A thread per connection (or the loops of CORVANE_TEST_LOOPS), then the thread pool.
  for (bool pool : {false, true}) {
    SCOPED_TRACE(pool ? "thread pool" : "own threads or loops");
    server->SetThreadPool(pool);
    const int port = Start();
    {
      TLSClient c(port);
      ASSERT_TRUE(c.Handshaken());
      c.Send("GET /index HTTP/1.1\r\nHost: x\r\n\r\n");
      const std::string answer = c.ReadUntil("secure /index");
      EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
      EXPECT_NE(answer.find("secure /index"), std::string::npos);
      // TLS on every port (SSLOptions.Port 0): the Alt-Svc line names the port this connection came in on.
      EXPECT_NE(answer.find("Alt-Svc: h2=\":" + std::to_string(port) + "\""), std::string::npos);
      // Keep-alive: a second request on the same TLS connection.
      c.Send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_NE(c.ReadUntil("secure /again").find("secure /again"), std::string::npos);
    }
    WSSClient ws(port);
    ASSERT_EQ(StatusLine(ws.Answer()), "HTTP/1.1 101 Switching Protocols");
    // Small, and bigger than one TLS record and one receive, so records span reads both ways.
    for (std::size_t size : {5u, 200000u}) {
      const std::string text(size, 'x');
      ws.Send(TOpcode::opText, text);
      EXPECT_EQ(ws.Next(), "echo:" + text) << size;
    }
    server->SetActive(false);
  }
}

// VerifyCertificate: only a client whose certificate the root file vouches for is served; one without a
// certificate, or with one of its own making, is refused (during the handshake, or with TLS 1.3 at its first
// read) and never reaches the handlers.
TEST_F(TLSTest, VerifyCertificateServesOnlyClientsTheRootFileVouchesFor) {
  const TestCertificate stranger;
  server->SSLOptions.RootCertFile = Certificate().cert;
  server->SSLOptions.VerifyCertificate = true;
  server->SSLOptions.VerifyDepth = 2;
  const int port = Start();
  {
    TLSClient c(port, {"http/1.1"}, 0, Certificate().cert, Certificate().key);
    ASSERT_TRUE(c.Handshaken());
    c.Send("GET /vouched HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.ReadUntil("secure /vouched").find("secure /vouched"), std::string::npos);
  }
  const int served = commands;
  struct Case {
    const char* what;
    std::string cert, key;
  };
  for (const Case& k : {Case{"no certificate", "", ""}, Case{"a stranger's certificate", stranger.cert, stranger.key}}) {
    TLSClient c(port, {"http/1.1"}, 0, k.cert, k.key);
    if (c.Handshaken()) {
      c.Send("GET /refused HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(c.ReadUntil("secure", 3000).find("secure"), std::string::npos) << k.what;
      EXPECT_TRUE(c.Closed()) << k.what;
    }
  }
  EXPECT_EQ(commands, served);
}

TEST_F(TLSTest, ALPNAnswersH2OnlyWithHTTP2On) {
  std::string appChoice;
  bool appOverrides = false;
  server->OnSSLALPNSelect = [&](TkfxWSServer_Indy_Base&, const std::vector<std::string>&, std::string& p) {
    if (appOverrides) p = appChoice;
  };
  const int port = Start();
  struct Case {
    bool http2;
    std::vector<std::string> offered;
    bool overrides;
    std::string appChoice;
    std::string expected;
  } cases[] = {
      {true, {"h2", "http/1.1"}, false, "", "h2"},
      {false, {"h2", "http/1.1"}, false, "", "http/1.1"},
      {true, {"http/1.1"}, false, "", "http/1.1"},
      {true, {}, false, "", ""},
      {false, {"h2"}, false, "", ""},
      {false, {"h2", "http/1.1"}, true, "h2", "h2"},  // the application's choice wins
      {true, {"h2", "http/1.1"}, true, "", ""},       // the application declines ALPN
      {true, {"http/1.1"}, true, "h2", ""},           // a name not offered is not answered
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "http2 " << c.http2 << ", offered " << c.offered.size() << ", app "
                                      << c.overrides << " '" << c.appChoice << "'");
    server->HTTP2Options.Enabled = c.http2;
    appOverrides = c.overrides;
    appChoice = c.appChoice;
    TLSClient client(port, c.offered);
    ASSERT_TRUE(client.Handshaken());
    EXPECT_EQ(client.ALPN(), c.expected);
    // The server side sees the same choice, for starting HTTP/2 by it.
    std::string serverSide;
    ASSERT_TRUE(WaitFor([&] {
      for (auto& ctx : server->LockList()) serverSide = ctx->Connection().IOHandler().ALPNProtocol();
      return serverSide == c.expected;
    }));
  }
}

TEST_F(TLSTest, SSLPortLeavesOtherBindingsInClearText) {
  // Two fixed free ports, so that SSLOptions.Port is set before the start (as an application would).
  std::vector<int> ports;
  std::vector<int> holders;
  for (int i = 0; i < 2; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ports.push_back(ntohs(a.sin_port));
    holders.push_back(fd);
  }
  for (int fd : holders) ::close(fd);
  server->Bindings() = {{"127.0.0.1", ports[0], TkfxIPVersion::Id_IPv4, false},
                        {"127.0.0.1", ports[1], TkfxIPVersion::Id_IPv4, false}};
  server->SSLOptions.Port = ports[1];
  Start();
  RawClient clear(ports[0]);
  clear.Send("GET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(clear.ReadAll().find("secure /plain"), std::string::npos);
  TLSClient secure(ports[1]);
  ASSERT_TRUE(secure.Handshaken());
  secure.Send("GET /tls HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(secure.ReadUntil("secure /tls").find("secure /tls"), std::string::npos);
}

// The session alone, with an OpenSSL client over memory BIOs: what the socket gives may end anywhere in a
// record, and what is encrypted goes out after what was waiting.
TEST(TLSSessionTest, ReceivedBytesInPiecesOfAnySizeDecryptWhole) {
  TkfxTLSServerSettings settings;
  settings.CertFile = Certificate().cert;
  settings.KeyFile = Certificate().key;
  auto context = std::make_shared<TkfxTLSContext>(settings);
  std::string sent(40000, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 131 + i / 7);
  for (std::size_t piece : {1, 2, 5, 7, 64, 1000, 16406, 100000}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    TkfxTLSSession session(context);
    SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
    SSL* client = SSL_new(cctx);
    BIO* toClient = BIO_new(BIO_s_mem());
    BIO* fromClient = BIO_new(BIO_s_mem());
    SSL_set_bio(client, toClient, fromClient);
    SSL_set_connect_state(client);
    TkfxInputBuffer plain;
    auto drain = [](BIO* b) {
      std::string s(BIO_ctrl_pending(b), '\0');
      if (!s.empty()) BIO_read(b, s.data(), static_cast<int>(s.size()));
      return s;
    };
    // Flights go over whole during the handshake (its count of receives is bounded), in pieces afterwards.
    auto pump = [&](std::size_t n) {
      const std::string c = drain(fromClient);
      for (std::size_t at = 0; at < c.size(); at += n)
        session.Decrypt(c.data() + at, std::min(n, c.size() - at), plain);
      std::string back;
      session.TakeOutput(back);
      BIO_write(toClient, back.data(), static_cast<int>(back.size()));
    };
    for (int turn = 0; turn < 5 && !(SSL_is_init_finished(client) && session.HandshakeDone()); ++turn) {
      SSL_do_handshake(client);
      pump(SIZE_MAX);
    }
    ASSERT_TRUE(session.HandshakeDone()) << session.Error();
    ASSERT_EQ(SSL_write(client, sent.data(), static_cast<int>(sent.size())), static_cast<int>(sent.size()));
    ASSERT_EQ(SSL_write(client, "end", 3), 3);
    pump(piece);
    EXPECT_FALSE(session.Failed()) << session.Error();
    EXPECT_TRUE(plain.View() == sent + "end") << plain.Size() << " octets";
    // A close_notify in pieces too: seen once whole.
    SSL_shutdown(client);
    pump(piece);
    EXPECT_TRUE(session.PeerClosed());
    // The answer reaches the client whole.
    std::string out;
    session.Encrypt(sent, out);
    BIO_write(toClient, out.data(), static_cast<int>(out.size()));
    std::string got;
    char buf[16384];
    for (int n; (n = SSL_read(client, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    EXPECT_TRUE(got == sent) << got.size() << " octets";
    SSL_free(client);
    SSL_CTX_free(cctx);
  }
}

TEST_F(TLSTest, NotAClientHelloIsDroppedAtOnce) {
  const int port = Start();
  const std::string noHellos[] = {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", std::string("\x16\x03\x01\x00\x05garbage", 12),
                                  std::string(64, '\xff')};
  for (const auto& bytes : noHellos) {
    RawClient c(port);
    c.Send(bytes);
    const std::string answer = c.ReadAll(5000);
    EXPECT_TRUE(c.Closed()) << bytes;
    EXPECT_EQ(answer.find("HTTP/1.1"), std::string::npos);  // no clear-text answer on the TLS port
  }
  EXPECT_TRUE(WaitFor([&] { return SawException("Error starting SSL connection."); }));
  EXPECT_EQ(commands.load(), 0);
}

TEST_F(TLSTest, KeysAndCertificatesThatCannotBeLoadedFailActivation) {
  struct Case {
    std::string cert, key, password;
    std::string messagePart;  // empty: the start succeeds
  } cases[] = {
      {"/nonexistent/cert.pem", Certificate().key, "", "/nonexistent/cert.pem"},
      {Certificate().cert, "/nonexistent/key.pem", "", "/nonexistent/key.pem"},
      {Certificate().cert, Certificate().cert, "", "key"},  // a certificate where the key should be
      {Certificate().cert, Certificate().encryptedKey, "wrong", Certificate().encryptedKey},
      {Certificate().cert, Certificate().encryptedKey, TestCertificate::kPassword, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert + " / " + c.key);
    server->SSLOptions.CertFile = c.cert;
    server->SSLOptions.KeyFile = c.key;
    server->SSLOptions.Password = c.password;
    if (c.messagePart.empty()) {
      const int port = Start();
      EXPECT_TRUE(TLSClient(port).Handshaken());
      server->SetActive(false);
      continue;
    }
    try {
      server->SetActive(true);
      ADD_FAILURE() << "started";
    } catch (const EkfxException& e) {
      EXPECT_NE(std::string(e.what()).find(c.messagePart), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);  // never the password
    }
    EXPECT_FALSE(server->Active());
  }
}

TEST_F(TLSTest, PinnedVersionRefusesOthersAndECDHELimitsTheCiphers) {
  server->SSLOptions.Version = TwsTLSVersions::tls1_2;
  server->SSLOptions.OpenSSL_Options.ECDHE = true;
  const int port = Start();
  TLSClient any(port);
  ASSERT_TRUE(any.Handshaken());
  EXPECT_EQ(any.Version(), TLS1_2_VERSION);
  EXPECT_EQ(any.Cipher().rfind("ECDHE-", 0), 0u) << any.Cipher();
  EXPECT_NE(any.Cipher().find("AES"), std::string::npos) << any.Cipher();
  EXPECT_FALSE(TLSClient(port, {"http/1.1"}, TLS1_3_VERSION).Handshaken());
}

TEST_F(TLSTest, ABroadcastIsNotHeldUpByATLSClientThatStopsReading) {
  const int port = Start();
  WSSClient stalled(port);
  ASSERT_EQ(StatusLine(stalled.Answer()), "HTTP/1.1 101 Switching Protocols");
  std::vector<std::unique_ptr<WSSClient>> readers;
  for (int i = 0; i < 2; ++i) {
    readers.push_back(std::make_unique<WSSClient>(port));
    ASSERT_EQ(StatusLine(readers.back()->Answer()), "HTTP/1.1 101 Switching Protocols");
  }
  // Established, not only registered: a broadcast passes over a connection whose handshake is still ending (its
  // client may have the 101 already).
  ASSERT_TRUE(WaitFor([&] {
    std::size_t n = 0;
    for (std::shared_ptr<TkfxWSConnection> c; (c = server->GetConnectionByIndex(n)); ++n)
      if (!c->Enabled()) return false;
    return n == 3;
  }));
  // 19 MB in all: beyond what the stalled client's socket buffers take, and beyond the 16 MiB of output it may
  // have queued before it is cut off. The readers keep up (the broadcaster stays at most a few messages ahead of
  // them), so only the stalled one falls behind.
  constexpr int kMessages = 300, kAhead = 8;
  const std::string text(64 * 1024, 'b');
  std::vector<std::atomic<int>> got(readers.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < readers.size(); ++i)
    threads.emplace_back([&, i] {
      while (got[i] < kMessages) {
        auto m = readers[i]->Next(10000);
        if (!m || *m != text) return;
        ++got[i];
      }
    });
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(WaitFor([&] { return std::all_of(got.begin(), got.end(), [&](auto& n) { return n >= i - kAhead; }); },
                        10000));
    server->Broadcast(text);
  }
  for (auto& t : threads) t.join();
  for (auto& n : got) EXPECT_EQ(n.load(), kMessages);
}

}  // namespace
}  // namespace corvane::testing

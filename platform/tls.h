#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// OpenSSL's types, so that users of this header need not include its headers.
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace corvane {

class TkfxInputBuffer;

// What a TLS server context is made from. Versions: 0 negotiates, else one of TLS1_VERSION..TLS1_3_VERSION
// pinned as both minimum and maximum.
struct TkfxTLSServerSettings {
  std::string CertFile;      // PEM, the certificate and any chain after it
  std::string KeyFile;       // PEM; empty: the key is in CertFile
  std::string RootCertFile;  // PEM CAs that client certificates are verified against
  std::string Password;      // for an encrypted key; used while loading it, never kept or shown
  bool VerifyPeer = false;   // require and verify a client certificate
  int VerifyDepth = 0;       // < 0: OpenSSL's default
  int Version = 0;
  std::string CipherList;    // TLS <= 1.2 cipher list; empty: OpenSSL's default
};

// One SSL_CTX for a listening server: certificate, key, versions and the ALPN choice. Shared by every
// connection made on it (the connections hold it, so it outlives a stopped server's last connection).
class TkfxTLSContext {
 public:
  // Throws EkfxException with the file and OpenSSL's reason when something cannot be loaded.
  explicit TkfxTLSContext(const TkfxTLSServerSettings& settings);
  ~TkfxTLSContext();
  TkfxTLSContext(const TkfxTLSContext&) = delete;
  TkfxTLSContext& operator=(const TkfxTLSContext&) = delete;

  // For the application to adjust (OnSSLAfterCreateHandler) before the server starts.
  SSL_CTX* Native() const { return ctx_; }

  // Chooses among the protocols the client offers (in its order); returns the choice, or "" for none (the
  // handshake then goes on without ALPN). Unset: no ALPN. Called on the thread that runs the handshake.
  std::function<std::string(const std::vector<std::string>& offered)> SelectALPN;
  // A handshake that needs more receives than this is given up (a peer that dribbles its hello byte by byte).
  int HandshakeReadLimit = 10;

 private:
  SSL_CTX* ctx_ = nullptr;
};

// The TLS state of one server connection: ciphertext in, plaintext out, and the reverse. It does no I/O and
// takes no lock: the I/O handler feeds it what the socket gave, sends what it produced, and serialises the
// calls. Its BIO reads straight from what the handler gives and writes records straight where they go, so a
// record is copied once each way (memory BIOs zero-filled and copied twice).
class TkfxTLSSession {
 public:
  explicit TkfxTLSSession(std::shared_ptr<TkfxTLSContext> context);
  ~TkfxTLSSession();
  TkfxTLSSession(const TkfxTLSSession&) = delete;
  TkfxTLSSession& operator=(const TkfxTLSSession&) = delete;

  // Takes n received bytes and appends what they decrypt to (all of it: nothing stays buffered inside).
  // Returns the plaintext count. Handshake answers and alerts wait in Output.
  std::size_t Decrypt(const char* p, std::size_t n, TkfxInputBuffer& plain);
  // Appends to out what waits to go out, then plain's records. Throws EkfxException before the handshake has
  // finished or after a failure.
  void Encrypt(std::string_view plain, std::string& out);
  // Our close_notify into Output (once; nothing when the handshake never finished or it failed).
  void CloseNotify();
  // Moves what waits to go out into out (appended); false when nothing waited.
  bool TakeOutput(std::string& out);

  bool HandshakeDone() const { return handshakeDone_; }
  bool Failed() const { return failed_; }
  bool PeerClosed() const { return peerClosed_; }  // the peer's close_notify came
  const std::string& Error() const { return error_; }
  const std::string& ALPN() const { return alpn_; }

 private:
  friend struct TkfxTLSSessionBIO;
  void Fail(std::string why);
  std::shared_ptr<TkfxTLSContext> context_;
  SSL* ssl_ = nullptr;
  // What the BIO reads: the received bytes of the current Decrypt.
  const char* inAt_ = nullptr;
  std::size_t inLeft_ = 0;
  // Where the BIO writes: the caller's string during Encrypt, else pending_ (handshake answers, alerts).
  std::string* sink_ = nullptr;
  std::string pending_;
  bool handshakeDone_ = false;
  bool failed_ = false;
  bool peerClosed_ = false;
  bool closeSent_ = false;
  int handshakeReads_ = 0;
  std::string error_;
  std::string alpn_;
};

}  // namespace corvane

#include "platform/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

#include "platform/io_handler.h"
#include "support/exceptions.h"

namespace corvane {

namespace {
constexpr std::size_t kReadPiece = 16 * 1024;  // one record's worth per SSL_read

// OpenSSL's reason for the last failure on this thread, emptying its queue.
std::string LastSSLError() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown error" : text;
}

// Never prompts on a terminal (OpenSSL's default does): the key's password is whatever the loader was given.
int PasswordCallback(char* buf, int size, int /*rwflag*/, void* userdata) {
  if (userdata == nullptr || size <= 0) return 0;
  const auto* pw = static_cast<const std::string*>(userdata);
  const int n = static_cast<int>(std::min<std::size_t>(pw->size(), static_cast<std::size_t>(size)));
  std::memcpy(buf, pw->data(), static_cast<std::size_t>(n));
  return n;
}

int ALPNCallback(SSL* /*ssl*/, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void* arg) {
  auto* self = static_cast<TkfxTLSContext*>(arg);
  if (!self->SelectALPN) return SSL_TLSEXT_ERR_NOACK;
  // The client's list: length-prefixed names, which the answer must point into.
  std::vector<std::string> offered;
  std::vector<const unsigned char*> where;
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int len = in[i];
    if (len == 0 || i + 1 + len > inlen) return SSL_TLSEXT_ERR_NOACK;  // malformed: no ALPN rather than a guess
    offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), len);
    where.push_back(in + i + 1);
    i += 1 + len;
  }
  std::string choice;
  try {
    choice = self->SelectALPN(offered);
  } catch (...) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  for (std::size_t k = 0; k < offered.size(); ++k) {
    if (offered[k] != choice) continue;
    *out = where[k];
    *outlen = static_cast<unsigned char>(offered[k].size());
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;  // nothing, or a name the client did not offer
}
}  // namespace

TkfxTLSContext::TkfxTLSContext(const TkfxTLSServerSettings& s) {
  ERR_clear_error();
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr) throw EkfxException("Could not create the TLS context: " + LastSSLError());
  try {
    if (s.Version != 0) {
      SSL_CTX_set_min_proto_version(ctx_, s.Version);
      SSL_CTX_set_max_proto_version(ctx_, s.Version);
      // OpenSSL 3 refuses TLS 1.0 and 1.1 at its default security level; pinning one of them asks for it.
      if (s.Version < TLS1_2_VERSION) SSL_CTX_set_security_level(ctx_, 0);
    }
    // No renegotiation (a client could make us do handshakes on demand); release idle buffers so that many quiet
    // connections cost little.
    SSL_CTX_set_options(ctx_, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_mode(ctx_, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_dh_auto(ctx_, 1);
    if (!s.CipherList.empty() && SSL_CTX_set_cipher_list(ctx_, s.CipherList.c_str()) != 1)
      throw EkfxException("Invalid TLS cipher list \"" + s.CipherList + "\": " + LastSSLError());
    if (s.CertFile.empty()) throw EkfxException("No TLS certificate file given (SSLOptions.CertFile).");
    if (SSL_CTX_use_certificate_chain_file(ctx_, s.CertFile.c_str()) != 1)
      throw EkfxException("Could not load the TLS certificate file \"" + s.CertFile + "\": " + LastSSLError());
    const std::string& keyFile = s.KeyFile.empty() ? s.CertFile : s.KeyFile;
    SSL_CTX_set_default_passwd_cb(ctx_, PasswordCallback);
    SSL_CTX_set_default_passwd_cb_userdata(ctx_, const_cast<std::string*>(&s.Password));
    const int keyOk = SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_default_passwd_cb_userdata(ctx_, nullptr);  // the password is not kept
    if (keyOk != 1)
      throw EkfxException("Could not load the TLS key file \"" + keyFile + "\": " + LastSSLError());
    if (SSL_CTX_check_private_key(ctx_) != 1)
      throw EkfxException("The TLS key in \"" + keyFile + "\" does not match the certificate: " + LastSSLError());
    if (!s.RootCertFile.empty()) {
      if (SSL_CTX_load_verify_locations(ctx_, s.RootCertFile.c_str(), nullptr) != 1)
        throw EkfxException("Could not load the TLS root certificate file \"" + s.RootCertFile +
                            "\": " + LastSSLError());
      if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(s.RootCertFile.c_str()))
        SSL_CTX_set_client_CA_list(ctx_, names);
    }
    if (s.VerifyPeer) {
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      if (s.VerifyDepth >= 0) SSL_CTX_set_verify_depth(ctx_, s.VerifyDepth);
    } else {
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    }
    SSL_CTX_set_alpn_select_cb(ctx_, ALPNCallback, this);
  } catch (...) {
    SSL_CTX_free(ctx_);
    throw;
  }
}

TkfxTLSContext::~TkfxTLSContext() { SSL_CTX_free(ctx_); }

// The session's BIO: reads from the bytes Decrypt was given, writes to the session's sink. It never blocks:
// no input means "try again when more comes", and output always fits.
struct TkfxTLSSessionBIO {
  static TkfxTLSSession& Of(BIO* b) { return *static_cast<TkfxTLSSession*>(BIO_get_data(b)); }
  static int Write(BIO* b, const char* p, int n) {
    BIO_clear_retry_flags(b);
    if (n <= 0) return 0;
    TkfxTLSSession& s = Of(b);
    try {  // nothing may unwind through OpenSSL
      (s.sink_ != nullptr ? *s.sink_ : s.pending_).append(p, static_cast<std::size_t>(n));
    } catch (...) {
      return -1;
    }
    return n;
  }
  static int Read(BIO* b, char* p, int n) {
    BIO_clear_retry_flags(b);
    TkfxTLSSession& s = Of(b);
    if (n <= 0) return 0;
    if (s.inLeft_ == 0) {
      BIO_set_retry_read(b);
      return -1;
    }
    const std::size_t k = std::min(s.inLeft_, static_cast<std::size_t>(n));
    std::memcpy(p, s.inAt_, k);
    s.inAt_ += k;
    s.inLeft_ -= k;
    return static_cast<int>(k);
  }
  static long Ctrl(BIO* /*b*/, int cmd, long /*num*/, void* /*ptr*/) {
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;  // written is sent; nothing buffered, no other control applies
  }
  static int Create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }
  static const BIO_METHOD* Method() {
    static BIO_METHOD* const method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvane TLS session");
      if (m == nullptr || BIO_meth_set_write(m, Write) != 1 || BIO_meth_set_read(m, Read) != 1 ||
          BIO_meth_set_ctrl(m, Ctrl) != 1 || BIO_meth_set_create(m, Create) != 1) {
        BIO_meth_free(m);
        return static_cast<BIO_METHOD*>(nullptr);
      }
      return m;
    }();
    return method;
  }
};

TkfxTLSSession::TkfxTLSSession(std::shared_ptr<TkfxTLSContext> context) : context_(std::move(context)) {
  const BIO_METHOD* method = TkfxTLSSessionBIO::Method();
  ssl_ = SSL_new(context_->Native());
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (ssl_ == nullptr || bio == nullptr) {
    BIO_free(bio);
    SSL_free(ssl_);
    throw EkfxException("Could not create a TLS session: " + LastSSLError());
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);  // one BIO both ways; ssl_ owns it
  SSL_set_accept_state(ssl_);
}

TkfxTLSSession::~TkfxTLSSession() { SSL_free(ssl_); }

void TkfxTLSSession::Fail(std::string why) {
  failed_ = true;
  if (error_.empty()) error_ = std::move(why);
}

std::size_t TkfxTLSSession::Decrypt(const char* p, std::size_t n, TkfxInputBuffer& plain) {
  if (failed_ || peerClosed_) return 0;  // what follows a failure or the peer's close is not read
  ERR_clear_error();
  // OpenSSL keeps a partial record itself, so the BIO reads the bytes where they are and none wait here.
  inAt_ = p;
  inLeft_ = n;
  std::size_t got = 0;
  std::size_t leftBefore = inLeft_;
  for (;;) {
    char* dst = plain.Reserve(kReadPiece);
    const int r = SSL_read(ssl_, dst, static_cast<int>(kReadPiece));
    if (r > 0) {
      plain.Commit(static_cast<std::size_t>(r));
      got += static_cast<std::size_t>(r);
      continue;
    }
    plain.Commit(0);
    const int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // A record that was not application data may end a read early (without auto-retry): go on while the
      // BIO is being read from.
      if (inLeft_ > 0 && inLeft_ != leftBefore) {
        leftBefore = inLeft_;
        continue;
      }
      break;
    }
    if (err == SSL_ERROR_ZERO_RETURN) {
      peerClosed_ = true;
      break;
    }
    Fail(err == SSL_ERROR_SSL ? LastSSLError() : "TLS error " + std::to_string(err));
    break;
  }
  // Bytes after the peer's close_notify or a failure are not read; any other left over would be lost.
  if (inLeft_ > 0 && !failed_ && !peerClosed_) Fail("TLS input was left unread");
  inAt_ = nullptr;
  inLeft_ = 0;
  if (!handshakeDone_ && SSL_is_init_finished(ssl_)) {
    handshakeDone_ = true;
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl_, &proto, &len);
    if (proto != nullptr) alpn_.assign(reinterpret_cast<const char*>(proto), len);
  } else if (!handshakeDone_ && !failed_ && n > 0 && ++handshakeReads_ > context_->HandshakeReadLimit) {
    Fail("TLS handshake took too many reads");
  }
  return got;
}

void TkfxTLSSession::Encrypt(std::string_view plain, std::string& out) {
  if (failed_) throw EkfxException("TLS connection failed: " + error_);
  if (!handshakeDone_) throw EkfxException("TLS handshake not finished.");
  TakeOutput(out);  // what waited goes first
  ERR_clear_error();
  sink_ = &out;
  while (!plain.empty()) {
    const int piece = static_cast<int>(std::min<std::size_t>(plain.size(), 1 << 30));
    const int r = SSL_write(ssl_, plain.data(), piece);  // the BIO takes all of it
    if (r <= 0) {
      sink_ = nullptr;
      Fail(LastSSLError());
      throw EkfxException("TLS connection failed: " + error_);
    }
    plain.remove_prefix(static_cast<std::size_t>(r));
  }
  sink_ = nullptr;
}

void TkfxTLSSession::CloseNotify() {
  if (closeSent_ || failed_ || !handshakeDone_) return;
  closeSent_ = true;
  ERR_clear_error();
  SSL_shutdown(ssl_);  // writes our close_notify; we do not wait for the peer's
  ERR_clear_error();
}

bool TkfxTLSSession::TakeOutput(std::string& out) {
  if (pending_.empty()) return false;
  out.append(pending_);
  pending_.clear();
  if (pending_.capacity() > 4096) std::string().swap(pending_);  // a handshake's flight is not kept
  return true;
}

}  // namespace corvane

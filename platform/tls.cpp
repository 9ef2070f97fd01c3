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

TkfxTLSSession::TkfxTLSSession(std::shared_ptr<TkfxTLSContext> context) : context_(std::move(context)) {
  ssl_ = SSL_new(context_->Native());
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  if (ssl_ == nullptr || in_ == nullptr || out_ == nullptr) {
    BIO_free(in_);
    BIO_free(out_);
    SSL_free(ssl_);
    throw EkfxException("Could not create a TLS session: " + LastSSLError());
  }
  // An empty memory BIO means "no data yet", not end of stream.
  BIO_set_mem_eof_return(in_, -1);
  BIO_set_mem_eof_return(out_, -1);
  SSL_set_bio(ssl_, in_, out_);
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
  // A memory BIO holds at most what one receive gave plus a partial record, as every call drains it below.
  if (n > 0 && BIO_write(in_, p, static_cast<int>(n)) != static_cast<int>(n)) {
    Fail("TLS input buffer: " + LastSSLError());
    return 0;
  }
  std::size_t got = 0;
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
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
    if (err == SSL_ERROR_ZERO_RETURN) {
      peerClosed_ = true;
      break;
    }
    Fail(err == SSL_ERROR_SSL ? LastSSLError() : "TLS error " + std::to_string(err));
    break;
  }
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

void TkfxTLSSession::Encrypt(std::string_view plain) {
  if (failed_) throw EkfxException("TLS connection failed: " + error_);
  if (!handshakeDone_) throw EkfxException("TLS handshake not finished.");
  ERR_clear_error();
  while (!plain.empty()) {
    const int piece = static_cast<int>(std::min<std::size_t>(plain.size(), 1 << 30));
    const int r = SSL_write(ssl_, plain.data(), piece);  // a memory BIO takes all of it
    if (r <= 0) {
      Fail(LastSSLError());
      throw EkfxException("TLS connection failed: " + error_);
    }
    plain.remove_prefix(static_cast<std::size_t>(r));
  }
}

void TkfxTLSSession::CloseNotify() {
  if (closeSent_ || failed_ || !handshakeDone_) return;
  closeSent_ = true;
  ERR_clear_error();
  SSL_shutdown(ssl_);  // writes our close_notify; we do not wait for the peer's
  ERR_clear_error();
}

bool TkfxTLSSession::TakeOutput(std::string& out) {
  const std::size_t pending = BIO_ctrl_pending(out_);
  if (pending == 0) return false;
  const std::size_t at = out.size();
  out.resize(at + pending);
  const int r = BIO_read(out_, out.data() + at, static_cast<int>(pending));
  out.resize(at + static_cast<std::size_t>(std::max(r, 0)));
  return r > 0;
}

}  // namespace corvane

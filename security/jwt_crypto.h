#pragma once
#include <string>
#include <string_view>

namespace corvane {

// The "alg" values a token may name. jwtNone is never accepted: it stands for "none" and for anything unknown.
enum class TkfxHTTP_JWT_Algorithm {
  jwtNone,
  jwtHS256,
  jwtHS384,
  jwtHS512,
  jwtRS256,
  jwtRS384,
  jwtRS512,
  jwtES256,
  jwtES384,
  jwtES512
};

// The "alg" text: the enumerator name without "jwt" ("HS256"; jwtNone gives "None").
std::string JWTAlgorithmToText(TkfxHTTP_JWT_Algorithm alg);
// Exact and case-sensitive, as "alg" values are compared; anything else is jwtNone.
TkfxHTTP_JWT_Algorithm JWTAlgorithmFromText(std::string_view text);

bool IsHSAlgorithm(TkfxHTTP_JWT_Algorithm alg);
bool IsRSAlgorithm(TkfxHTTP_JWT_Algorithm alg);
bool IsESAlgorithm(TkfxHTTP_JWT_Algorithm alg);

// Signers and verifiers of one family each. Stateless, so one object may serve any number of threads.
// Sign* take the signing input (base64url header "." base64url payload) and return the raw signature bytes;
// Validate* take the three segments as transmitted and the key, and say whether the signature is good.
// Every OpenSSL failure leaves the thread's OpenSSL error queue empty, so TLS code on the same thread
// never sees a stale error.
class TkfxHTTP_JWT_Base {
 public:
  virtual ~TkfxHTTP_JWT_Base() = default;
};

class TkfxHTTP_JWT_HMAC : public TkfxHTTP_JWT_Base {
 public:
  // HMAC over the bytes of value keyed with the bytes of key; EkfxException("Unable to sign HMAC") on failure.
  std::string SignHMAC256(std::string_view value, std::string_view key) const;
  std::string SignHMAC384(std::string_view value, std::string_view key) const;
  std::string SignHMAC512(std::string_view value, std::string_view key) const;

  // Never true for an empty key or for a PEM text used as a key (a public key must not double as an HMAC
  // secret: the algorithm confusion of RFC 8725 2.1). The MAC is compared in constant time.
  bool ValidateHMAC256(std::string_view header, std::string_view payload, std::string_view signature,
                       std::string_view key) const;
  bool ValidateHMAC384(std::string_view header, std::string_view payload, std::string_view signature,
                       std::string_view key) const;
  bool ValidateHMAC512(std::string_view header, std::string_view payload, std::string_view signature,
                       std::string_view key) const;
};

class TkfxHTTP_JWT_RSA : public TkfxHTTP_JWT_Base {
 public:
  // RSASSA-PKCS1-v1_5 with a PEM private key (PKCS#8 or PKCS#1). Errors: "Unable to load private key" (not a
  // readable unencrypted PEM key), "Unable to extract private key" (not an RSA key), "Unable to init context",
  // "Unable to update context with payload", "Unable to sign RSA".
  std::string SignRSA256(std::string_view value, std::string_view privateKeyPem) const;
  std::string SignRSA384(std::string_view value, std::string_view privateKeyPem) const;
  std::string SignRSA512(std::string_view value, std::string_view privateKeyPem) const;

  // publicKeyPem: "-----BEGIN PUBLIC KEY-----" or "-----BEGIN RSA PUBLIC KEY-----". A text that holds no RSA
  // public key raises EkfxException("Cannot Load Public Key."); a bad signature is just false.
  bool ValidateRSA256(std::string_view header, std::string_view payload, std::string_view signature,
                      std::string_view publicKeyPem) const;
  bool ValidateRSA384(std::string_view header, std::string_view payload, std::string_view signature,
                      std::string_view publicKeyPem) const;
  bool ValidateRSA512(std::string_view header, std::string_view payload, std::string_view signature,
                      std::string_view publicKeyPem) const;
};

class TkfxHTTP_JWT_ES : public TkfxHTTP_JWT_Base {
 public:
  // ECDSA with a PEM EC private key on P-256/P-384/P-521 for ES256/ES384/ES512. The result is r||s, each
  // left-padded to 32/48/66 bytes (RFC 7518 3.4), not the DER form OpenSSL produces. Errors: "Unable to load
  // private key", "Unable to get EC Key" (not EC, or another curve), "Unable to init context", "Unable to update
  // context with payload", "Unable to sign ECDSA".
  std::string SignES256(std::string_view value, std::string_view privateKeyPem) const;
  std::string SignES384(std::string_view value, std::string_view privateKeyPem) const;
  std::string SignES512(std::string_view value, std::string_view privateKeyPem) const;

  // A text that holds no public key raises "Cannot Load Public Key."; a key that is not EC raises "Cannot get
  // EC_KEY.". A key on another curve than the algorithm's, or a signature that is not exactly 64/96/132 bytes,
  // is simply not valid.
  bool ValidateES256(std::string_view header, std::string_view payload, std::string_view signature,
                     std::string_view publicKeyPem) const;
  bool ValidateES384(std::string_view header, std::string_view payload, std::string_view signature,
                     std::string_view publicKeyPem) const;
  bool ValidateES512(std::string_view header, std::string_view payload, std::string_view signature,
                     std::string_view publicKeyPem) const;
};

}  // namespace corvane

/*
 * Signs and verifies the three JWT algorithm families on top of OpenSSL. The public methods only
 * choose a digest or curve and hand over to one signing and one validating function for each
 * family. Signing takes the finished "header.payload" text and returns raw bytes that the caller
 * still has to encode; validating takes the three token segments as sent and rebuilds that text.
 * Objects from OpenSSL live in unique_ptr wrappers, because Fail leaves by exception. For RSA and
 * ECDSA, a public key that is unreadable or of the wrong kind raises, while a signature that does
 * not fit gives false.
 */
#include "security/jwt_crypto.h"

#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "support/exceptions.h"
#include "support/text.h"

namespace corvane {

namespace {

// Deleters for the unique_ptr aliases below, one for each OpenSSL type, so that an early return or
// a throw from Fail releases what was made so far.
struct TBioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct TPKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct TMdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct TDecoderCtxFree {
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
};
struct TEcdsaSigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
struct TBignumFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using TBioPtr = std::unique_ptr<BIO, TBioFree>;
using TPKeyPtr = std::unique_ptr<EVP_PKEY, TPKeyFree>;
using TMdCtxPtr = std::unique_ptr<EVP_MD_CTX, TMdCtxFree>;
using TDecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, TDecoderCtxFree>;
using TEcdsaSigPtr = std::unique_ptr<ECDSA_SIG, TEcdsaSigFree>;
using TBignumPtr = std::unique_ptr<BIGNUM, TBignumFree>;

struct TAlgorithmName {
  TkfxHTTP_JWT_Algorithm alg;
  const char* text;
};
// Searched in both directions by the two text conversions. Names match in exact case, so "hs256"
// finds nothing and comes out as jwtNone.
constexpr TAlgorithmName kAlgorithmNames[] = {
    {TkfxHTTP_JWT_Algorithm::jwtNone, "None"},   {TkfxHTTP_JWT_Algorithm::jwtHS256, "HS256"},
    {TkfxHTTP_JWT_Algorithm::jwtHS384, "HS384"}, {TkfxHTTP_JWT_Algorithm::jwtHS512, "HS512"},
    {TkfxHTTP_JWT_Algorithm::jwtRS256, "RS256"}, {TkfxHTTP_JWT_Algorithm::jwtRS384, "RS384"},
    {TkfxHTTP_JWT_Algorithm::jwtRS512, "RS512"}, {TkfxHTTP_JWT_Algorithm::jwtES256, "ES256"},
    {TkfxHTTP_JWT_Algorithm::jwtES384, "ES384"}, {TkfxHTTP_JWT_Algorithm::jwtES512, "ES512"},
};

// What an ECDSA algorithm pins down: the digest, the one curve it may use, and the width of r and s.
struct TEcParams {
  const char* digest;
  int curveNid;
  std::size_t coordinateSize;
};
constexpr TEcParams kES256{"SHA256", NID_X9_62_prime256v1, 32};
constexpr TEcParams kES384{"SHA384", NID_secp384r1, 48};
// 521 bits need 66 bytes, as 65 hold only 520; an ES512 signature is therefore 132 bytes, not 128.
constexpr TEcParams kES512{"SHA512", NID_secp521r1, 66};

// Keys are configuration, but a key may also come from an event; this only keeps the int cast below honest.
constexpr std::size_t kMaxKeyText = 1024 * 1024;

// OpenSSL keeps its errors in a queue for each thread. Emptying it here stops one failure from
// being taken for the result of a later call. The text thrown is fixed and carries nothing of the
// key.
[[noreturn]] void Fail(const char* text) {
  ERR_clear_error();
  throw EkfxException(text);
}

const unsigned char* Bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

std::string SigningInput(std::string_view header, std::string_view payload) {
  std::string input;
  input.reserve(header.size() + 1 + payload.size());
  input.append(header).append(1, '.').append(payload);
  return input;
}

// Decodes the transmitted signature, refusing any text that is not exactly what base64url of those bytes
// is (padding, stray low bits): one signature has one spelling. ECDSA still admits a second signature (s and
// n - s both verify), so lists of spent or revoked tokens must key on "jti" or the signed part, not the text.
bool DecodeSignature(std::string_view text, std::string& out) {
  // Example: "QQ" is the byte 0x41. "QR" differs only in bits that carry no data, so a lenient
  // decoder would give 0x41 too; encoding again yields "QQ", which is not "QR", and the text is
  // refused. out is written only on success.
  std::optional<std::string> bytes = Base64UrlDecode(text);
  if (!bytes || Base64UrlEncode(*bytes) != text) return false;
  out = std::move(*bytes);
  return true;
}

// The BIO reads the text in place without copying, so the text must outlive it. Callers treat a
// null result as a key that cannot be loaded.
TBioPtr MemoryBio(std::string_view text) {
  if (text.size() > kMaxKeyText) return nullptr;
  return TBioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// A server must never stop to ask for a pass phrase: encrypted keys simply fail to load.
int NoPemPassphrase(char*, int, int, void*) {
  return 0;
}
int NoDecoderPassphrase(char*, size_t, size_t*, const OSSL_PARAM[], void*) {
  return 0;
}

// Any public key PEM OpenSSL knows: SubjectPublicKeyInfo ("PUBLIC KEY") and the PKCS#1 "RSA PUBLIC KEY" form.
TPKeyPtr LoadPublicKey(std::string_view pem) {
  TBioPtr bio = MemoryBio(pem);
  if (!bio) return nullptr;
  // The decoder keeps the address of this pointer and stores the key there, so ownership passes to
  // TPKeyPtr only at the end.
  EVP_PKEY* key = nullptr;
  // No key type is asked for, so RSA, EC and others all load; the callers check the kind
  // themselves.
  TDecoderCtxPtr decoder(
      OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, nullptr, EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
  if (!decoder || OSSL_DECODER_CTX_set_passphrase_cb(decoder.get(), NoDecoderPassphrase, nullptr) != 1 ||
      OSSL_DECODER_from_bio(decoder.get(), bio.get()) != 1) {
    EVP_PKEY_free(key);
    ERR_clear_error();
    return nullptr;
  }
  return TPKeyPtr(key);
}

TPKeyPtr LoadPrivateKey(std::string_view pem) {
  TBioPtr bio = MemoryBio(pem);
  if (!bio) Fail("Unable to load private key");
  TPKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPemPassphrase, nullptr));
  if (!key) Fail("Unable to load private key");
  return key;
}

int CurveNid(EVP_PKEY* key) {
  char name[64];
  std::size_t length = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof name, &length) != 1) {
    ERR_clear_error();
    return NID_undef;  // explicit curve parameters: never one of the named curves the algorithms fix
  }
  // The group may be reported by its short name, "prime256v1", or by its NIST name, "P-256"; the
  // second lookup covers the latter, and both yield the same nid.
  int nid = OBJ_sn2nid(name);
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  return nid;
}

std::string DigestSign(EVP_PKEY* key, const char* digest, std::string_view value, const char* finalError) {
  TMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, digest, nullptr, nullptr, key, nullptr) != 1) {
    Fail("Unable to init context");
  }
  if (EVP_DigestSignUpdate(ctx.get(), value.data(), value.size()) != 1) Fail("Unable to update context with payload");
  std::size_t length = 0;
  if (EVP_DigestSignFinal(ctx.get(), nullptr, &length) != 1) Fail(finalError);
  std::string signature(length, '\0');
  if (EVP_DigestSignFinal(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length) != 1) {
    Fail(finalError);
  }
  // The real length can be smaller: an ECDSA signature in DER varies with the values of r and s.
  // For P-256, 72 bytes may be reserved and 70 written, and the rest would stay as stray zeros.
  signature.resize(length);
  return signature;
}

bool DigestVerify(EVP_PKEY* key, const char* digest, std::string_view input, std::string_view signature) {
  TMdCtxPtr ctx(EVP_MD_CTX_new());
  // Only 1 means verified. OpenSSL returns 0 for a mismatch and may return a negative value for
  // other errors, which a plain truth test would accept.
  bool ok = ctx && EVP_DigestVerifyInit_ex(ctx.get(), nullptr, digest, nullptr, nullptr, key, nullptr) == 1 &&
            EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(input), input.size()) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

// ---- HMAC ----

std::string ComputeHMAC(const char* digest, std::string_view value, std::string_view key) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key.data(), key.size(), Bytes(value), value.size(), mac,
                 sizeof mac, &length)) {
    Fail("Unable to sign HMAC");
  }
  return std::string(reinterpret_cast<const char*>(mac), length);
}

bool ValidateHMAC(const char* digest, std::string_view header, std::string_view payload, std::string_view signature,
                  std::string_view key) {
  // An empty key makes the MAC computable by anyone; a PEM text is a public key that an attacker has too.
  // Anywhere in the text: a byte-order mark or "Bag Attributes" lines may come before the block.
  if (key.empty() || key.find("-----BEGIN") != std::string_view::npos) return false;
  // The MAC is computed again and encoded; for HS256 the 32 bytes make 43 characters, and a
  // signature of any other length cannot match.
  const std::string expected = Base64UrlEncode(ComputeHMAC(digest, SigningInput(header, payload), key));
  // Comparing the encoded texts also refuses any other spelling of the same bytes.
  return ConstantTimeEquals(expected, signature);
}

// ---- RSA ----

std::string SignRSA(const char* digest, std::string_view value, std::string_view privateKeyPem) {
  TPKeyPtr key = LoadPrivateKey(privateKeyPem);
  // LoadPrivateKey takes any kind of key, and signing with an EC key would give a token labelled
  // RS that no RS verifier accepts.
  if (EVP_PKEY_is_a(key.get(), "RSA") != 1) Fail("Unable to extract private key");
  // No padding is set, so an RSA key signs with OpenSSL's default, PKCS#1 v1.5, which is what the
  // RS algorithms call for.
  return DigestSign(key.get(), digest, value, "Unable to sign RSA");
}

bool ValidateRSA(const char* digest, std::string_view header, std::string_view payload, std::string_view signature,
                 std::string_view publicKeyPem) {
  TPKeyPtr key = LoadPublicKey(publicKeyPem);
  // An EC (or any other) key named for an RS token is a configuration fault, reported like an unreadable one.
  if (!key || EVP_PKEY_is_a(key.get(), "RSA") != 1) throw EkfxException("Cannot Load Public Key.");
  std::string bytes;
  if (!DecodeSignature(signature, bytes)) return false;
  return DigestVerify(key.get(), digest, SigningInput(header, payload), bytes);
}

// ---- ECDSA ----

// r||s of RFC 7518 3.4 to the DER SEQUENCE OpenSSL verifies.
std::string RawToDer(std::string_view raw) {
  // ValidateES has checked the size, so the halves are equal: for ES256 bytes 0 to 31 are r and 32
  // to 63 are s, both big-endian.
  const std::size_t half = raw.size() / 2;
  TBignumPtr r(BN_bin2bn(Bytes(raw), static_cast<int>(half), nullptr));
  TBignumPtr s(BN_bin2bn(Bytes(raw) + half, static_cast<int>(half), nullptr));
  TEcdsaSigPtr sig(ECDSA_SIG_new());
  // set0 takes ownership only when it succeeds. Until the releases below, the smart pointers still
  // free r and s on the failure path.
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    ERR_clear_error();
    return {};
  }
  r.release();  // owned by sig now
  s.release();
  // First call measures, second writes. DER length varies: an r with its top bit set gets a
  // leading zero byte to stay positive.
  const int length = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (length <= 0) {
    ERR_clear_error();
    return {};
  }
  std::string der(static_cast<std::size_t>(length), '\0');
  unsigned char* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_ECDSA_SIG(sig.get(), &out);
  return der;
}

std::string DerToRaw(std::string_view der, std::size_t coordinateSize) {
  const unsigned char* in = Bytes(der);
  TEcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(der.size())));
  if (!sig) Fail("Unable to sign ECDSA");
  // Borrowed from sig and freed with it; they must not be freed here.
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string raw(2 * coordinateSize, '\0');
  unsigned char* out = reinterpret_cast<unsigned char*>(raw.data());
  const int width = static_cast<int>(coordinateSize);
  // Pads with zeros on the left, so an r of 31 significant bytes still fills 32 in ES256 and s
  // always starts at coordinateSize. A value too large for the width returns -1 and raises.
  if (BN_bn2binpad(r, out, width) != width || BN_bn2binpad(s, out + coordinateSize, width) != width) {
    Fail("Unable to sign ECDSA");
  }
  return raw;
}

std::string SignES(const TEcParams& params, std::string_view value, std::string_view privateKeyPem) {
  TPKeyPtr key = LoadPrivateKey(privateKeyPem);
  // A key on another curve would make a token no verifier of this algorithm accepts.
  if (EVP_PKEY_is_a(key.get(), "EC") != 1 || CurveNid(key.get()) != params.curveNid) Fail("Unable to get EC Key");
  // OpenSSL returns DER, while JWT carries r and s side by side at fixed width.
  return DerToRaw(DigestSign(key.get(), params.digest, value, "Unable to sign ECDSA"), params.coordinateSize);
}

bool ValidateES(const TEcParams& params, std::string_view header, std::string_view payload, std::string_view signature,
                std::string_view publicKeyPem) {
  TPKeyPtr key = LoadPublicKey(publicKeyPem);
  if (!key) throw EkfxException("Cannot Load Public Key.");
  if (EVP_PKEY_is_a(key.get(), "EC") != 1) throw EkfxException("Cannot get EC_KEY.");
  // The algorithm fixes the curve (RFC 7518 3.4): a P-256 key must not pass for an ES384 token.
  if (CurveNid(key.get()) != params.curveNid) return false;
  std::string raw;
  // Exactly 64, 96 or 132 bytes for ES256, ES384 and ES512. Without the size test RawToDer would
  // split a short or odd text in the wrong place.
  if (!DecodeSignature(signature, raw) || raw.size() != 2 * params.coordinateSize) return false;
  const std::string der = RawToDer(raw);
  return !der.empty() && DigestVerify(key.get(), params.digest, SigningInput(header, payload), der);
}

}  // namespace

std::string JWTAlgorithmToText(TkfxHTTP_JWT_Algorithm alg) {
  for (const TAlgorithmName& name : kAlgorithmNames) {
    if (name.alg == alg) return name.text;
  }
  return "None";
}

TkfxHTTP_JWT_Algorithm JWTAlgorithmFromText(std::string_view text) {
  for (const TAlgorithmName& name : kAlgorithmNames) {
    if (text == name.text) return name.alg;
  }
  // Unknown names share jwtNone with "None", and both CreateJWT and CheckSignature refuse that
  // value.
  return TkfxHTTP_JWT_Algorithm::jwtNone;
}

// CheckSignature asks for HS, then RS, and takes the rest as ES, so an algorithm added to a family
// has to be listed in its test.
bool IsHSAlgorithm(TkfxHTTP_JWT_Algorithm alg) {
  return alg == TkfxHTTP_JWT_Algorithm::jwtHS256 || alg == TkfxHTTP_JWT_Algorithm::jwtHS384 ||
         alg == TkfxHTTP_JWT_Algorithm::jwtHS512;
}
bool IsRSAlgorithm(TkfxHTTP_JWT_Algorithm alg) {
  return alg == TkfxHTTP_JWT_Algorithm::jwtRS256 || alg == TkfxHTTP_JWT_Algorithm::jwtRS384 ||
         alg == TkfxHTTP_JWT_Algorithm::jwtRS512;
}
bool IsESAlgorithm(TkfxHTTP_JWT_Algorithm alg) {
  return alg == TkfxHTTP_JWT_Algorithm::jwtES256 || alg == TkfxHTTP_JWT_Algorithm::jwtES384 ||
         alg == TkfxHTTP_JWT_Algorithm::jwtES512;
}

std::string TkfxHTTP_JWT_HMAC::SignHMAC256(std::string_view value, std::string_view key) const {
  return ComputeHMAC("SHA256", value, key);
}
std::string TkfxHTTP_JWT_HMAC::SignHMAC384(std::string_view value, std::string_view key) const {
  return ComputeHMAC("SHA384", value, key);
}
std::string TkfxHTTP_JWT_HMAC::SignHMAC512(std::string_view value, std::string_view key) const {
  return ComputeHMAC("SHA512", value, key);
}
bool TkfxHTTP_JWT_HMAC::ValidateHMAC256(std::string_view header, std::string_view payload, std::string_view signature,
                                        std::string_view key) const {
  return ValidateHMAC("SHA256", header, payload, signature, key);
}
bool TkfxHTTP_JWT_HMAC::ValidateHMAC384(std::string_view header, std::string_view payload, std::string_view signature,
                                        std::string_view key) const {
  return ValidateHMAC("SHA384", header, payload, signature, key);
}
bool TkfxHTTP_JWT_HMAC::ValidateHMAC512(std::string_view header, std::string_view payload, std::string_view signature,
                                        std::string_view key) const {
  return ValidateHMAC("SHA512", header, payload, signature, key);
}

std::string TkfxHTTP_JWT_RSA::SignRSA256(std::string_view value, std::string_view privateKeyPem) const {
  return SignRSA("SHA256", value, privateKeyPem);
}
std::string TkfxHTTP_JWT_RSA::SignRSA384(std::string_view value, std::string_view privateKeyPem) const {
  return SignRSA("SHA384", value, privateKeyPem);
}
std::string TkfxHTTP_JWT_RSA::SignRSA512(std::string_view value, std::string_view privateKeyPem) const {
  return SignRSA("SHA512", value, privateKeyPem);
}
// The key is a PEM public key, parsed again on each call; nothing is kept between tokens.
bool TkfxHTTP_JWT_RSA::ValidateRSA256(std::string_view header, std::string_view payload, std::string_view signature,
                                      std::string_view publicKeyPem) const {
  return ValidateRSA("SHA256", header, payload, signature, publicKeyPem);
}
bool TkfxHTTP_JWT_RSA::ValidateRSA384(std::string_view header, std::string_view payload, std::string_view signature,
                                      std::string_view publicKeyPem) const {
  return ValidateRSA("SHA384", header, payload, signature, publicKeyPem);
}
bool TkfxHTTP_JWT_RSA::ValidateRSA512(std::string_view header, std::string_view payload, std::string_view signature,
                                      std::string_view publicKeyPem) const {
  return ValidateRSA("SHA512", header, payload, signature, publicKeyPem);
}

// The result has a fixed width: 64 bytes here, 96 for ES384 and 132 for ES512.
std::string TkfxHTTP_JWT_ES::SignES256(std::string_view value, std::string_view privateKeyPem) const {
  return SignES(kES256, value, privateKeyPem);
}
std::string TkfxHTTP_JWT_ES::SignES384(std::string_view value, std::string_view privateKeyPem) const {
  return SignES(kES384, value, privateKeyPem);
}
std::string TkfxHTTP_JWT_ES::SignES512(std::string_view value, std::string_view privateKeyPem) const {
  return SignES(kES512, value, privateKeyPem);
}
// A key on a curve other than P-256 gives false, whereas a key that is not EC at all raises.
bool TkfxHTTP_JWT_ES::ValidateES256(std::string_view header, std::string_view payload, std::string_view signature,
                                    std::string_view publicKeyPem) const {
  return ValidateES(kES256, header, payload, signature, publicKeyPem);
}
bool TkfxHTTP_JWT_ES::ValidateES384(std::string_view header, std::string_view payload, std::string_view signature,
                                    std::string_view publicKeyPem) const {
  return ValidateES(kES384, header, payload, signature, publicKeyPem);
}
bool TkfxHTTP_JWT_ES::ValidateES512(std::string_view header, std::string_view payload, std::string_view signature,
                                    std::string_view publicKeyPem) const {
  return ValidateES(kES512, header, payload, signature, publicKeyPem);
}

}  // namespace corvane

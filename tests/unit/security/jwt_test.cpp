#include "security/jwt.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "support/exceptions.h"
#include "support/text.h"

namespace corvane {
namespace {

using Alg = TkfxHTTP_JWT_Algorithm;

constexpr char kOpenSSL[] = "/usr/bin/openssl";
constexpr std::int64_t kNow = 1'700'000'000;
// iat and exp around kNow, so the claim checks pass and only the signature decides.
constexpr char kClaims[] = R"({"sub":"alice","iat":1699999900,"exp":1700000600})";
constexpr char kSecret[] = "a shared secret that is long enough for HS512 too";

// ---- Small helpers ----

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// PEM text as the options hold it: one line per entry, no line ends.
TkfxLines Lines(const std::string& pem) {
  TkfxLines lines;
  std::istringstream in(pem);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string B64(const std::string& text) {
  return Base64UrlEncode(text);
}

std::string SigningInput(const std::string& headerJson, const std::string& payloadJson) {
  return B64(headerJson) + "." + B64(payloadJson);
}

std::string Token(const std::string& input, const std::string& signature) {
  return input + "." + B64(signature);
}

std::string HeaderFor(const std::string& alg) {
  return R"({"alg":")" + alg + R"(","typ":"JWT"})";
}

std::vector<std::string> Segments(const std::string& token) {
  return SplitString(token, '.');
}

// Flips one bit of the first payload byte; the token stays well formed.
std::string Tampered(const std::string& token) {
  std::vector<std::string> segments = Segments(token);
  std::string payload = Base64UrlDecode(segments[1]).value();
  payload[0] ^= 0x01;
  return segments[0] + "." + B64(payload) + "." + segments[2];
}

using TEcdsaSig = std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)>;

// DER (what the openssl tool writes) to r||s padded to width bytes each.
std::string DerToRaw(const std::string& der, int width) {
  const unsigned char* in = reinterpret_cast<const unsigned char*>(der.data());
  TEcdsaSig sig(d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(der.size())), ECDSA_SIG_free);
  if (!sig) return {};
  std::string raw(2 * width, '\0');
  unsigned char* out = reinterpret_cast<unsigned char*>(raw.data());
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, width) != width ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + width, width) != width) {
    return {};
  }
  return raw;
}

std::string RawToDer(const std::string& raw) {
  const unsigned char* in = reinterpret_cast<const unsigned char*>(raw.data());
  const int half = static_cast<int>(raw.size() / 2);
  TEcdsaSig sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  BIGNUM* r = BN_bin2bn(in, half, nullptr);
  BIGNUM* s = BN_bin2bn(in + half, half, nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return {};
  }
  const int length = i2d_ECDSA_SIG(sig.get(), nullptr);
  std::string der(length > 0 ? length : 0, '\0');
  unsigned char* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_ECDSA_SIG(sig.get(), &out);
  return der;
}

// ---- Public keys from the JWKs of the RFC examples ----

using TPKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string PublicPem(const char* type, const OSSL_PARAM* params) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) != 1) {
    return {};
  }
  TPKey key(raw, EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) return {};
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string RsaJwkPem(const std::string& n, const std::string& e) {
  const std::string nBytes = Base64UrlDecode(n).value(), eBytes = Base64UrlDecode(e).value();
  using TBignum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  TBignum bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(nBytes.data()), static_cast<int>(nBytes.size()), nullptr),
             BN_free);
  TBignum be(BN_bin2bn(reinterpret_cast<const unsigned char*>(eBytes.data()), static_cast<int>(eBytes.size()), nullptr),
             BN_free);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> builder(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bn || !be || !builder || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1) {
    return {};
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(builder.get()),
                                                                 OSSL_PARAM_free);
  return params ? PublicPem("RSA", params.get()) : std::string();
}

std::string EcJwkPem(const char* curve, const std::string& x, const std::string& y) {
  std::string point = "\x04" + Base64UrlDecode(x).value() + Base64UrlDecode(y).value();
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end()};
  return PublicPem("EC", params);
}

// ---- What one validation showed through the events ----

struct TOutcome {
  bool valid = false;
  bool afterCalled = false;
  std::string error;      // as OnJWTAfterValidateToken saw it
  std::string exception;  // OnJWTException's text; empty when it was not called
};

TOutcome Check(TkfxHTTPComponentServer_JWT& jwt, const std::string& token) {
  TOutcome out;
  jwt.OnJWTAfterValidateToken = [&](TkfxHTTPComponentServer_JWT&, TkfxWSConnection*, const std::string&,
                                    const std::string&, const std::string&, const std::string& error, bool&) {
    out.afterCalled = true;
    out.error = error;
  };
  jwt.OnJWTException = [&](TkfxHTTPComponentServer_JWT&, TkfxWSConnection*, const std::exception& e) {
    out.exception = e.what();
  };
  out.valid = jwt.IsJWTTokenValid(nullptr, token);
  jwt.OnJWTAfterValidateToken = nullptr;
  jwt.OnJWTException = nullptr;
  return out;
}

std::string HS256Token(const std::string& payloadJson, const std::string& secret = kSecret) {
  const std::string input = SigningInput(HeaderFor("HS256"), payloadJson);
  return Token(input, TkfxHTTP_JWT_HMAC().SignHMAC256(input, secret));
}

// =====================================================================================================
// Algorithm names

TEST(JwtAlgorithm, TextMapsExactlyAndCaseSensitively) {
  const Alg all[] = {Alg::jwtHS256, Alg::jwtHS384, Alg::jwtHS512, Alg::jwtRS256, Alg::jwtRS384,
                     Alg::jwtRS512, Alg::jwtES256, Alg::jwtES384, Alg::jwtES512};
  for (Alg alg : all) EXPECT_EQ(JWTAlgorithmFromText(JWTAlgorithmToText(alg)), alg) << JWTAlgorithmToText(alg);
  EXPECT_EQ(JWTAlgorithmToText(Alg::jwtES384), "ES384");
  EXPECT_EQ(JWTAlgorithmToText(Alg::jwtNone), "None");
  for (const char* text : {"hs256", "Hs256", "HS256 ", " HS256", "HS2560", "none", "None", "PS256", "EdDSA", ""}) {
    EXPECT_EQ(JWTAlgorithmFromText(text), Alg::jwtNone) << '"' << text << '"';
  }
}

// =====================================================================================================
// Builders

TEST(JwtBuilders, HeaderWritesAlgTypAndKidOnlyWhenSet) {
  TkfxHTTP_JWTHeader header;
  header.alg = Alg::jwtRS512;
  EXPECT_EQ(header.JSONText(), R"({"alg":"RS512","typ":"JWT"})");
  header.kid = R"(key "1")";
  EXPECT_EQ(header.JSONText(), R"({"alg":"RS512","typ":"JWT","kid":"key \"1\""})");
}

TEST(JwtBuilders, PayloadEscapesTextsAndLeavesOutUnsetClaims) {
  TkfxHTTP_JWTPayload payload;
  payload.iss = R"(a"b)";
  payload.sub = "s";
  payload.aud = R"({"admin":true})";  // text that looks like JSON stays text
  payload.exp = 4102444800;           // beyond 32 bits
  payload.iat = 0;
  const std::string text = payload.JSONText();
  EXPECT_EQ(text, R"({"iss":"a\"b","sub":"s","aud":"{\"admin\":true}","exp":4102444800})");
  TkfxJSON read;
  ASSERT_TRUE(read.Read(text));
  EXPECT_EQ(read.Count(), 4u);
  EXPECT_EQ(read.GetNode("admin"), nullptr);

  payload = TkfxHTTP_JWTPayload();
  payload.jti = "j";
  payload.nbf = 5;
  payload.iat = 3;
  payload.exp = 4;
  EXPECT_EQ(payload.JSONText(), R"({"jti":"j","iat":3,"exp":4,"nbf":5})");
}

TEST(JwtBuilders, KeyValueLinesTakeTheirKindFromTheValueAndReplaceMembers) {
  TkfxHTTP_JWTPayload payload;
  payload.iss = "issuer";
  payload.exp = 100;
  payload.AddKeyValue("admin", "true");
  payload.AddKeyValue("off", false);
  payload.AddKeyValue("n", "42");
  payload.AddKeyValue("neg", "-7");
  payload.AddKeyValue("s", "x");
  payload.AddKeyValue("zip", "007");                  // not the plain form of 7: kept as text
  payload.AddKeyValue("big", "9223372036854775808");  // beyond int64
  payload.AddKeyValue("eq", "a=b");                   // only the first '=' separates
  payload.AddKeyValue("iss", "replaced");             // a member: its value is replaced in place
  payload.AddKeyValue("exp", R"(1,"admin":true)");    // text for a number member must still be a string
  payload.AddKeyValue(R"(q"k)", "v");
  const std::string expected =
      R"({"iss":"replaced","exp":"1,\"admin\":true","admin":true,"off":false,"n":42,"neg":-7,"s":"x",)"
      R"("zip":"007","big":"9223372036854775808","eq":"a=b","q\"k":"v"})";
  EXPECT_EQ(payload.JSONText(), expected);
  EXPECT_EQ(payload.JSONText(), expected) << "writing twice must not accumulate";

  payload.ClearKeyValues();
  EXPECT_EQ(payload.JSONText(), R"({"iss":"issuer","exp":100})");
  EXPECT_THROW(payload.AddKeyValue("a=b", "x"), EkfxException);
  EXPECT_THROW(payload.AddKeyValue("", "x"), EkfxException);
}

// =====================================================================================================
// Claims, with the clock held still

TEST(JwtClaims, TimeClaimsAgainstAFixedClock) {
  struct Case {
    const char* name;
    std::string payload;
    std::function<void(TkfxHTTP_JWT_Server_Validations_Options&)> configure;
    bool valid;
    const char* error;
  };
  const std::string now = std::to_string(kNow);
  const std::string next = std::to_string(kNow + 1);
  const std::string prev = std::to_string(kNow - 1);
  const Case cases[] = {
      {"exp is now", R"({"exp":)" + now + "}", nullptr, true, ""},
      {"exp a second ago", R"({"exp":)" + prev + "}", nullptr, false, "Invalid exp value. "},
      {"no time claims", R"({"sub":"alice"})", nullptr, true, ""},
      {"iat and nbf now", R"({"iat":)" + now + R"(,"nbf":)" + now + "}", nullptr, true, ""},
      {"iat and nbf a second ahead", R"({"iat":)" + next + R"(,"nbf":)" + next + R"(,"exp":)" + next + "}", nullptr,
       false, "Invalid iat value. Invalid nbf value. "},
      {"all three fail, in order", R"({"exp":)" + prev + R"(,"nbf":)" + next + R"(,"iat":)" + next + "}", nullptr,
       false, "Invalid iat value. Invalid nbf value. Invalid exp value. "},
      {"Issued off", R"({"iat":)" + next + "}", [](auto& v) { v.Issued = false; }, true, ""},
      {"NotBefore off", R"({"nbf":)" + next + "}", [](auto& v) { v.NotBefore = false; }, true, ""},
      {"Expiration off", R"({"exp":)" + prev + "}", [](auto& v) { v.Expiration = false; }, true, ""},
      {"Expiration off leaves the others on", R"({"exp":)" + prev + R"(,"nbf":)" + next + "}",
       [](auto& v) { v.Expiration = false; }, false, "Invalid nbf value. "},
      {"exponent form", R"({"exp":1.7e9})", nullptr, true, ""},
      {"exponent form, earlier", R"({"exp":1.6999999999e9})", nullptr, false, "Invalid exp value. "},
      {"fraction within the second", R"({"exp":1700000000.5})", nullptr, true, ""},
      {"far future beyond double precision", R"({"exp":9007199254740993})", nullptr, true, ""},
      {"negative exp", R"({"exp":-1})", nullptr, false, "Invalid exp value. "},
      {"exp as a string", R"({"exp":"1800000000"})", nullptr, false, "Invalid exp value. "},
      {"exp with a plus sign", R"({"exp":+1800000000})", nullptr, false, "Invalid exp value. "},
      {"exp null", R"({"exp":null})", nullptr, false, "Invalid exp value. "},
      {"nbf overflowing a double", R"({"nbf":1e999})", nullptr, false, "Invalid nbf value. "},
      {"iat as an object", R"({"iat":{"v":1}})", nullptr, false, "Invalid iat value. "},
      {"payload not JSON", "It is a dangerous business", nullptr, false, "Invalid payload. "},
      {"payload a list", "[1,2]", nullptr, false, "Invalid payload. "},
      // Payloads other readers would take differently: refused rather than checked on our reading alone.
      {"exp named twice", R"({"exp":9999999999,"exp":1})", nullptr, false, "Invalid payload. "},
      {"exp spelled with an escape", R"({"\u0065xp":1})", nullptr, false, "Invalid payload. "},
      {"text after the object", R"({"exp":99999999999}junk)", nullptr, false, "Invalid payload. "},
      {"a duplicate of another claim is fine", R"({"sub":"a","sub":"b"})", nullptr, true, ""},
  };
  for (const Case& c : cases) {
    TkfxHTTPComponentServer_JWT jwt;
    jwt.JWTOptions().Algorithms.HS.Secret = kSecret;
    jwt.Clock = [] { return kNow; };
    if (c.configure) c.configure(jwt.JWTOptions().Validations);
    const TOutcome out = Check(jwt, HS256Token(c.payload));
    EXPECT_EQ(out.valid, c.valid) << c.name;
    EXPECT_EQ(out.error, c.error) << c.name;
    EXPECT_TRUE(out.exception.empty()) << c.name << ": " << out.exception;
  }
}

// =====================================================================================================
// Events

TEST(JwtEvents, BeforeRequestCancelAuthenticatesWithoutAToken) {
  TkfxHTTPComponentServer_JWT jwt;
  jwt.JWTOptions().Algorithms.HS.Secret = kSecret;
  const TkfxLines noToken = {"GET /chat HTTP/1.1", "Host: example.com"};
  EXPECT_FALSE(jwt.IsJWTTokenValid(nullptr, noToken));

  bool tokenRead = false;
  jwt.OnJWTBeforeValidateToken = [&](TkfxHTTPComponentServer_JWT&, TkfxWSConnection*, const std::string&, bool&) {
    tokenRead = true;
  };
  jwt.OnJWTBeforeRequest = [&](TkfxHTTPComponentServer_JWT& sender, TkfxWSConnection*, const TkfxLines& headers,
                               bool& cancel) {
    EXPECT_EQ(&sender, &jwt);
    cancel = headers.size() == 2;
  };
  EXPECT_TRUE(jwt.IsJWTTokenValid(nullptr, noToken));
  EXPECT_FALSE(tokenRead);
}

TEST(JwtEvents, BearerTokenIsTakenFromTheRequestHeaders) {
  TkfxHTTPComponentServer_JWT jwt;
  jwt.JWTOptions().Algorithms.HS.Secret = kSecret;
  jwt.Clock = [] { return kNow; };
  const std::string good = HS256Token(kClaims);
  EXPECT_TRUE(jwt.IsJWTTokenValid(nullptr, TkfxLines{"GET / HTTP/1.1", "Authorization: Bearer " + good}));
  EXPECT_FALSE(jwt.IsJWTTokenValid(nullptr, TkfxLines{"GET / HTTP/1.1", "Authorization: Bearer " + Tampered(good)}));
  EXPECT_FALSE(jwt.IsJWTTokenValid(nullptr, TkfxLines{"GET / HTTP/1.1", "Authorization: Basic dTpw"}));
  TkfxHTTPComponentServerAuthToken_Base& seam = jwt;
  EXPECT_TRUE(seam.IsTokenValid(nullptr, good));
}

TEST(JwtEvents, BeforeValidateTokenCancelRefusesEvenAGoodToken) {
  TkfxHTTPComponentServer_JWT jwt;
  jwt.JWTOptions().Algorithms.HS.Secret = kSecret;
  jwt.Clock = [] { return kNow; };
  const std::string good = HS256Token(kClaims);
  std::string seen;
  jwt.OnJWTBeforeValidateToken = [&](TkfxHTTPComponentServer_JWT&, TkfxWSConnection*, const std::string& token,
                                     bool& cancel) {
    seen = token;
    cancel = true;
  };
  const TOutcome out = Check(jwt, good);
  EXPECT_FALSE(out.valid);
  EXPECT_FALSE(out.afterCalled);
  EXPECT_EQ(seen, good);
}

TEST(JwtEvents, BeforeValidateSignatureMayChooseTheKeyPerToken) {
  TkfxHTTPComponentServer_JWT jwt;
  jwt.JWTOptions().Algorithms.HS.Secret = "not the signing key";
  jwt.Clock = [] { return kNow; };
  const std::string token = HS256Token(kClaims, "key of kid 7");
  ASSERT_FALSE(Check(jwt, token).valid);

  std::string seenHeader, seenPayload;
  std::string supplied = "key of kid 7";
  jwt.OnJWTBeforeValidateSignature = [&](TkfxHTTPComponentServer_JWT&, TkfxWSConnection*, const std::string& header,
                                         const std::string& payload, std::string& secret) {
    seenHeader = header;
    seenPayload = payload;
    EXPECT_EQ(secret, "not the signing key");
    secret = supplied;
  };
  EXPECT_TRUE(Check(jwt, token).valid);
  EXPECT_EQ(seenHeader, HeaderFor("HS256"));
  EXPECT_EQ(seenPayload, kClaims);

  supplied.clear();  // an empty key from the event is no key either
  const TOutcome out = Check(jwt, token);
  EXPECT_FALSE(out.valid);
  EXPECT_EQ(out.error, "Invalid signature");
}

TEST(JwtEvents, AfterValidateTokenSeesAndMayChangeTheOutcome) {
  TkfxHTTPComponentServer_JWT jwt;
  jwt.JWTOptions().Algorithms.HS.Secret = kSecret;
  jwt.Clock = [] { return kNow; };
  const std::string good = HS256Token(kClaims);
  std::string seenError, seenHeader;
  jwt.OnJWTAfterValidateToken = [&](TkfxHTTPComponentServer_JWT&, TkfxWSConnection*, const std::string&,
                                    const std::string& header, const std::string&, const std::string& error,
                                    bool& valid) {
    seenError = error;
    seenHeader = header;
    valid = !valid;
  };
  EXPECT_FALSE(jwt.IsJWTTokenValid(nullptr, good));
  EXPECT_EQ(seenError, "");
  EXPECT_EQ(seenHeader, HeaderFor("HS256"));
  EXPECT_TRUE(jwt.IsJWTTokenValid(nullptr, Tampered(good)));
  EXPECT_EQ(seenError, "Invalid signature");
}

TEST(JwtEvents, RaisedErrorsReachOnJWTExceptionAndNeverEscape) {
  TkfxHTTPComponentServer_JWT jwt;
  jwt.JWTOptions().Algorithms.HS.Secret = kSecret;
  jwt.Clock = [] { return kNow; };
  const std::string twoSegments = SigningInput(HeaderFor("HS256"), kClaims);
  TOutcome out = Check(jwt, twoSegments);
  EXPECT_FALSE(out.valid);
  EXPECT_FALSE(out.afterCalled);
  EXPECT_EQ(out.exception, "JWT is invalid, cannot be splitted.");

  // Handlers that throw: the token is refused, nothing escapes.
  jwt.OnJWTException = [](TkfxHTTPComponentServer_JWT&, TkfxWSConnection*, const std::exception&) {
    throw std::runtime_error("handler failed");
  };
  EXPECT_FALSE(jwt.IsJWTTokenValid(nullptr, twoSegments));
  std::string reported;
  jwt.OnJWTException = [&](TkfxHTTPComponentServer_JWT&, TkfxWSConnection*, const std::exception& e) {
    reported = e.what();
  };
  jwt.OnJWTAfterValidateToken = [](TkfxHTTPComponentServer_JWT&, TkfxWSConnection*, const std::string&,
                                   const std::string&, const std::string&, const std::string&, bool& valid) {
    valid = true;
    throw 42;  // not even a std::exception
  };
  EXPECT_FALSE(jwt.IsJWTTokenValid(nullptr, HS256Token(kClaims)));
  jwt.OnJWTBeforeRequest = [](TkfxHTTPComponentServer_JWT&, TkfxWSConnection*, const TkfxLines&, bool&) {
    throw EkfxException("request handler failed");
  };
  EXPECT_FALSE(jwt.IsJWTTokenValid(nullptr, TkfxLines{"Authorization: Bearer " + HS256Token(kClaims)}));
  EXPECT_EQ(reported, "request handler failed");
}

// =====================================================================================================
// Validate(): signature only

TEST(JwtValidate, ChecksTheSignatureOnlyAndHandsBackTheDecodedTexts) {
  TkfxHTTPComponentServer_JWT jwt;
  jwt.JWTOptions().Algorithms.HS.Secret = kSecret;
  const std::string expired = R"({"exp":1})";
  std::string header = "stale", payload = "stale", error = "stale";
  EXPECT_TRUE(jwt.Validate(HS256Token(expired), header, payload, error));
  EXPECT_EQ(header, HeaderFor("HS256"));
  EXPECT_EQ(payload, expired);
  EXPECT_EQ(error, "");

  EXPECT_FALSE(jwt.Validate(Tampered(HS256Token(expired)), header, payload, error));
  EXPECT_EQ(error, "Invalid signature");
  EXPECT_EQ(header, HeaderFor("HS256"));

  EXPECT_FALSE(jwt.Validate("abc.def", header, payload, error));
  EXPECT_EQ(error, "JWT is invalid, cannot be splitted.");
  EXPECT_EQ(header, "");
  EXPECT_EQ(payload, "");
}

TEST(JwtValidate, TokensBeyondTheLengthLimitAreRefusedUnread) {
  TkfxHTTPComponentServer_JWT jwt;
  jwt.JWTOptions().Algorithms.HS.Secret = kSecret;
  // The longest well-signed token within the limit, and the next longer one.
  const auto make = [](std::size_t pad) { return HS256Token(R"({"pad":")" + std::string(pad, 'x') + R"("})"); };
  std::size_t pad = 11000;
  while (make(pad + 1).size() <= TkfxHTTPComponentServer_JWT::kMaxTokenLength) ++pad;
  const std::string within = make(pad), beyond = make(pad + 1);
  ASSERT_LE(within.size(), TkfxHTTPComponentServer_JWT::kMaxTokenLength);
  ASSERT_GT(beyond.size(), TkfxHTTPComponentServer_JWT::kMaxTokenLength);
  std::string header, payload, error;
  EXPECT_TRUE(jwt.Validate(within, header, payload, error)) << error;
  EXPECT_FALSE(jwt.Validate(beyond, header, payload, error));
  EXPECT_EQ(error, "JWT is too long");
  EXPECT_EQ(payload, "");
}

// =====================================================================================================
// The signed examples of RFC 7515 Appendix A and RFC 7520 section 4, with their keys as published.

constexpr char kRfcJwtPayload[] =
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFt"
    "cGxlLmNvbS9pc19yb290Ijp0cnVlfQ";
constexpr char kRfc7520Payload[] =
    "SXTigJlzIGEgZGFuZ2Vyb3VzIGJ1c2luZXNzLCBGcm9kbywgZ29pbmcgb3V0IH"
    "lvdXIgZG9vci4gWW91IHN0ZXAgb250byB0aGUgcm9hZCwgYW5kIGlmIHlvdSBk"
    "b24ndCBrZWVwIHlvdXIgZmVldCwgdGhlcmXigJlzIG5vIGtub3dpbmcgd2hlcm"
    "UgeW91IG1pZ2h0IGJlIHN3ZXB0IG9mZiB0by4";
constexpr char kRfc7520RsaN[] =
    "n4EPtAOCc9AlkeQHPzHStgAbgs7bTZLwUBZdR8_KuKPEHLd4rHVTeT-O-XV2jRojdNhxJWTDvNd7nqQ0VEiZQHz_AJmSCpMaJMRBSFKrKb2wq"
    "VwGU_NsYOYL-QtiWN2lbzcEe6XC0dApr5ydQLrHqkHHig3RBordaZ6Aj-oBHqFEHYpPe7Tpe-OfVfHd1E6cS6M1FZcD1NNLYD5lFHpPI9bTwJ"
    "lsde3uhGqC0ZCuEHg8lhzwOHrtIQbS0FVbb9k3-tVTU4fg_3L_vniUFAKwuCLqKnS2BYwdq_mzSnbLY7h_qixoR7jig3__kRhuaxwUkRz5iaiQ"
    "kqgc5gHdrNP5zw";

TEST(JwtRfcExamples, PublishedTokensValidateWithTheirKeys) {
  struct Case {
    const char* name;
    std::string token;
    std::function<void(TkfxHTTP_JWT_Server_Options&)> key;
  };
  const auto hs = [](const char* k) {
    return [k](TkfxHTTP_JWT_Server_Options& o) { o.Algorithms.HS.Secret = Base64UrlDecode(k).value(); };
  };
  const auto rs = [](const char* n, const char* e) {
    return [n, e](TkfxHTTP_JWT_Server_Options& o) { o.Algorithms.RS.PublicKey = Lines(RsaJwkPem(n, e)); };
  };
  const auto es = [](const char* curve, const char* x, const char* y) {
    return [=](TkfxHTTP_JWT_Server_Options& o) { o.Algorithms.ES.PublicKey = Lines(EcJwkPem(curve, x, y)); };
  };
  const Case cases[] = {
      {"RFC 7515 A.1 (HS256)",
       std::string("eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9") + "." + kRfcJwtPayload + "." +
           "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk",
       hs("AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow")},
      {"RFC 7515 A.2 (RS256)",
       std::string("eyJhbGciOiJSUzI1NiJ9") + "." + kRfcJwtPayload + "." +
           "cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7"
           "AAuHIm4Bh-0Qc_lF5YKt_O8W2Fp5jujGbds9uJdbF9CUAr7t1dnZcAcQjbKBYNX4"
           "BAynRFdiuB--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb1L07Qe7K"
           "0GarZRmB_eSN9383LcOLn6_dO--xi12jzDwusC-eOkHWEsqtFZESc6BfI7noOPqv"
           "hJ1phCnvWh6IeYI2w9QOYEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrB"
           "p0igcN_IoypGlUPQGe77Rw",
       rs("ofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd_wWJcyQoTbji9k0l8W26mPddx"
          "HmfHQp-Vaw-4qPCJrcS2mJPMEzP1Pt0Bm4d4QlL-yRT-SFd2lZS-pCgNMs"
          "D1W_YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb_7OMg0LOL-bSf63kpaSH"
          "SXndS5z5rexMdbBYUsLA9e-KXBdQOS-UTo7WTBEMa2R2CapHg665xsmtdV"
          "MTBQY4uDZlxvb3qCo5ZwKh9kG4LT6_I5IhlJH7aGhyxXFvUK-DWNmoudF8"
          "NAco9_h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h4FRWyuXpoQ",
          "AQAB")},
      {"RFC 7515 A.3 (ES256)",
       std::string("eyJhbGciOiJFUzI1NiJ9") + "." + kRfcJwtPayload + "." +
           "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q",
       es("P-256", "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU", "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0")},
      {"RFC 7515 A.4 (ES512, payload not JSON)",
       "eyJhbGciOiJFUzUxMiJ9.UGF5bG9hZA."
       "AdwMgeerwtHoh-l192l60hp9wAHZFVJbLfD_UxMi70cwnZOYaRI1bKPWROc-mZZqwqT2SI-KGDKB34XO0aw_7XdtAG8GaSwFKdCAPZgoXD2YBJZ"
       "CPEX3xKpRwcdOO8KpEHwJjyqOgzDO7iKvU8vcnwNrmxYbSW9ERBXukOXolLzeO_Jn",
       es("P-521", "AekpBQ8ST8a8VcfVOTNl353vSrDCLLJXmPk06wTjxrrjcBpXp5EOnYG_NjFZ6OvLFV1jSfS9tsz4qUxcWceqwQGk",
          "ADSmRA43Z1DSNx_RvcLI87cdL07l6jQyyBXMoxVg_l2Th-x3S1WDhjDly79ajL4Kkd0AZMaZmh9ubmf63e3kyMj2")},
      {"RFC 7520 4.1 (RS256)",
       std::string("eyJhbGciOiJSUzI1NiIsImtpZCI6ImJpbGJvLmJhZ2dpbnNAaG9iYml0b24uZX"
                   "hhbXBsZSJ9") +
           "." + kRfc7520Payload + "." +
           "MRjdkly7_-oTPTS3AXP41iQIGKa80A0ZmTuV5MEaHoxnW2e5CZ5NlKtainoFmK"
           "ZopdHM1O2U4mwzJdQx996ivp83xuglII7PNDi84wnB-BDkoBwA78185hX-Es4J"
           "IwmDLJK3lfWRa-XtL0RnltuYv746iYTh_qHRD68BNt1uSNCrUCTJDt5aAE6x8w"
           "W1Kt9eRo4QPocSadnHXFxnt8Is9UzpERV0ePPQdLuW3IS_de3xyIrDaLGdjluP"
           "xUAhb6L2aXic1U12podGU0KLUQSE_oI-ZnmKJ3F4uOZDnd6QZWJushZ41Axf_f"
           "cIe8u9ipH84ogoree7vjbU5y18kDquDg",
       rs(kRfc7520RsaN, "AQAB")},
      {"RFC 7520 4.3 (ES512)",
       std::string("eyJhbGciOiJFUzUxMiIsImtpZCI6ImJpbGJvLmJhZ2dpbnNAaG9iYml0b24uZX"
                   "hhbXBsZSJ9") +
           "." + kRfc7520Payload + "." +
           "AE_R_YZCChjn4791jSQCrdPZCNYqHXCTZH0-JZGYNlaAjP2kqaluUIIUnC9qvb"
           "u9Plon7KRTzoNEuT4Va2cmL1eJAQy3mtPBu_u_sDDyYjnAMDxXPn7XrT0lw-kv"
           "AD890jl8e2puQens_IEKBpHABlsbEPX6sFY8OcGDqoRuBomu9xQ2",
       es("P-521", "AHKZLLOsCOzz5cY97ewNUajB957y-C-U88c3v13nmGZx6sYl_oJXu9A5RkTKqjqvjyekWF-7ytDyRXYgCF5cj0Kt",
          "AdymlHvOiLxXkEhayXQnNCvDX4h9htZaCJN34kfmC6pV5OhQHiraVySsUdaQkAgDPrwQrJmbnX9cwlGfP-HqHZR1")},
      {"RFC 7520 4.4 (HS256)",
       std::string("eyJhbGciOiJIUzI1NiIsImtpZCI6IjAxOGMwYWU1LTRkOWItNDcxYi1iZmQ2LW"
                   "VlZjMxNGJjNzAzNyJ9") +
           "." + kRfc7520Payload + "." + "s0h6KThzkfBBBkLspW1h84VsJZFTsPPqMDA7g1Md7p0",
       hs("hJtXIZ2uSN5kbQfbtTNWbpdmhkV8FJG-Onbc6mxCcYg")},
  };
  for (const Case& c : cases) {
    TkfxHTTPComponentServer_JWT jwt;
    c.key(jwt.JWTOptions());
    std::string header, payload, error;
    EXPECT_TRUE(jwt.Validate(c.token, header, payload, error)) << c.name << ": " << error;
    EXPECT_EQ(B64(header), Segments(c.token)[0]) << c.name;
    EXPECT_FALSE(jwt.Validate(Tampered(c.token), header, payload, error)) << c.name;
    EXPECT_EQ(error, "Invalid signature") << c.name;
  }

  // The A.1 header and payload hold CR LF and blanks; they come back byte for byte.
  TkfxHTTPComponentServer_JWT jwt;
  hs("AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow")(jwt.JWTOptions());
  std::string header, payload, error;
  ASSERT_TRUE(jwt.Validate(cases[0].token, header, payload, error));
  EXPECT_EQ(header, "{\"typ\":\"JWT\",\r\n \"alg\":\"HS256\"}");
  EXPECT_EQ(payload, "{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n \"http://example.com/is_root\":true}");
}

// =====================================================================================================
// Against the openssl command line tool: keys, signatures and verification made independently of this code.

class JwtOpenSSL : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access(kOpenSSL, X_OK) != 0) return;
    char path[] = "/tmp/corvane_jwt_XXXXXX";
    if (!::mkdtemp(path)) return;
    dir_ = path;
    ready_ = Run("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + Path("rsa.pem")) &&
             Run("pkey -in " + Path("rsa.pem") + " -pubout -out " + Path("rsa_pub.pem")) &&
             Run("rsa -in " + Path("rsa.pem") + " -RSAPublicKey_out -out " + Path("rsa_pub_pkcs1.pem")) &&
             Run("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + Path("rsa2.pem")) &&
             Run("pkey -in " + Path("rsa2.pem") + " -pubout -out " + Path("rsa2_pub.pem"));
    const std::pair<const char*, const char*> ecKeys[] = {
        {"ec256", "P-256"}, {"ec384", "P-384"}, {"ec521", "P-521"}, {"ec256b", "P-256"}};
    for (const auto& [name, curve] : ecKeys) {
      const std::string file = name;
      ready_ = ready_ &&
               Run("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + std::string(curve) + " -out " +
                   Path(file + ".pem")) &&
               Run("pkey -in " + Path(file + ".pem") + " -pubout -out " + Path(file + "_pub.pem"));
    }
  }

  static void TearDownTestSuite() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "needs the openssl command line tool at " << kOpenSSL;
  }

  static bool Run(const std::string& args) {
    const std::string command = std::string(kOpenSSL) + " " + args + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }
  static std::string Path(const std::string& name) { return dir_ + "/" + name; }
  static std::string Pem(const std::string& name) { return ReadFile(Path(name)); }

  // HMAC by the tool; the key goes in hex so that any bytes pass the shell unchanged.
  static std::string CliHmac(const std::string& digest, const std::string& key, const std::string& input) {
    WriteFile(Path("input"), input);
    if (!Run("dgst -" + digest + " -mac HMAC -macopt hexkey:" + Hex(key) + " -binary -out " + Path("sig") + " " +
             Path("input"))) {
      return {};
    }
    return ReadFile(Path("sig"));
  }
  // PKCS#1 v1.5 for an RSA key; DER ECDSA for an EC key.
  static std::string CliSign(const std::string& digest, const std::string& keyFile, const std::string& input) {
    WriteFile(Path("input"), input);
    if (!Run("dgst -" + digest + " -sign " + Path(keyFile) + " -out " + Path("sig") + " " + Path("input"))) return {};
    return ReadFile(Path("sig"));
  }
  static bool CliVerify(const std::string& digest, const std::string& pubFile, const std::string& input,
                        const std::string& signature) {
    WriteFile(Path("input"), input);
    WriteFile(Path("sig"), signature);
    return Run("dgst -" + digest + " -verify " + Path(pubFile) + " -signature " + Path("sig") + " " + Path("input"));
  }

  static TkfxHTTP_JWT_Server_Options Options(const std::string& esPub = "ec256_pub.pem") {
    TkfxHTTP_JWT_Server_Options options;
    options.Algorithms.HS.Secret = kSecret;
    options.Algorithms.RS.PublicKey = Lines(Pem("rsa_pub.pem"));
    options.Algorithms.ES.PublicKey = Lines(Pem(esPub));
    return options;
  }

  static std::string HS(const std::string& alg, const std::string& digest, const std::string& key = kSecret,
                        const std::string& header = "") {
    const std::string input = SigningInput(header.empty() ? HeaderFor(alg) : header, kClaims);
    return Token(input, CliHmac(digest, key, input));
  }
  static std::string RS(const std::string& alg, const std::string& digest, const std::string& keyFile = "rsa.pem") {
    const std::string input = SigningInput(HeaderFor(alg), kClaims);
    return Token(input, CliSign(digest, keyFile, input));
  }
  static std::string ES(const std::string& alg, const std::string& digest, const std::string& keyFile, int width) {
    const std::string input = SigningInput(HeaderFor(alg), kClaims);
    return Token(input, DerToRaw(CliSign(digest, keyFile, input), width));
  }

  inline static std::string dir_;
  inline static bool ready_ = false;
};

TEST_F(JwtOpenSSL, TokensSignedByTheToolValidateAndDamagedOnesDoNot) {
  struct Case {
    std::string name;
    std::string token;
    TkfxHTTP_JWT_Server_Options options;
    bool valid;
    std::string error;      // as OnJWTAfterValidateToken saw it
    std::string exception;  // empty: OnJWTException must not be called
  };
  const auto with = [](TkfxHTTP_JWT_Server_Options o, const std::function<void(TkfxHTTP_JWT_Server_Options&)>& f) {
    f(o);
    return o;
  };
  const std::string es256 = ES("ES256", "sha256", "ec256.pem", 32);
  const std::string es256Input = es256.substr(0, es256.rfind('.'));
  const std::string es256Raw = Base64UrlDecode(Segments(es256)[2]).value();
  const std::string rs256 = RS("RS256", "sha256");
  const std::string invalid = "Invalid signature";
  const std::string cannotSplit = "JWT is invalid, cannot be splitted.";
  const std::string noAlg = "JWT cannot be validated";

  const std::vector<Case> cases = {
      {"HS256", HS("HS256", "sha256"), Options(), true, "", ""},
      {"HS384", HS("HS384", "sha384"), Options(), true, "", ""},
      {"HS512", HS("HS512", "sha512"), Options(), true, "", ""},
      {"RS256", rs256, Options(), true, "", ""},
      {"RS384", RS("RS384", "sha384"), Options(), true, "", ""},
      {"RS512", RS("RS512", "sha512"), Options(), true, "", ""},
      {"RS256, PKCS#1 public key", rs256,
       with(Options(), [&](auto& o) { o.Algorithms.RS.PublicKey = Lines(Pem("rsa_pub_pkcs1.pem")); }), true, "", ""},
      {"ES256", es256, Options(), true, "", ""},
      {"ES384", ES("ES384", "sha384", "ec384.pem", 48), Options("ec384_pub.pem"), true, "", ""},
      {"ES512", ES("ES512", "sha512", "ec521.pem", 66), Options("ec521_pub.pem"), true, "", ""},

      {"HS256 payload changed", Tampered(HS("HS256", "sha256")), Options(), false, invalid, ""},
      {"RS512 payload changed", Tampered(RS("RS512", "sha512")), Options(), false, invalid, ""},
      {"ES256 payload changed", Tampered(es256), Options(), false, invalid, ""},
      {"HS256 other secret", HS("HS256", "sha256", "another secret"), Options(), false, invalid, ""},
      {"RS256 other key", RS("RS256", "sha256", "rsa2.pem"), Options(), false, invalid, ""},
      {"ES256 other key", ES("ES256", "sha256", "ec256b.pem", 32), Options(), false, invalid, ""},
      {"RS256 signature spelled with padding", rs256 + "==", Options(), false, invalid, ""},
      {"ES256 signature 63 bytes", Token(es256Input, es256Raw.substr(0, 63)), Options(), false, invalid, ""},
      {"ES256 signature 65 bytes", Token(es256Input, es256Raw + '\0'), Options(), false, invalid, ""},
      {"ES256 signature in DER", Token(es256Input, RawToDer(es256Raw)), Options(), false, invalid, ""},
      {"ES256 signature empty", es256Input + ".", Options(), false, invalid, ""},

      {"HS disabled", HS("HS256", "sha256"), with(Options(), [](auto& o) { o.Algorithms.HS.Enabled = false; }), false,
       "HS Algorithm not supported", ""},
      {"RS disabled", rs256, with(Options(), [](auto& o) { o.Algorithms.RS.Enabled = false; }), false,
       "RS Algorithm not supported", ""},
      {"ES disabled", es256, with(Options(), [](auto& o) { o.Algorithms.ES.Enabled = false; }), false,
       "ES Algorithm not supported", ""},
      {"crit header", HS("HS256", "sha256", kSecret, R"({"alg":"HS256","crit":["exp"]})"), Options(), false,
       "JWT crit header not supported", ""},

      {"alg in lower case", HS("HS256", "sha256", kSecret, R"({"alg":"hs256"})"), Options(), false, "", noAlg},
      {"alg none, no signature", SigningInput(R"({"alg":"none"})", kClaims) + ".", Options(), false, "", noAlg},
      {"no alg", HS("HS256", "sha256", kSecret, R"({"typ":"JWT"})"), Options(), false, "", noAlg},
      {"alg not a string", HS("HS256", "sha256", kSecret, R"({"alg":["HS256"]})"), Options(), false, "", noAlg},
      {"two segments", SigningInput(HeaderFor("HS256"), kClaims), Options(), false, "", cannotSplit},
      {"four segments", HS("HS256", "sha256") + ".x", Options(), false, "", cannotSplit},
      {"header not base64url", "e30*." + Segments(rs256)[1] + "." + Segments(rs256)[2], Options(), false, "",
       "JWT header cannot be decoded."},
      {"header not JSON", Token(B64("RS256") + "." + Segments(rs256)[1], "x"), Options(), false, "",
       "JWT header cannot be decoded."},
      {"payload not base64url", Segments(rs256)[0] + ".e30*." + Segments(rs256)[2], Options(), false, "",
       "JWT payload cannot be decoded."},
      {"RS with an EC key", rs256,
       with(Options(), [&](auto& o) { o.Algorithms.RS.PublicKey = Lines(Pem("ec256_pub.pem")); }), false, "",
       "Cannot Load Public Key."},
      {"RS without a key", rs256, with(Options(), [](auto& o) { o.Algorithms.RS.PublicKey.clear(); }), false, "",
       "Cannot Load Public Key."},
      {"ES with an RSA key", es256, Options("rsa_pub.pem"), false, "", "Cannot get EC_KEY."},
      {"ES with garbage", es256,
       with(Options(),
            [](auto& o) {
              o.Algorithms.ES.PublicKey = {"-----BEGIN PUBLIC KEY-----", "AAAA", "-----END PUBLIC KEY-----"};
            }),
       false, "", "Cannot Load Public Key."},
  };

  const std::string keyLine = Lines(Pem("rsa_pub.pem"))[2];
  for (const Case& c : cases) {
    TkfxHTTPComponentServer_JWT jwt;
    jwt.SetJWTOptions(c.options);
    jwt.Clock = [] { return kNow; };
    const TOutcome out = Check(jwt, c.token);
    EXPECT_EQ(out.valid, c.valid) << c.name;
    EXPECT_EQ(out.exception, c.exception) << c.name;
    EXPECT_EQ(out.afterCalled, c.exception.empty()) << c.name;
    if (out.afterCalled) {
      EXPECT_EQ(out.error, c.error) << c.name;
    }
    for (const std::string& text : {out.error, out.exception}) {
      EXPECT_EQ(text.find(kSecret), std::string::npos) << c.name;
      EXPECT_EQ(text.find(keyLine), std::string::npos) << c.name;
    }
  }
}

TEST_F(JwtOpenSSL, PublicKeyTextAsHmacSecretIsRefused) {
  // The confusion attack: the attacker signs HS256 with the server's public key text as the secret.
  const std::string pem = Pem("rsa_pub.pem");
  const std::string token = HS("HS256", "sha256", pem);
  const std::vector<std::string> segments = Segments(token);
  ASSERT_EQ(B64(TkfxHTTP_JWT_HMAC().SignHMAC256(segments[0] + "." + segments[1], pem)), segments[2])
      << "the token must be a genuine MAC under that key";

  TkfxHTTPComponentServer_JWT jwt;
  jwt.Clock = [] { return kNow; };
  // Also with a byte-order mark or bag attributes in front of the block.
  for (const std::string& secret : {pem, "\r\n" + pem, "\xEF\xBB\xBF" + pem, "Bag Attributes\r\n" + pem}) {
    jwt.JWTOptions().Algorithms.HS.Secret = secret;
    const TOutcome out = Check(jwt, HS("HS256", "sha256", secret));
    EXPECT_FALSE(out.valid);
    EXPECT_EQ(out.error, "Invalid signature");
  }
  jwt.JWTOptions().Algorithms.HS.Secret = kSecret;
  jwt.OnJWTBeforeValidateSignature = [&](TkfxHTTPComponentServer_JWT&, TkfxWSConnection*, const std::string&,
                                         const std::string&, std::string& secret) { secret = pem; };
  EXPECT_FALSE(Check(jwt, token).valid);
}

TEST_F(JwtOpenSSL, EmptyHmacSecretNeverValidates) {
  // HMAC pads keys with zeros to the block size, so 64 zero bytes MAC exactly like the empty key under SHA-256.
  const std::string zeros(64, '\0');
  const std::string token = HS("HS256", "sha256", zeros);
  const std::vector<std::string> segments = Segments(token);
  ASSERT_EQ(B64(TkfxHTTP_JWT_HMAC().SignHMAC256(segments[0] + "." + segments[1], "")), segments[2]);

  TkfxHTTPComponentServer_JWT jwt;
  jwt.Clock = [] { return kNow; };
  jwt.JWTOptions().Algorithms.HS.Secret = zeros;
  EXPECT_TRUE(Check(jwt, token).valid) << "control: the token is good under its key";
  jwt.JWTOptions().Algorithms.HS.Secret = "";
  const TOutcome out = Check(jwt, token);
  EXPECT_FALSE(out.valid);
  EXPECT_EQ(out.error, "Invalid signature");
  EXPECT_TRUE(out.exception.empty());
}

TEST_F(JwtOpenSSL, AnySingleCharacterChangeInvalidatesAToken) {
  // Every position, including the last character of each segment (whose low bits base64url could otherwise
  // spell differently) and the dots.
  const std::string tokens[] = {HS("HS256", "sha256"), RS("RS256", "sha256"), ES("ES256", "sha256", "ec256.pem", 32)};
  for (const std::string& token : tokens) {
    TkfxHTTPComponentServer_JWT jwt;
    jwt.SetJWTOptions(Options());
    jwt.Clock = [] { return kNow; };
    ASSERT_TRUE(jwt.IsJWTTokenValid(nullptr, token));
    for (std::size_t i = 0; i < token.size(); ++i) {
      for (char replacement : {'A', 'B', '.'}) {
        if (token[i] == replacement) continue;
        std::string changed = token;
        changed[i] = replacement;
        EXPECT_FALSE(jwt.IsJWTTokenValid(nullptr, changed)) << "position " << i << " of " << token;
      }
    }
  }
}

TEST_F(JwtOpenSSL, EcKeyMustBeOnTheCurveOfTheAlgorithm) {
  // ES384 signed with the P-256 key: SHA-384 over P-256, r and s padded to the 48 bytes ES384 expects.
  const std::string input = SigningInput(HeaderFor("ES384"), kClaims);
  const std::string raw = DerToRaw(CliSign("sha384", "ec256.pem", input), 48);
  ASSERT_EQ(raw.size(), 96u);
  ASSERT_TRUE(CliVerify("sha384", "ec256_pub.pem", input, RawToDer(raw)))
      << "control: the signature itself is sound for that key";

  TkfxHTTPComponentServer_JWT jwt;
  jwt.SetJWTOptions(Options("ec256_pub.pem"));
  jwt.Clock = [] { return kNow; };
  TOutcome out = Check(jwt, Token(input, raw));
  EXPECT_FALSE(out.valid);
  EXPECT_EQ(out.error, "Invalid signature");
  EXPECT_TRUE(out.exception.empty());

  // And the other way: an ES256 token checked with a P-384 key.
  jwt.SetJWTOptions(Options("ec384_pub.pem"));
  out = Check(jwt, ES("ES256", "sha256", "ec256.pem", 32));
  EXPECT_FALSE(out.valid);
  EXPECT_TRUE(out.exception.empty());
}

TEST_F(JwtOpenSSL, CreatedTokensValidateForEveryAlgorithm) {
  struct Case {
    Alg alg;
    std::string key;
    std::string esPub;
    std::size_t signatureSize;
  };
  const std::string rsa = Pem("rsa.pem");
  const Case cases[] = {
      {Alg::jwtHS256, kSecret, "ec256_pub.pem", 32},
      {Alg::jwtHS384, kSecret, "ec256_pub.pem", 48},
      {Alg::jwtHS512, kSecret, "ec256_pub.pem", 64},
      {Alg::jwtRS256, rsa, "ec256_pub.pem", 256},
      {Alg::jwtRS384, rsa, "ec256_pub.pem", 256},
      {Alg::jwtRS512, rsa, "ec256_pub.pem", 256},
      {Alg::jwtES256, Pem("ec256.pem"), "ec256_pub.pem", 64},
      {Alg::jwtES384, Pem("ec384.pem"), "ec384_pub.pem", 96},
      {Alg::jwtES512, Pem("ec521.pem"), "ec521_pub.pem", 132},
  };
  for (const Case& c : cases) {
    const std::string name = JWTAlgorithmToText(c.alg);
    TkfxHTTP_JWTHeader header;
    header.alg = c.alg;
    TkfxHTTP_JWTPayload payload;
    payload.sub = "alice";
    payload.Expiry = 60;
    const std::string token = CreateJWT(header, payload, c.key);
    EXPECT_EQ(payload.exp - payload.iat, 60) << name;

    const std::vector<std::string> segments = Segments(token);
    ASSERT_EQ(segments.size(), 3u) << name;
    EXPECT_EQ(Base64UrlDecode(segments[0]).value(), R"({"alg":")" + name + R"(","typ":"JWT"})");
    EXPECT_EQ(Base64UrlDecode(segments[2]).value().size(), c.signatureSize) << name;

    TkfxHTTPComponentServer_JWT jwt;  // the real clock: iat is now, exp a minute ahead
    jwt.SetJWTOptions(Options(c.esPub));
    const TOutcome out = Check(jwt, token);
    EXPECT_TRUE(out.valid) << name << ": " << out.error << out.exception;
    EXPECT_FALSE(Check(jwt, Tampered(token)).valid) << name;
  }
}

TEST_F(JwtOpenSSL, CreatedSignaturesVerifyWithTheTool) {
  TkfxHTTP_JWTPayload payload;
  payload.sub = "alice";
  TkfxHTTP_JWTHeader header;

  header.alg = Alg::jwtES256;
  std::vector<std::string> segments = Segments(CreateJWT(header, payload, Pem("ec256.pem")));
  std::string input = segments[0] + "." + segments[1];
  const std::string der = RawToDer(Base64UrlDecode(segments[2]).value());
  EXPECT_TRUE(CliVerify("sha256", "ec256_pub.pem", input, der));
  EXPECT_FALSE(CliVerify("sha256", "ec256_pub.pem", input + " ", der)) << "control: the tool does refuse";

  header.alg = Alg::jwtRS384;
  segments = Segments(CreateJWT(header, payload, Pem("rsa.pem")));
  input = segments[0] + "." + segments[1];
  EXPECT_TRUE(CliVerify("sha384", "rsa_pub.pem", input, Base64UrlDecode(segments[2]).value()));

  header.alg = Alg::jwtHS512;
  segments = Segments(CreateJWT(header, payload, kSecret));
  input = segments[0] + "." + segments[1];
  EXPECT_EQ(B64(CliHmac("sha512", kSecret, input)), segments[2]);
}

TEST_F(JwtOpenSSL, EcdsaSignaturesKeepFullWidthCoordinates) {
  // A P-521 r or s needs one byte less about half the time; it must still fill its 66 bytes.
  const std::string key = Pem("ec521.pem");
  const std::string input = SigningInput(HeaderFor("ES512"), kClaims);
  bool shortCoordinateSeen = false;
  for (int i = 0; i < 24; ++i) {
    const std::string raw = TkfxHTTP_JWT_ES().SignES512(input, key);
    ASSERT_EQ(raw.size(), 132u);
    shortCoordinateSeen = shortCoordinateSeen || raw[0] == '\0' || raw[66] == '\0';
    EXPECT_TRUE(CliVerify("sha512", "ec521_pub.pem", input, RawToDer(raw)));
  }
  EXPECT_TRUE(shortCoordinateSeen) << "24 signatures without one short coordinate: odds about 1 in 3e14";
}

TEST_F(JwtOpenSSL, SigningErrorsAreFixedTextsWithoutTheKey) {
  struct Case {
    Alg alg;
    std::string key;
    const char* error;
  };
  const std::string rsa = Pem("rsa.pem"), ec256 = Pem("ec256.pem");
  const std::string garbage = "-----BEGIN PRIVATE KEY-----\nc2VjcmV0IGtleSBtYXRlcmlhbA==\n-----END PRIVATE KEY-----\n";
  const Case cases[] = {
      {Alg::jwtNone, kSecret, "Unsupported signing algorithm!"},
      {Alg::jwtRS256, garbage, "Unable to load private key"},
      {Alg::jwtRS256, Pem("rsa_pub.pem"), "Unable to load private key"},
      {Alg::jwtRS256, ec256, "Unable to extract private key"},
      {Alg::jwtES256, rsa, "Unable to get EC Key"},
      {Alg::jwtES384, ec256, "Unable to get EC Key"},
      {Alg::jwtES512, garbage, "Unable to load private key"},
  };
  for (const Case& c : cases) {
    TkfxHTTP_JWTHeader header;
    header.alg = c.alg;
    TkfxHTTP_JWTPayload payload;
    try {
      CreateJWT(header, payload, c.key);
      ADD_FAILURE() << JWTAlgorithmToText(c.alg) << " signed with " << c.error;
    } catch (const EkfxException& e) {
      EXPECT_STREQ(e.what(), c.error) << JWTAlgorithmToText(c.alg);
    }
  }
}

}  // namespace
}  // namespace corvane

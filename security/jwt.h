#pragma once
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "security/jwt_crypto.h"
#include "codec/detectors.h"

namespace corvane {

class TkfxWSConnection;

// ---- Token builders (for clients that make tokens, and for tests) ----

// A JSON document plus extra members given as "key=value" lines, written after the class's own members.
class TkfxHTTP_JWTBase_JSON {
 public:
  TkfxHTTP_JWTBase_JSON();
  virtual ~TkfxHTTP_JWTBase_JSON() = default;

  void ClearKeyValues() { keyValues_.clear(); }
  // The value is written as a boolean when it is "true"/"false", as a number when it is a 64-bit integer in
  // its plain form ("42", "-7"; not "007" or "+7", which stay text), else as a string. A key equal to a member
  // replaces that member's value. EkfxException("Invalid claim name") for an empty key or one holding '='.
  void AddKeyValue(std::string_view key, std::string value);
  void AddKeyValue(std::string_view key, const char* value);  // keeps literals off the bool overload
  void AddKeyValue(std::string_view key, bool value);
  const TkfxLines& KeyValues() const { return keyValues_; }

  // WriteClaims, then the key-value lines, as compact text.
  virtual std::string JSONText();
  // Clears the document and adds the class's own members.
  virtual void WriteClaims();

 protected:
  TkfxJSON& JSON() { return *json_; }
  // Always a quoted, escaped string, even for a text starting with '{' or '[' (which the document would
  // otherwise embed as raw JSON: a claim value must never be able to add members).
  void AddText(std::string_view name, std::string_view value);
  void WriteKeyValues();

 private:
  IkfxJSON json_;
  TkfxLines keyValues_;
};

class TkfxHTTP_JWTHeader : public TkfxHTTP_JWTBase_JSON {
 public:
  TkfxHTTP_JWT_Algorithm alg = TkfxHTTP_JWT_Algorithm::jwtNone;
  std::string kid;
  std::string typ = "JWT";

  // "alg", "typ", then "kid" when set.
  void WriteClaims() override;
};

class TkfxHTTP_JWTPayload : public TkfxHTTP_JWTBase_JSON {
 public:
  std::string aud, iss, sub, jti;
  std::int64_t exp = 0, iat = 0, nbf = 0;  // Unix seconds; 0 leaves the claim out
  std::int32_t Expiry = 0;                 // seconds; when > 0, CreateJWT sets iat to now and exp to now + Expiry

  // "iss", "sub", "aud", "jti" when set, then "iat", "exp", "nbf" when > 0.
  void WriteClaims() override;
};

// base64url(header) "." base64url(payload) "." base64url(signature), signed with the header's alg: key is the
// HMAC secret for HS, a PEM private key for RS and ES. Raises EkfxException("Unsupported signing algorithm!")
// for jwtNone and the signer's errors otherwise (see jwt_crypto.h); no error text holds the key.
std::string CreateJWT(TkfxHTTP_JWTHeader& header, TkfxHTTP_JWTPayload& payload, std::string_view key);

// ---- Server side ----

struct TkfxHTTP_JWT_Server_HS_Options {
  bool Enabled = true;
  std::string Secret;
};
struct TkfxHTTP_JWT_Server_RS_Options {
  bool Enabled = true;
  TkfxLines PublicKey;  // PEM lines
};
struct TkfxHTTP_JWT_Server_ES_Options {
  bool Enabled = true;
  TkfxLines PublicKey;  // PEM lines
};
struct TkfxHTTP_JWT_Server_Algorithms_Options {
  TkfxHTTP_JWT_Server_HS_Options HS;
  TkfxHTTP_JWT_Server_RS_Options RS;
  TkfxHTTP_JWT_Server_ES_Options ES;
};
// Each check runs only when its claim is present.
struct TkfxHTTP_JWT_Server_Validations_Options {
  bool Expiration = true;  // "exp"
  bool Issued = true;      // "iat"
  bool NotBefore = true;   // "nbf"
};
struct TkfxHTTP_JWT_Server_Options {
  TkfxHTTP_JWT_Server_Algorithms_Options Algorithms;
  TkfxHTTP_JWT_Server_Validations_Options Validations;
};

// The seam the server's authentication calls for bearer tokens; JWT and OAuth2 components implement it.
class TkfxHTTPComponentServerAuthToken_Base {
 public:
  virtual ~TkfxHTTPComponentServerAuthToken_Base() = default;
  // From the request header lines.
  virtual bool IsTokenValid(TkfxWSConnection* conn, const TkfxLines& headers) = 0;
  virtual bool IsTokenValid(TkfxWSConnection* conn, const std::string& token) = 0;
};

// Checks bearer tokens: signature by HS/RS/ES with the configured secret or public keys, then the time claims.
// Validation may run on many threads at once; options and events are set up before the server starts.
class TkfxHTTPComponentServer_JWT : public TkfxHTTPComponentServerAuthToken_Base {
 public:
  // Longer tokens are refused before anything is decoded, so hostile input costs bounded work.
  static constexpr std::size_t kMaxTokenLength = 16 * 1024;

  TkfxHTTPComponentServer_JWT();

  TkfxHTTP_JWT_Server_Options& JWTOptions() { return options_; }
  const TkfxHTTP_JWT_Server_Options& JWTOptions() const { return options_; }
  void SetJWTOptions(const TkfxHTTP_JWT_Server_Options& value) { options_ = value; }

  // Current Unix time in seconds (UTC) for the claim checks; replaceable for tests.
  std::function<std::int64_t()> Clock;

  // Cancel: the request counts as authenticated without a token being read.
  std::function<void(TkfxHTTPComponentServer_JWT& sender, TkfxWSConnection* conn, const TkfxLines& headers,
                     bool& cancel)>
      OnJWTBeforeRequest;
  // Cancel: the token is not examined and counts as invalid.
  std::function<void(TkfxHTTPComponentServer_JWT& sender, TkfxWSConnection* conn, const std::string& token,
                     bool& cancel)>
      OnJWTBeforeValidateToken;
  // With the decoded header and payload JSON; may replace the secret (HS) or public key PEM (RS, ES).
  std::function<void(TkfxHTTPComponentServer_JWT& sender, TkfxWSConnection* conn, const std::string& header,
                     const std::string& payload, std::string& secret)>
      OnJWTBeforeValidateSignature;
  // Sees the outcome and may change it.
  std::function<void(TkfxHTTPComponentServer_JWT& sender, TkfxWSConnection* conn, const std::string& token,
                     const std::string& header, const std::string& payload, const std::string& error, bool& valid)>
      OnJWTAfterValidateToken;
  // An error was raised while validating; the token is invalid and OnJWTAfterValidateToken is not called.
  std::function<void(TkfxHTTPComponentServer_JWT& sender, TkfxWSConnection* conn, const std::exception& e)>
      OnJWTException;

  // The bearer token of the request, validated; false when there is none. Never throws.
  bool IsJWTTokenValid(TkfxWSConnection* conn, const TkfxLines& headers);
  // Signature, then the time claims, with the events above. Never throws.
  bool IsJWTTokenValid(TkfxWSConnection* conn, const std::string& token);

  // The signature alone (claims are not examined; no events but OnJWTBeforeValidateSignature). header and
  // payload receive the decoded JSON texts; error says why the token is not valid, including a raised error's
  // text. Never throws.
  bool Validate(const std::string& jwt, std::string& header, std::string& payload, std::string& error);

  bool IsTokenValid(TkfxWSConnection* conn, const TkfxLines& headers) override {
    return IsJWTTokenValid(conn, headers);
  }
  bool IsTokenValid(TkfxWSConnection* conn, const std::string& token) override { return IsJWTTokenValid(conn, token); }

 private:
  // Raises for a token that cannot be split or decoded, or names no usable algorithm; returns false (error set or
  // left empty for a plain bad signature) otherwise.
  bool CheckSignature(TkfxWSConnection* conn, const std::string& token, std::string& header, std::string& payload,
                      std::string& error);
  bool CheckClaims(const std::string& payload, std::string& error) const;

  TkfxHTTP_JWT_Server_Options options_;
  TkfxHTTP_JWT_HMAC hmac_;
  TkfxHTTP_JWT_RSA rsa_;
  TkfxHTTP_JWT_ES es_;
};

}  // namespace corvane

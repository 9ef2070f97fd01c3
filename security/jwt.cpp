/*
 * Builds signed JSON Web Tokens and checks the ones a server receives. On the building side,
 * CreateJWT has header and payload write themselves as JSON, joins their base64url texts with a
 * dot and appends the signature over that text. On the checking side, CheckSignature splits and
 * decodes the token, picks the key from the options by algorithm family and verifies it;
 * CheckClaims then looks at the times, and only for a signature that held. Errors raised while
 * checking end as a plain false, with events fired along the way. Validate takes the signature
 * half alone.
 */
#include "security/jwt.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "support/exceptions.h"
#include "support/text.h"

namespace corvane {

namespace {

constexpr char kCannotSplit[] = "JWT is invalid, cannot be splitted.";
constexpr char kInvalidSignature[] = "Invalid signature";

std::int64_t SystemUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Only the plain decimal form, so that "007" or "+7" keep their text instead of turning into 7.
bool IsPlainInt64(std::string_view text, std::int64_t& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The round trip through to_string does the strictness: "007" parses to 7, prints as "7" and is
  // refused, and so is "-0". A number past the int64 range fails in from_chars and stays text.
  // value may be changed even when the answer is false.
  return !text.empty() && ec == std::errc() && ptr == end && std::to_string(value) == text;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The JSON number grammar exactly; the document reader is more lenient ("+1", "01").
bool IsJSONNumber(std::string_view t) {
  std::size_t i = 0;
  // Moves i over a run of digits and says whether there was at least one, so "-", "1." and "1e"
  // fail.
  const auto digits = [&] {
    const std::size_t first = i;
    while (i < t.size() && IsDigit(t[i])) ++i;
    return i > first;
  };
  if (i < t.size() && t[i] == '-') ++i;
  // A leading zero stands alone: for "01" i stops at 1, no later branch takes the second digit,
  // and the length test at the end fails.
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// A time claim in seconds. Anything but a finite JSON number (a string, null, 1e999) is no time at all, and the
// caller lets that claim's check fail rather than skip it.
std::optional<double> ClaimSeconds(const IkfxObjectJSON& node) {
  if (node->JSONType() != TkfxJSONtype::kfxJSONNumber) return std::nullopt;
  const std::string text = node->ValueText();
  // Tested first because from_chars also takes forms JSON has no place for, such as "inf" or "01".
  if (!IsJSONNumber(text)) return std::nullopt;
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string PemText(const TkfxLines& lines) {
  std::string text;
  for (const std::string& line : lines) text.append(line).append("\r\n");
  return text;
}

// Passes on the segments as they were sent, still in base64url, because the signature covers those
// characters and not the decoded JSON. The caller must have made sure there are three. An
// unreadable public key raises instead of giving false.
bool VerifySignature(const TkfxHTTP_JWT_HMAC& hmac, const TkfxHTTP_JWT_RSA& rsa, const TkfxHTTP_JWT_ES& es,
                     TkfxHTTP_JWT_Algorithm alg, const std::vector<std::string>& segments, const std::string& key) {
  const std::string& h = segments[0];
  const std::string& p = segments[1];
  const std::string& s = segments[2];
  switch (alg) {
    case TkfxHTTP_JWT_Algorithm::jwtHS256:
      return hmac.ValidateHMAC256(h, p, s, key);
    case TkfxHTTP_JWT_Algorithm::jwtHS384:
      return hmac.ValidateHMAC384(h, p, s, key);
    case TkfxHTTP_JWT_Algorithm::jwtHS512:
      return hmac.ValidateHMAC512(h, p, s, key);
    case TkfxHTTP_JWT_Algorithm::jwtRS256:
      return rsa.ValidateRSA256(h, p, s, key);
    case TkfxHTTP_JWT_Algorithm::jwtRS384:
      return rsa.ValidateRSA384(h, p, s, key);
    case TkfxHTTP_JWT_Algorithm::jwtRS512:
      return rsa.ValidateRSA512(h, p, s, key);
    case TkfxHTTP_JWT_Algorithm::jwtES256:
      return es.ValidateES256(h, p, s, key);
    case TkfxHTTP_JWT_Algorithm::jwtES384:
      return es.ValidateES384(h, p, s, key);
    case TkfxHTTP_JWT_Algorithm::jwtES512:
      return es.ValidateES512(h, p, s, key);
    case TkfxHTTP_JWT_Algorithm::jwtNone:
      break;
  }
  throw EkfxException("JWT cannot be validated");
}

}  // namespace

// ---- Builders ----

TkfxHTTP_JWTBase_JSON::TkfxHTTP_JWTBase_JSON() : json_(NewJSONDocument()) {}

void TkfxHTTP_JWTBase_JSON::AddKeyValue(std::string_view key, std::string value) {
  // The line is split at its first '=' when written.
  if (key.empty() || key.find('=') != std::string_view::npos) throw EkfxException("Invalid claim name");
  keyValues_.push_back(std::string(key) + "=" + value);
}

void TkfxHTTP_JWTBase_JSON::AddKeyValue(std::string_view key, const char* value) {
  AddKeyValue(key, std::string(value ? value : ""));
}

void TkfxHTTP_JWTBase_JSON::AddKeyValue(std::string_view key, bool value) {
  AddKeyValue(key, std::string(value ? "true" : "false"));
}

std::string TkfxHTTP_JWTBase_JSON::JSONText() {
  // WriteClaims empties the document first, so repeated calls do not pile up members; the extra
  // lines come second so that they can replace a claim of the same name.
  WriteClaims();
  WriteKeyValues();
  return json_->Text();
}

void TkfxHTTP_JWTBase_JSON::WriteClaims() {
  json_->Clear();
}

void TkfxHTTP_JWTBase_JSON::AddText(std::string_view name, std::string_view value) {
  IkfxObjectJSON node = json_->AddPair(name, EscapeJSONString(value));
  // Replacing a member keeps its kind: a number member given text would be written bare.
  node->SetJSONType(TkfxJSONtype::kfxJSONString);
  node->SetQuoted(true);
}

void TkfxHTTP_JWTBase_JSON::WriteKeyValues() {
  for (const std::string& line : keyValues_) {
    const std::size_t eq = line.find('=');
    const std::string name = EscapeJSONString(line.substr(0, eq));
    const std::string value = line.substr(eq + 1);
    std::int64_t number = 0;
    if (value == "true" || value == "false") {
      json_->AddPair(name, value == "true")->SetJSONType(TkfxJSONtype::kfxJSONBoolean);
    } else if (IsPlainInt64(value, number)) {
      json_->AddPair(name, number)->SetJSONType(TkfxJSONtype::kfxJSONNumber);
    } else {
      AddText(name, value);
    }
  }
}

void TkfxHTTP_JWTHeader::WriteClaims() {
  // Must come first: it clears the document and would wipe members added before it.
  TkfxHTTP_JWTBase_JSON::WriteClaims();
  AddText("alg", JWTAlgorithmToText(alg));
  AddText("typ", typ);
  if (!kid.empty()) AddText("kid", kid);
}

void TkfxHTTP_JWTPayload::WriteClaims() {
  TkfxHTTP_JWTBase_JSON::WriteClaims();
  if (!iss.empty()) AddText("iss", iss);
  if (!sub.empty()) AddText("sub", sub);
  if (!aud.empty()) AddText("aud", aud);
  if (!jti.empty()) AddText("jti", jti);
  if (iat > 0) JSON().AddPair("iat", iat);
  if (exp > 0) JSON().AddPair("exp", exp);
  if (nbf > 0) JSON().AddPair("nbf", nbf);
}

std::string CreateJWT(TkfxHTTP_JWTHeader& header, TkfxHTTP_JWTPayload& payload, std::string_view key) {
  if (header.alg == TkfxHTTP_JWT_Algorithm::jwtNone) throw EkfxException("Unsupported signing algorithm!");
  if (payload.Expiry > 0) {
    // Overwrites the caller's iat and exp on each call. With Expiry 3600 and a clock at
    // 1700000000, exp becomes 1700003600; the sum is 64-bit, so an int32 Expiry does not overflow
    // it.
    payload.iat = SystemUnixSeconds();
    payload.exp = payload.iat + payload.Expiry;
  }
  // The signature is made over exactly this text, which is also what gets sent; writing the JSON a
  // second time for either use could break the match.
  const std::string input = Base64UrlEncode(header.JSONText()) + "." + Base64UrlEncode(payload.JSONText());
  std::string signature;
  switch (header.alg) {
    case TkfxHTTP_JWT_Algorithm::jwtHS256:
      signature = TkfxHTTP_JWT_HMAC().SignHMAC256(input, key);
      break;
    case TkfxHTTP_JWT_Algorithm::jwtHS384:
      signature = TkfxHTTP_JWT_HMAC().SignHMAC384(input, key);
      break;
    case TkfxHTTP_JWT_Algorithm::jwtHS512:
      signature = TkfxHTTP_JWT_HMAC().SignHMAC512(input, key);
      break;
    case TkfxHTTP_JWT_Algorithm::jwtRS256:
      signature = TkfxHTTP_JWT_RSA().SignRSA256(input, key);
      break;
    case TkfxHTTP_JWT_Algorithm::jwtRS384:
      signature = TkfxHTTP_JWT_RSA().SignRSA384(input, key);
      break;
    case TkfxHTTP_JWT_Algorithm::jwtRS512:
      signature = TkfxHTTP_JWT_RSA().SignRSA512(input, key);
      break;
    case TkfxHTTP_JWT_Algorithm::jwtES256:
      signature = TkfxHTTP_JWT_ES().SignES256(input, key);
      break;
    case TkfxHTTP_JWT_Algorithm::jwtES384:
      signature = TkfxHTTP_JWT_ES().SignES384(input, key);
      break;
    case TkfxHTTP_JWT_Algorithm::jwtES512:
      signature = TkfxHTTP_JWT_ES().SignES512(input, key);
      break;
    case TkfxHTTP_JWT_Algorithm::jwtNone:
      throw EkfxException("Unsupported signing algorithm!");
  }
  return input + "." + Base64UrlEncode(signature);
}

// ---- Server component ----

TkfxHTTPComponentServer_JWT::TkfxHTTPComponentServer_JWT() : Clock(SystemUnixSeconds) {}

bool TkfxHTTPComponentServer_JWT::IsJWTTokenValid(TkfxWSConnection* conn, const TkfxLines& headers) {
  std::string token;
  try {
    bool cancel = false;
    if (OnJWTBeforeRequest) OnJWTBeforeRequest(*this, conn, headers, cancel);
    if (cancel) return true;
    if (!HasAuthorizationHeader(headers)) return false;
    token = GetBearerToken(headers);
  } catch (const std::exception& e) {
    try {
      if (OnJWTException) OnJWTException(*this, conn, e);
    } catch (...) {
    }
    return false;
  } catch (...) {
    return false;
  }
  return !token.empty() && IsJWTTokenValid(conn, token);
}

bool TkfxHTTPComponentServer_JWT::IsJWTTokenValid(TkfxWSConnection* conn, const std::string& token) {
  try {
    bool valid = false;
    bool cancel = false;
    if (OnJWTBeforeValidateToken) OnJWTBeforeValidateToken(*this, conn, token, cancel);
    if (cancel) return false;

    std::string error, header, payload;
    const bool signatureValid = CheckSignature(conn, token, header, payload, error);
    // A plain mismatch leaves error empty; the text gives the handler below a reason to read.
    if (!signatureValid && error.empty()) error = kInvalidSignature;
    // Claims are read only once the signature holds, so the time checks never run on text nobody
    // vouched for.
    if (signatureValid) valid = CheckClaims(payload, error);

    // The handler gets valid by reference and has the last word. If it throws, the answer is false
    // even when the token had passed.
    if (OnJWTAfterValidateToken) OnJWTAfterValidateToken(*this, conn, token, header, payload, error, valid);
    return valid;
  } catch (const std::exception& e) {
    try {
      if (OnJWTException) OnJWTException(*this, conn, e);
    } catch (...) {
      // The handler's own failure must not turn a refused token into an escaping exception.
    }
    return false;
  } catch (...) {
    return false;
  }
}

bool TkfxHTTPComponentServer_JWT::Validate(const std::string& jwt, std::string& header, std::string& payload,
                                           std::string& error) {
  // CheckSignature appends to error and fills header and payload only at its end, so old contents
  // must go first. After a raised error both texts are empty.
  error.clear();
  header.clear();
  payload.clear();
  try {
    // No connection is at hand here, so OnJWTBeforeValidateSignature handlers must cope with a
    // null conn.
    const bool valid = CheckSignature(nullptr, jwt, header, payload, error);
    if (!valid && error.empty()) error = kInvalidSignature;
    return valid;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "JWT cannot be validated";
  }
  return false;
}

bool TkfxHTTPComponentServer_JWT::CheckSignature(TkfxWSConnection* conn, const std::string& token, std::string& header,
                                                 std::string& payload, std::string& error) {
  if (token.size() > kMaxTokenLength) {
    error += "JWT is too long";
    return false;
  }
  const std::vector<std::string> segments = SplitString(token, '.');
  // VerifySignature indexes segments 0 to 2 without a check of its own.
  if (segments.size() != 3) throw EkfxException(kCannotSplit);

  std::optional<std::string> headerText = Base64UrlDecode(segments[0]);
  TkfxJSON headerJSON;
  if (!headerText || !headerJSON.Read(*headerText) || headerJSON.IsArray()) {
    throw EkfxException("JWT header cannot be decoded.");
  }
  std::optional<std::string> payloadText = Base64UrlDecode(segments[1]);
  if (!payloadText) throw EkfxException("JWT payload cannot be decoded.");

  // The raw text is compared: an escaped spelling such as "HS\u0032 56" names no algorithm here.
  TkfxHTTP_JWT_Algorithm alg = TkfxHTTP_JWT_Algorithm::jwtNone;
  if (IkfxObjectJSON node = headerJSON.GetNode("alg"); node && node->JSONType() == TkfxJSONtype::kfxJSONString) {
    alg = JWTAlgorithmFromText(node->ValueText());
  }
  // "none" (or an unknown name) would mean an unsigned token: never acceptable.
  if (alg == TkfxHTTP_JWT_Algorithm::jwtNone) throw EkfxException("JWT cannot be validated");

  const TkfxHTTP_JWT_Server_Algorithms_Options& algorithms = options_.Algorithms;
  bool enabled = false;
  std::string key;
  // The family named by the token selects the key, so the public key set for RS or ES does not
  // become the HMAC secret when a token claims HS256.
  if (IsHSAlgorithm(alg)) {
    enabled = algorithms.HS.Enabled;
    if (enabled)
      key = algorithms.HS.Secret;
    else
      error += "HS Algorithm not supported";
  } else if (IsRSAlgorithm(alg)) {
    enabled = algorithms.RS.Enabled;
    if (enabled)
      key = PemText(algorithms.RS.PublicKey);
    else
      error += "RS Algorithm not supported";
  } else {
    // Neither HS nor RS, and jwtNone has been refused, so only the ES algorithms arrive here.
    enabled = algorithms.ES.Enabled;
    if (enabled)
      key = PemText(algorithms.ES.PublicKey);
    else
      error += "ES Algorithm not supported";
  }

  bool valid = false;
  if (enabled) {
    if (headerJSON.GetNode("crit")) {
      // Extensions named critical must be understood by the recipient (RFC 7515 4.1.11); none are here.
      error += "JWT crit header not supported";
    } else {
      // key is a local copy: a handler's replacement serves this token alone and leaves the
      // options as they are for other threads. The header and payload shown to the handler are not
      // verified yet.
      if (OnJWTBeforeValidateSignature) OnJWTBeforeValidateSignature(*this, conn, *headerText, *payloadText, key);
      valid = VerifySignature(hmac_, rsa_, es_, alg, segments, key);
    }
  }
  // Handed over whatever the outcome, so a caller can be looking at texts whose signature failed.
  header = std::move(*headerText);
  payload = std::move(*payloadText);
  return valid;
}

bool TkfxHTTPComponentServer_JWT::CheckClaims(const std::string& payload, std::string& error) const {
  TkfxJSON claims;
  // The time claims must mean to us what they mean to every other reader of the token: one object and nothing
  // after it, each time claim named once, and no escaped member names that could spell one in disguise.
  const std::string trimmed = Trim(payload);
  bool ambiguous = trimmed.empty() || trimmed.back() != '}';
  if (!ambiguous && claims.Read(trimmed) && !claims.IsArray()) {
    int seen[3] = {0, 0, 0};
    // Counts over the top-level items, each comparison adding 0 or 1. Two items named exp give
    // seen[2] = 2 and the payload is refused, as readers differ on which one wins. A backslash in
    // any top-level name is enough to refuse it as well.
    for (std::size_t i = 0; i < claims.Count(); ++i) {
      const std::string& name = claims.GetItem(i)->Name();
      if (name.find('\\') != std::string::npos) ambiguous = true;
      seen[0] += name == "iat";
      seen[1] += name == "nbf";
      seen[2] += name == "exp";
    }
    ambiguous = ambiguous || seen[0] > 1 || seen[1] > 1 || seen[2] > 1;
  } else {
    ambiguous = true;
  }
  if (ambiguous) {
    error += "Invalid payload. ";
    return false;
  }
  const TkfxHTTP_JWT_Server_Validations_Options& checks = options_.Validations;
  // One reading serves all three checks, and an emptied Clock falls back to the system time.
  // Doubles hold whole seconds exactly up to 2^53.
  const double now = static_cast<double>(Clock ? Clock() : SystemUnixSeconds());
  bool valid = true;
  // An absent claim is passed over. The checks do not stop at the first failure, so error can list
  // several.
  if (IkfxObjectJSON iat = claims.GetNode("iat"); checks.Issued && iat) {
    const std::optional<double> at = ClaimSeconds(iat);
    // No allowance for clock drift: at now = 1000 an iat of 1000 passes and 1001 fails.
    if (!at || now < *at) {
      error += "Invalid iat value. ";
      valid = false;
    }
  }
  if (IkfxObjectJSON nbf = claims.GetNode("nbf"); checks.NotBefore && nbf) {
    const std::optional<double> at = ClaimSeconds(nbf);
    if (!at || now < *at) {
      error += "Invalid nbf value. ";
      valid = false;
    }
  }
  if (IkfxObjectJSON exp = claims.GetNode("exp"); checks.Expiration && exp) {
    // Still valid during the second exp names.
    const std::optional<double> at = ClaimSeconds(exp);
    // At now = 1000 an exp of 1000 passes, while 999 and 999.5 fail.
    if (!at || now > *at) {
      error += "Invalid exp value. ";
      valid = false;
    }
  }
  return valid;
}

}  // namespace corvane

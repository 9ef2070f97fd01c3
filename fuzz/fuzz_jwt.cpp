// fuzz-sources: security/jwt.cpp security/jwt_crypto.cpp json/json.cpp support/text.cpp codec/detectors.cpp
// Bearer tokens come from peers that have not proved anything yet. Any bytes, as a token and as a request's
// header lines, must be answered without a crash or leak, and must never validate: the only key configured is
// an HMAC secret the input cannot know, and RS/ES have no key at all.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "security/jwt.h"
#include "codec/detectors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  static TkfxHTTPComponentServer_JWT* jwt = [] {
    auto* c = new TkfxHTTPComponentServer_JWT();
    c->JWTOptions().Algorithms.HS.Secret = "a secret the fuzzer is never shown, 32+ bytes long";
    c->Clock = [] { return std::int64_t{1700000000}; };
    return c;
  }();
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (jwt->IsJWTTokenValid(nullptr, input)) abort();
  if (jwt->IsJWTTokenValid(nullptr, SplitRequestLines("GET / HTTP/1.1\r\nAuthorization: Bearer " + input))) abort();
  std::string header, payload, error;
  if (jwt->Validate(input, header, payload, error)) abort();
  return 0;
}

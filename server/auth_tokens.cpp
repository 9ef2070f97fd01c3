/*
 * Passes token checks to the assigned JWT component; with none assigned, every token is refused.
 */
#include "security/jwt.h"
#include "server/ws_server.h"

namespace corvane {

bool TkfxWSServer_Indy_Base::IsJWTTokenValid(TkfxWSConnection& conn, const TkfxLines& lines) {
  auto* jwt = Authentication.JWT.JWT;
  return jwt && jwt->IsJWTTokenValid(&conn, lines);
}

// Takes the bare Bearer value, trimmed by the caller, where upgrades pass their request lines.
bool TkfxWSServer_Indy_Base::IsJWTTokenValid(TkfxWSConnection& conn, const std::string& token) {
  auto* jwt = Authentication.JWT.JWT;
  return jwt && jwt->IsJWTTokenValid(&conn, token);
}

}  // namespace corvane

#include "platform/http_records.h"
#include "codec/detectors.h"
#include "server/ws_server.h"

#include "platform/traffic_log.h"
#include "support/text.h"

namespace corvane {

namespace {
// The path segments of a request target, query left out and each segment percent-decoded (so a password
// may hold "/" or a blank as %2F / %20).
std::vector<std::string> TargetSegments(const std::string& target) {
  std::vector<std::string> parts = SplitString(std::string_view(target).substr(0, target.find('?')), '/');
  for (auto& p : parts) p = PercentDecode(p);
  return parts;
}

std::pair<std::string, std::string> SplitScheme(const std::string& value) {
  const std::string v = Trim(value);
  const auto sp = v.find(' ');
  if (sp == std::string::npos) return {v, std::string()};
  return {v.substr(0, sp), Trim(std::string_view(v).substr(sp + 1))};
}

constexpr int kCloseLingerMs = 2000;
constexpr std::int64_t kCloseLingerMaxBytes = 1024 * 1024;
}  // namespace

bool TkfxWSServer_Indy_Base::CheckAuthUser(const std::string& user, const std::string& password) const {
  // Fixed-length digests compared for every entry: the time taken tells neither whether the user exists nor
  // how long the password is. The first entry with the name decides, as a table look-up would.
  const std::string given = DigestSHA256(password);
  bool found = false, ok = false;
  const TkfxDelimitedStringList& users = Authentication.AuthUsers;
  for (std::size_t i = 0; i < users.Count(); ++i) {
    const bool same = ConstantTimeEquals(DigestSHA256(users.ValueFromIndex(i)), given);
    if (!found && SameText(users.Names(i), user)) {
      found = true;
      ok = same;
    }
  }
  return ok;
}

void TkfxWSServer_Indy_Base::OnServerAuthenticationEvent(TkfxWSConnection& conn, const std::string& user,
                                                         const std::string& password, bool& authenticated) {
  if (Authentication.AuthUsers.Count() > 0 && CheckAuthUser(user, password)) authenticated = true;
  if (OnAuthentication) OnAuthentication(conn, user, password, authenticated);
  auto* server = dynamic_cast<TkfxWSConnectionServer*>(&conn);
  if (authenticated && server && server->Authentication().AuthType == TwsAuthentication::authSession)
    FSessionIDList.AddSession(server->Authentication().SessionID(), user, password);
}

bool TkfxWSServer_Indy_Base::AuthenticateUpgrade(TkfxContext& /*ctx*/, TkfxWSConnectionServer& conn,
                                                 const TkfxLines& lines) {
  auto& a = conn.Authentication();
  const auto& opt = Authentication;
  if (opt.OAuth.OAuth2 && IsOAuth2TokenValid(conn, lines)) {
    a.AuthType = TwsAuthentication::authOAuth2;
    a.Authenticated = true;
  } else if (opt.JWT.JWT && IsJWTTokenValid(conn, lines)) {
    a.AuthType = TwsAuthentication::authJWT;
    a.Authenticated = true;
  } else if (opt.Basic.Enabled && IsBasicAuthorization(lines)) {
    // RFC 7617: the user id holds no ":", so the first one separates it from the password.
    const std::string credentials = GetBasicCredentials(lines);
    const auto colon = credentials.find(':');
    a.Authenticated = false;
    if (colon != std::string::npos) {
      a.AuthType = TwsAuthentication::authBasic;
      a.User = credentials.substr(0, colon);
      a.Password = credentials.substr(colon + 1);
      conn.DoAuthentication();
    }
  } else if (opt.URL.Enabled && IsAuthURLRequest(lines)) {
    const auto parts = TargetSegments(GetGETPath(lines));  // "", kfx, auth, url, user, password
    if (parts.size() >= 6) {
      a.AuthType = TwsAuthentication::authURL;
      a.User = parts[4];
      a.Password = parts[5];
      conn.DoAuthentication();
    }
  } else if (opt.Session.Enabled && IsAuthSessionRequest(lines)) {
    const auto parts = TargetSegments(GetGETPath(lines));  // "", kfx, auth, session, id
    a.Authenticated = false;
    if (parts.size() >= 5 && !parts[4].empty()) {
      // Looked up and spent in one step: an id works exactly once, even for two upgrades at the same moment.
      if (auto c = FSessionIDList.TakeSession(parts[4])) {
        a.SetSessionID(parts[4]);
        a.AuthType = TwsAuthentication::authSession;
        a.User = std::move(c->User);
        a.Password = std::move(c->Password);
        a.Authenticated = true;
      }
    }
  } else if (HasAuthorizationHeader(lines)) {
    bool flag = false;
    if (OnUnknownAuthentication) {
      auto [type, data] = SplitScheme(conn.HeadersRequest.Values("Authorization"));
      std::string user = a.User, password = a.Password;
      OnUnknownAuthentication(conn, type, data, user, password, flag);
      if (flag) {
        a.User = std::move(user);
        a.Password = std::move(password);
      }
    }
    a.Authenticated = flag;
  } else if (OnAuthentication) {
    bool flag = a.Authenticated;
    OnAuthentication(conn, std::string(), std::string(), flag);
    a.Authenticated = flag;
  }
  return a.Authenticated;
}

void TkfxWSServer_Indy_Base::AnswerSessionRequest(TkfxContext& /*ctx*/, TkfxWSConnectionServer& conn,
                                                  const std::string& path) {
  const auto parts = TargetSegments(path);  // "", kfx, req, auth, session, user[, password]
  if (parts.size() <= 5) return;
  auto& a = conn.Authentication();
  a.AuthType = TwsAuthentication::authSession;
  a.User = parts[5];
  a.Password = parts.size() > 6 ? parts[6] : std::string();
  conn.DoAuthentication();
  if (!a.Authenticated) {
    conn.WriteHTTPStatus(404, "Not Found");
    return;
  }
  std::string extensions;
  for (const auto& e : conn.Ext.List()) extensions += (extensions.empty() ? "" : ", ") + e;
  if (auto log = std::atomic_load(&FLogFile)) log->AddSecret(Trim(a.SessionID()));  // before it is sent
  conn.SendResponseHTTP(Trim(a.SessionID()) + "\r\n" + Trim(extensions) + "\r\n" + Trim(conn.Protocol) + "\r\n",
                        "text/plain");
}

void TkfxWSServer_Indy_Base::CloseAfterHandshake(TkfxContext& ctx, TkfxWSConnectionServer& conn, int code) {
  TkfxIOHandler& io = ctx.Connection().IOHandler();
  try {
    conn.WriteClose(code);
  } catch (const EkfxException&) {
  }
  conn.MarkDoDisconnect();
  conn.MarkDisconnected();
  // Our FIN follows the close frame, and what the client still sends is read and dropped, so the frame is not
  // lost to a reset.
  io.ShutdownWriteAndDrain(kCloseLingerMs, kCloseLingerMaxBytes);
  ReleaseConnection(ctx);
}

void TkfxWSServer_Indy_Base::OnServerParseAuthenticationEvent(TkfxContext& ctx, const std::string& authType,
                                                              const std::string& authData, std::string& user,
                                                              std::string& password, bool& handled) {
  if (!Authentication.Enabled) return;
  auto conn = std::dynamic_pointer_cast<TkfxWSConnectionServer>(ctx.Data);
  if (!conn) return;
  auto& a = conn->Authentication();
  const bool bearer = SameText(authType, "Bearer");
  // An invalid token is answered 401 by the gate. With both token components, a token the OAuth2 one refuses
  // may still be a JWT, as on the upgrade path.
  if (Authentication.OAuth.OAuth2 && bearer) {
    a.AuthType = TwsAuthentication::authOAuth2;
    if (IsOAuth2TokenValid(*conn, Trim(authData))) {
      a.Authenticated = handled = true;
      return;
    }
    if (!Authentication.JWT.JWT) return;
  }
  if (Authentication.JWT.JWT && bearer) {
    a.AuthType = TwsAuthentication::authJWT;
    if (IsJWTTokenValid(*conn, Trim(authData))) a.Authenticated = handled = true;
    return;
  }
  // Basic credentials are ours to decode when Basic is on; the application's handler gets the other schemes.
  if (Authentication.Basic.Enabled && SameText(authType, "Basic")) return;
  if (OnUnknownAuthentication) OnUnknownAuthentication(*conn, authType, authData, user, password, handled);
}

}  // namespace corvane

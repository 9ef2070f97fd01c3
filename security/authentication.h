#pragma once
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

enum class TwsAuthentication { authNone, authSession, authURL, authBasic, authOAuth2, authJWT };

// What one connection proved about itself. Written only by the thread that reads the connection.
class TkfxWSConnectionAuthentication {
 public:
  bool Authenticated = false;
  TwsAuthentication AuthType = TwsAuthentication::authNone;
  std::string User;
  std::string Password;
  // A new random id is made on first read when none is set.
  const std::string& SessionID();
  void SetSessionID(std::string id) { sessionID_ = std::move(id); }
  // Forgets what an earlier request on the same connection proved (HTTP/1.1 keep-alive decides per request).
  void Reset();

 private:
  std::string sessionID_;
};

struct TkfxSessionCredentials {
  std::string User;
  std::string Password;
};

// Single-use session ids handed out by the session request and spent by one upgrade. Ids compare without
// regard to case and in constant time. Bounded: beyond MaxSessions the oldest unspent id is dropped.
class TkfxWSSessionList {
 public:
  static constexpr std::size_t kDefaultMaxSessions = 10000;
  std::size_t MaxSessions = kDefaultMaxSessions;

  void AddSession(const std::string& id, const std::string& user, const std::string& password);
  bool SessionExists(const std::string& id) const;
  std::optional<TkfxSessionCredentials> GetSessionCredentials(const std::string& id) const;
  void RemoveSession(const std::string& id);
  // Looks up and removes in one step, so two upgrades racing with one id cannot both win.
  std::optional<TkfxSessionCredentials> TakeSession(const std::string& id);
  std::size_t Count() const;

 private:
  struct Entry {
    std::string id;  // upper case
    TkfxSessionCredentials credentials;
  };
  std::deque<Entry>::const_iterator Find(const std::string& upperId) const;

  mutable std::mutex lock_;
  std::deque<Entry> entries_;
};

}  // namespace corvane

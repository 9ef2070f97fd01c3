/*
 * Holds what one connection has proved, and trades session ids for the user and password stored
 * with them. The list's methods that take an id upper-case it, take lock_, and only then search
 * through Find, which neither locks nor changes case itself. New entries go to the back of the
 * deque, so age is simply position and eviction takes from the front.
 */
#include "security/authentication.h"

#include "support/text.h"

namespace corvane {

const std::string& TkfxWSConnectionAuthentication::SessionID() {
  if (sessionID_.empty()) sessionID_ = NewGUIDText();
  return sessionID_;
}

void TkfxWSConnectionAuthentication::Reset() {
  // sessionID_ is not touched: an id already set or made outlives the reset.
  Authenticated = false;
  AuthType = TwsAuthentication::authNone;
  User.clear();
  Password.clear();
}

std::deque<TkfxWSSessionList::Entry>::const_iterator TkfxWSSessionList::Find(const std::string& upperId) const {
  // Every entry is compared, whatever matched, so the time taken says nothing about the id.
  auto found = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (ConstantTimeEquals(it->id, upperId) && found == entries_.end()) found = it;
  return found;
}

void TkfxWSSessionList::AddSession(const std::string& id, const std::string& user, const std::string& password) {
  if (id.empty()) return;
  const std::string key = UpperCase(id);
  std::lock_guard<std::mutex> g(lock_);
  // Tested before the eviction, so a repeated id drops nothing and keeps its first credentials and
  // its age. With MaxSessions 3 and three entries, a new id pushes out the oldest.
  if (Find(key) != entries_.end()) return;
  while (MaxSessions > 0 && entries_.size() >= MaxSessions) entries_.pop_front();
  entries_.push_back({key, {user, password}});
}

bool TkfxWSSessionList::SessionExists(const std::string& id) const {
  const std::string key = UpperCase(id);
  std::lock_guard<std::mutex> g(lock_);
  return Find(key) != entries_.end();
}

std::optional<TkfxSessionCredentials> TkfxWSSessionList::GetSessionCredentials(const std::string& id) const {
  const std::string key = UpperCase(id);
  std::lock_guard<std::mutex> g(lock_);
  auto it = Find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->credentials;
}

void TkfxWSSessionList::RemoveSession(const std::string& id) {
  const std::string key = UpperCase(id);
  std::lock_guard<std::mutex> g(lock_);
  auto it = Find(key);
  if (it != entries_.end()) entries_.erase(it);
}

std::optional<TkfxSessionCredentials> TkfxWSSessionList::TakeSession(const std::string& id) {
  if (id.empty()) return std::nullopt;
  const std::string key = UpperCase(id);
  std::lock_guard<std::mutex> g(lock_);
  auto it = Find(key);
  if (it == entries_.end()) return std::nullopt;
  // Copied first, since erase makes the iterator invalid.
  TkfxSessionCredentials c = it->credentials;
  entries_.erase(it);
  return c;
}

std::size_t TkfxWSSessionList::Count() const {
  std::lock_guard<std::mutex> g(lock_);
  return entries_.size();
}

}  // namespace corvane

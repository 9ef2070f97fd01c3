/*
 * Writes connection traffic to an append-only text file, replacing recognised credentials before a
 * line reaches the disk. Recv, Sent, Stat and Decoded pick a prefix and hand their text to
 * WriteLine, which builds the line, runs the text through Redact and writes it. Redact first
 * removes the registered secrets, then what it knows by form: header lines, URL path segments and
 * named parameters. One mutex guards the descriptor and the secret list. Open has to succeed
 * first, since lines logged without an open file are dropped, and AddSecret affects later lines,
 * not those already written.
 */
#include "platform/traffic_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "support/exceptions.h"
#include "support/text.h"

namespace corvane {

namespace {

// ASCII only and independent of the locale; other bytes come back unchanged, so binary payloads
// can be searched too.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive search.
std::size_t FindText(std::string_view hay, std::string_view needle, std::size_t from = 0) {
  if (needle.empty() || hay.size() < needle.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && Lower(hay[i + k]) == Lower(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

constexpr std::string_view kMask = "***";

// Replaces out[from, to) with the mask; returns the position after it.
std::size_t MaskRange(std::string& out, std::size_t from, std::size_t to) {
  // An empty value gets no mask, so "pwd=&x=1" stays as it is. The mask's fixed length does not
  // show how long the value was. The text may grow or shrink, so callers must go on from the
  // returned position.
  if (to <= from) return from;
  out.replace(from, to - from, kMask);
  return from + kMask.size();
}

// The end of a value in a query string, a form body or a path segment.
std::size_t ValueEnd(const std::string& s, std::size_t from, std::string_view stops) {
  std::size_t i = from;
  while (i < s.size() && stops.find(s[i]) == std::string_view::npos) ++i;
  return i;
}

// Header lines: the credentials of Authorization lines and the values of cookies.
std::string MaskHeaderLines(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t start = 0; start < in.size();) {
    const std::size_t nl = in.find('\n', start);
    const std::size_t end = nl == std::string::npos ? in.size() : nl + 1;
    const std::string_view whole(in.data() + start, end - start);
    std::size_t len = whole.size();
    // The line ending, "\n" or "\r\n", is split off into tail and appended again after masking, so
    // the log keeps its line structure.
    if (len > 0 && whole[len - 1] == '\n') --len;
    if (len > 0 && whole[len - 1] == '\r') --len;
    const std::string_view line = whole.substr(0, len), tail = whole.substr(len);
    start = end;
    if (StartsText("authorization:", line) || StartsText("proxy-authorization:", line)) {
      // The scheme stays readable; its credentials do not.
      std::size_t i = line.find(':') + 1;
      while (i < line.size() && line[i] == ' ') ++i;
      const std::size_t blank = line.find(' ', i);
      // In "Authorization: Basic abc", i is 15 and blank is 20, so 21 characters are kept and the
      // result is "Authorization: Basic ***". With no blank after the first word, everything from
      // i on is masked.
      out.append(line.substr(0, blank == std::string_view::npos ? i : blank + 1)).append(kMask).append(tail);
    } else if (StartsText("cookie:", line) || StartsText("set-cookie:", line)) {
      // Each cookie's value (Set-Cookie: the cookie itself, not its attributes).
      const bool set = StartsText("set-cookie:", line);
      std::size_t colon = line.find(':');
      out.append(line.substr(0, colon + 1));
      std::string_view rest = line.substr(colon + 1);
      for (bool first = true; !rest.empty(); first = false) {
        const std::size_t semi = rest.find(';');
        const std::string_view part = rest.substr(0, semi);
        const std::size_t eq = part.find('=');
        // "Cookie: a=1; b=2" becomes "Cookie: a=***; b=***", but "Set-Cookie: id=5; Path=/"
        // becomes "Set-Cookie: id=***; Path=/".
        if (eq != std::string_view::npos && (first || !set)) out.append(part.substr(0, eq + 1)).append(kMask);
        else out.append(part);
        if (semi == std::string_view::npos) break;
        out.append(";");
        rest.remove_prefix(semi + 1);
      }
      out.append(tail);
    } else {
      out.append(whole);
    }
  }
  return out;
}

void MaskPaths(std::string& out) {
  // URL logins and session requests carry the user and the password as path segments; session logins the id.
  for (const auto& [marker, segments] : {std::pair<std::string_view, int>{"/kfx/auth/url/", 2},
                                         {"/kfx/auth/session/", 1},
                                         {"/kfx/req/auth/session/", 2}}) {
    for (std::size_t at = FindText(out, marker); at != std::string::npos; at = FindText(out, marker, at + 1)) {
      std::size_t i = at + marker.size();
      for (int n = 0; n < segments; ++n) {
        i = MaskRange(out, i, ValueEnd(out, i, "/?# \t\r\n"));
        if (i >= out.size() || out[i] != '/') break;
        ++i;
      }
    }
  }
}

void MaskParameters(std::string& out) {
  static constexpr std::string_view kNames[] = {"password", "passwd", "pwd", "pass", "client_secret", "secret",
                                                "token", "access_token", "refresh_token", "id_token", "code",
                                                "authorization", "api_key", "apikey", "session", "sessionid"};
  for (std::string_view name : kNames) {
    for (std::size_t at = FindText(out, name); at != std::string::npos; at = FindText(out, name, at + 1)) {
      const std::size_t eq = at + name.size();
      // Needing '=' right after the name keeps "pass" from matching inside "password=", which has
      // its own entry.
      if (eq >= out.size() || out[eq] != '=') continue;
      // Only a whole parameter name: after the start, '?', '&', ';' or white space.
      if (at > 0 && std::string_view("?&; \t\r\n").find(out[at - 1]) == std::string_view::npos) continue;
      MaskRange(out, eq + 1, ValueEnd(out, eq + 1, "& \t\r\n\"'<>;#"));
    }
  }
}

std::string Now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// readlink does not terminate its result, so the string is built from the returned length. If the
// link cannot be read, the name is "corvane.log" in the working directory.
std::string DefaultFileName() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string path = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("corvane");
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // Only a dot in the last path component is an extension: "/opt/server.bin" gives
  // "/opt/server.log", while "/opt/app.d/server" keeps its directory and gives
  // "/opt/app.d/server.log".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.resize(dot);
  return path + ".log";
}

}  // namespace

TkfxWSIdLogFileServer::TkfxWSIdLogFileServer(std::string fileName, bool unMaskFrames)
    : fileName_(fileName.empty() ? DefaultFileName() : std::move(fileName)), unMaskFrames_(unMaskFrames) {}

TkfxWSIdLogFileServer::~TkfxWSIdLogFileServer() {
  if (fd_ >= 0) ::close(fd_);
}

void TkfxWSIdLogFileServer::Open() {
  std::lock_guard<std::mutex> g(lock_);
  // A repeated call keeps the file already open, so no descriptor leaks.
  if (fd_ >= 0) return;
  // Created for its owner only: the log holds whatever the peers sent.
  fd_ = ::open(fileName_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw EkfxException("Cannot open log file " + fileName_ + ": " + std::strerror(errno));
}

std::string TkfxWSIdLogFileServer::Redact(std::string_view text, const std::deque<std::string>& secrets) {
  std::string out(text);
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    // The search resumes after the inserted mask; otherwise a secret such as "*" would be found in
    // the mask itself and the loop would never end.
    for (std::size_t at = out.find(s); at != std::string::npos; at = out.find(s, at + kMask.size()))
      out.replace(at, s.size(), kMask);
  }
  out = MaskHeaderLines(out);
  MaskPaths(out);
  MaskParameters(out);
  return out;
}

void TkfxWSIdLogFileServer::AddSecret(const std::string& secret) {
  if (secret.empty()) return;
  std::lock_guard<std::mutex> g(lock_);
  secrets_.push_back(secret);
  while (secrets_.size() > kMaxSecrets) secrets_.pop_front();
}

void TkfxWSIdLogFileServer::WriteLine(const std::string& peer, std::string_view kind, bool stamped,
                                      std::string_view text) {
  // Held through redaction, because AddSecret may change the list meanwhile, and through the write
  // loop, so that a line needing several writes is finished before another thread starts its own.
  std::lock_guard<std::mutex> g(lock_);
  if (fd_ < 0) return;
  std::string line = peer.empty() ? std::string("0.0.0.0:0") : peer;
  line.append(" ").append(kind);
  if (stamped) line.append(Now()).append(": ");
  line.append(Redact(text, secrets_)).append("\r\n");
  // One write per line with O_APPEND: lines from different connections never interleave.
  std::string_view rest = line;
  // write may take only part of the line, so the loop goes on with the remainder.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk loses log lines, never the connection
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TkfxWSIdLogFileServer::Recv(const std::string& peer, std::string_view bytes) { WriteLine(peer, "Recv ", true, bytes); }
void TkfxWSIdLogFileServer::Sent(const std::string& peer, std::string_view bytes) { WriteLine(peer, "Sent ", true, bytes); }
void TkfxWSIdLogFileServer::Stat(const std::string& peer, std::string_view status) {
  WriteLine(peer, "Stat ", false, status);
}
void TkfxWSIdLogFileServer::Decoded(const std::string& peer, std::string_view opCodeName, std::string_view payload) {
  std::string text = "[";
  text.append(opCodeName).append("] ").append(payload);
  WriteLine(peer, "<<-- ", true, text);
}

}  // namespace corvane

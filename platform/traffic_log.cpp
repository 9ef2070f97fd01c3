#include "platform/traffic_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "codec/routes.h"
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
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// A secret's start this long at the end of a read is masked: its rest may come with the next one.
constexpr std::size_t kMinSecretPrefix = 8;

// Octets of the text to be written as the mask, found first and written once: the rules below all see the
// text as it came, and a stream's rules can mark octets of an earlier read that are no longer written.
struct Range {
  std::size_t from, to;
};
using Marks = std::vector<Range>;
void Mark(Marks& marks, std::size_t from, std::size_t to) {
  if (to > from) marks.push_back({from, to});
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The end of a value in a query string, a form body or a path segment.
std::size_t ValueEnd(std::string_view s, std::size_t from, std::string_view stops) {
  std::size_t i = from;
  while (i < s.size() && stops.find(s[i]) == std::string_view::npos) ++i;
  return i;
}

enum class Credential { none, authorization, cookie, setCookie };

// The credential header a line begins with (blanks before the colon tolerated: the log masks what a parser
// refuses too); valueAt is set past the colon.
constexpr std::pair<std::string_view, Credential> kCredentialNames[] = {
    {"authorization", Credential::authorization},
    {"proxy-authorization", Credential::authorization},
    {"cookie", Credential::cookie},
    {"set-cookie", Credential::setCookie}};

Credential CredentialHeader(std::string_view line, std::size_t& valueAt) {
  for (const auto& [name, kind] : kCredentialNames) {
    if (!StartsText(name, line)) continue;
    std::size_t i = name.size();
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i < line.size() && line[i] == ':') {
      valueAt = i + 1;
      return kind;
    }
  }
  return Credential::none;
}

// A line that so far is a credential header's name and blanks: its colon may still come.
bool CredentialNameSoFar(std::string_view line) {
  for (const auto& [name, kind] : kCredentialNames)
    if (StartsText(name, line) && line.find_first_not_of(" \t", name.size()) == std::string_view::npos) return true;
  return false;
}

// The credential in line [from, end) of text, whose value begins at valueAt.
void MarkCredential(std::string_view text, std::size_t valueAt, std::size_t end, Credential kind, Marks& marks) {
  if (kind == Credential::authorization) {
    // The scheme stays readable; its credentials do not. A lone word (trailing blanks aside) is a credential.
    std::size_t i = valueAt;
    while (i < end && IsBlank(text[i])) ++i;
    std::size_t rest = i;
    while (rest < end && !IsBlank(text[rest])) ++rest;
    while (rest < end && IsBlank(text[rest])) ++rest;
    Mark(marks, rest < end ? rest : i, end);
    return;
  }
  // Each cookie's value (Set-Cookie: the cookie itself, not its attributes).
  for (std::size_t i = valueAt, part = 0; i < end; ++part) {
    std::size_t semi = text.substr(0, end).find(';', i);
    if (semi == std::string_view::npos) semi = end;
    const std::size_t eq = text.substr(0, semi).find('=', i);
    if (part == 0 || kind == Credential::cookie) {
      // A cookie without '=' has an empty name: all of it is its value.
      std::size_t from = eq == std::string_view::npos ? i : eq + 1;
      while (eq == std::string_view::npos && from < semi && IsBlank(text[from])) ++from;
      Mark(marks, from, semi);
    }
    i = semi + 1;
  }
}

// Header lines: the credentials of Authorization lines, the values of cookies, and lines folded onto them.
// firstContinues: the text's first line began in an earlier read that is no longer at hand; maskFirst: that
// line is a credential's. credentialBefore: the line before the text was a credential header. Returns whether
// the text's last whole line was one.
bool MarkHeaderLines(std::string_view text, bool firstContinues, bool maskFirst, bool credentialBefore, Marks& marks) {
  bool credential = credentialBefore;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (end > start && text[end - 1] == '\r') --end;
    const std::string_view line = text.substr(start, end - start);
    if (start == 0 && firstContinues) {
      if (maskFirst) Mark(marks, 0, end);
      credential = maskFirst;
    } else if (!line.empty() && IsBlank(line[0]) && credential) {
      std::size_t i = start;
      while (i < end && IsBlank(text[i])) ++i;
      Mark(marks, i, end);
    } else {
      std::size_t valueAt = 0;
      const Credential kind = CredentialHeader(line, valueAt);
      if (kind != Credential::none) MarkCredential(text, start + valueAt, end, kind, marks);
      credential = kind != Credential::none;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return credential;
}

void MarkPaths(std::string_view text, Marks& marks) {
  // URL logins and session requests carry the user and the password as path segments; session logins the id.
  for (const auto& [marker, segments] : {std::pair<std::string_view, int>{kKfxAuthURLPath, 2},
                                         {kKfxAuthSessionPath, 1},
                                         {kKfxSessionRequestPath, 2}}) {
    for (std::size_t at = FindText(text, marker); at != std::string_view::npos; at = FindText(text, marker, at + 1)) {
      std::size_t i = at + marker.size();
      for (int n = 0; n < segments; ++n) {
        const std::size_t end = ValueEnd(text, i, "/?# \t\r\n");
        Mark(marks, i, end);
        if (end >= text.size() || text[end] != '/') break;
        i = end + 1;
      }
    }
  }
}

void MarkParameters(std::string_view text, Marks& marks) {
  static constexpr std::string_view kNames[] = {"password", "passwd", "pwd", "pass", "client_secret", "secret",
                                                "token", "access_token", "refresh_token", "id_token", "code",
                                                "authorization", "api_key", "apikey", "session", "sessionid"};
  for (std::string_view name : kNames) {
    for (std::size_t at = FindText(text, name); at != std::string_view::npos; at = FindText(text, name, at + 1)) {
      const std::size_t eq = at + name.size();
      if (eq >= text.size() || text[eq] != '=') continue;
      // Only a whole parameter name: after the start, '?', '&', ';' or white space.
      if (at > 0 && std::string_view("?&; \t\r\n").find(text[at - 1]) == std::string_view::npos) continue;
      Mark(marks, eq + 1, ValueEnd(text, eq + 1, "& \t\r\n\"'<>;#"));
    }
  }
}

// prefixAtEnd: a stream's text, whose next read may complete a secret that this one ends with.
void MarkSecrets(std::string_view text, const std::deque<std::string>& secrets, bool prefixAtEnd, Marks& marks) {
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    for (std::size_t at = text.find(s); at != std::string_view::npos; at = text.find(s, at + s.size()))
      Mark(marks, at, at + s.size());
    if (!prefixAtEnd) continue;
    for (std::size_t k = std::min(s.size() - 1, text.size()); k >= kMinSecretPrefix; --k) {
      if (text.substr(text.size() - k) == std::string_view(s).substr(0, k)) {
        Mark(marks, text.size() - k, text.size());
        break;
      }
    }
  }
}

// text[from, end) with each run of marked octets written as the mask.
std::string Render(std::string_view text, std::size_t from, Marks& marks) {
  if (marks.empty()) return std::string(text.substr(from));
  std::sort(marks.begin(), marks.end(), [](const Range& a, const Range& b) { return a.from < b.from; });
  std::string out;
  out.reserve(text.size() - from);
  std::size_t at = from;
  for (std::size_t i = 0; i < marks.size();) {
    std::size_t a = marks[i].from, b = marks[i].to;
    for (++i; i < marks.size() && marks[i].from <= b; ++i) b = std::max(b, marks[i].to);
    if (b <= at) continue;
    a = std::max(a, at);
    out.append(text.substr(at, a - at)).append(kMask);
    at = b;
  }
  out.append(text.substr(at));
  return out;
}

void MarkText(std::string_view text, const std::deque<std::string>& secrets, bool stream, Marks& marks) {
  MarkPaths(text, marks);
  MarkParameters(text, marks);
  MarkSecrets(text, secrets, stream, marks);
}

// HTTP/2 after the preface: frame headers are followed as the octets pass; the payloads of HEADERS,
// PUSH_PROMISE and CONTINUATION (header block fragments, HPACK) are marked whole. bytes[i...] are text[base+i...].
void MarkHeaderBlocks(TkfxLogStreamState& st, std::string_view bytes, std::size_t i, std::size_t base, Marks& marks) {
  while (i < bytes.size()) {
    if (st.payloadLeft > 0) {
      const std::size_t n = std::min<std::size_t>(st.payloadLeft, bytes.size() - i);
      if (st.blockFrame) Mark(marks, base + i, base + i + n);
      i += n;
      st.payloadLeft -= static_cast<std::uint32_t>(n);
      continue;
    }
    st.head[st.headHave++] = static_cast<unsigned char>(bytes[i++]);
    if (st.headHave < sizeof st.head) continue;
    st.headHave = 0;
    st.payloadLeft = (std::uint32_t{st.head[0]} << 16) | (std::uint32_t{st.head[1]} << 8) | st.head[2];
    const unsigned type = st.head[3];
    st.blockFrame = type == 0x1 || type == 0x5 || type == 0x9;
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

TkfxWSIdLogFileServer::TkfxWSIdLogFileServer(std::string fileName, bool unMaskFrames, std::size_t maxQueuedBytes)
    : fileName_(fileName.empty() ? DefaultFileName() : std::move(fileName)),
      unMaskFrames_(unMaskFrames),
      maxQueuedBytes_(maxQueuedBytes) {}

TkfxWSIdLogFileServer::~TkfxWSIdLogFileServer() {
  {
    std::lock_guard<std::mutex> g(queueLock_);
    stopping_ = true;
  }
  queued_.notify_all();
  if (writer_.joinable()) writer_.join();
  if (fd_ >= 0) ::close(fd_);
}

void TkfxWSIdLogFileServer::Open() {
  if (writer_.joinable()) return;
  // Created for its owner only: the log holds whatever the peers sent.
  fd_ = ::open(fileName_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw EkfxException("Cannot open log file " + fileName_ + ": " + std::strerror(errno));
  writer_ = std::thread([this] { WriterLoop(); });
}

void TkfxWSIdLogFileServer::Open(Sink sink) {
  if (writer_.joinable()) return;
  sink_ = std::move(sink);
  writer_ = std::thread([this] { WriterLoop(); });
}

std::string TkfxWSIdLogFileServer::Redact(std::string_view text, const std::deque<std::string>& secrets) {
  Marks marks;
  MarkHeaderLines(text, false, false, false, marks);
  MarkText(text, secrets, false, marks);
  return Render(text, 0, marks);
}

std::string TkfxWSIdLogFileServer::RedactStream(TkfxLogStreamState& st, std::string_view bytes,
                                                const std::deque<std::string>& secrets) {
  // The rules run over the current line's start (or end) and the new octets; only the new ones are written.
  const std::size_t base = st.line.size();
  std::string text;
  text.reserve(base + bytes.size());
  text.append(st.line).append(bytes);
  Marks marks;
  std::size_t frames = 0;
  if (!st.h2 && st.position < kPreface.size()) {
    const std::size_t n = std::min(kPreface.size() - static_cast<std::size_t>(st.position), bytes.size());
    if (bytes.substr(0, n) == kPreface.substr(static_cast<std::size_t>(st.position), n)) {
      if (st.position + n == kPreface.size()) st.h2 = true;
      frames = n;
    } else {
      st.position = kPreface.size();  // not HTTP/2's preface: no later octets are taken for the rest of it
    }
  }
  st.position += bytes.size();
  if (st.h2) MarkHeaderBlocks(st, bytes, frames, base, marks);
  const bool credentialAfter = MarkHeaderLines(text, !st.lineWhole, st.maskRest, st.credentialLine, marks);
  MarkText(text, secrets, true, marks);
  std::string out = Render(text, base, marks);

  // What the next octets' rules need: the line they continue, bounded.
  const std::size_t nl = text.rfind('\n');
  std::string_view rest = text;
  if (nl != std::string::npos) {
    rest.remove_prefix(nl + 1);
    st.lineWhole = true;
    st.maskRest = false;
    st.credentialLine = credentialAfter;
  }
  if (st.lineWhole && rest.size() <= TkfxLogStreamState::kKeepLine) {
    st.line.assign(rest);
  } else {
    if (st.lineWhole) {
      // Its start goes now: whether the rest is a credential is decided while it is at hand.
      std::size_t valueAt = 0;
      st.maskRest = CredentialHeader(rest, valueAt) != Credential::none || CredentialNameSoFar(rest) ||
                    (st.credentialLine && !rest.empty() && IsBlank(rest[0]));
      st.lineWhole = false;
    }
    st.line.assign(rest.substr(rest.size() - std::min(rest.size(), TkfxLogStreamState::kKeepTail)));
  }
  return out;
}

std::string TkfxWSIdLogFileServer::RedactText(std::string_view text) {
  std::shared_lock<std::shared_mutex> g(secretsLock_);
  return Redact(text, secrets_);
}

std::string TkfxWSIdLogFileServer::RedactStreamText(TkfxLogStreamState& state, std::string_view bytes) {
  std::shared_lock<std::shared_mutex> g(secretsLock_);
  return RedactStream(state, bytes, secrets_);
}

void TkfxWSIdLogFileServer::AddSecret(const std::string& secret) {
  if (secret.empty()) return;
  std::unique_lock<std::shared_mutex> g(secretsLock_);
  secrets_.push_back(secret);
  while (secrets_.size() > kMaxSecrets) secrets_.pop_front();
}

std::string TkfxWSIdLogFileServer::Line(const std::string& peer, std::string_view kind, bool stamped,
                                        std::string_view text) {
  std::string line = peer.empty() ? std::string("0.0.0.0:0") : peer;
  line.append(" ").append(kind);
  if (stamped) line.append(Now()).append(": ");
  line.append(text).append("\r\n");
  return line;
}

void TkfxWSIdLogFileServer::Enqueue(std::string line) {
  std::unique_lock<std::mutex> g(queueLock_);
  if (!writer_.joinable() || stopping_) return;
  if (!queue_.empty() && queuedBytes_ + line.size() > maxQueuedBytes_) {
    ++dropsUnsaid_;
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (dropsUnsaid_ > 0) {
    // Where lines were lost, the file says so.
    queue_.push_back(Line("", "Stat ", false, std::to_string(dropsUnsaid_) + " lines dropped"));
    ++enqueued_;
    dropsUnsaid_ = 0;
  }
  const bool wake = queue_.empty();  // else the writer has been woken already and takes this line too
  queuedBytes_ += line.size();
  queue_.push_back(std::move(line));
  ++enqueued_;
  g.unlock();
  if (wake) queued_.notify_one();
}

bool TkfxWSIdLogFileServer::Flush(int timeoutMs) {
  std::unique_lock<std::mutex> g(queueLock_);
  if (!writer_.joinable()) return true;
  if (dropsUnsaid_ > 0) {
    queue_.push_back(Line("", "Stat ", false, std::to_string(dropsUnsaid_) + " lines dropped"));
    ++enqueued_;
    dropsUnsaid_ = 0;
    queued_.notify_one();
  }
  const std::uint64_t target = enqueued_;
  return written_.wait_for(g, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                           [&] { return writtenCount_ >= target; });
}

void TkfxWSIdLogFileServer::WriterLoop() {
  std::deque<std::string> batch;
  std::string joined;
  std::unique_lock<std::mutex> g(queueLock_);
  for (;;) {
    queued_.wait(g, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) {
      if (dropsUnsaid_ > 0) {
        queue_.push_back(Line("", "Stat ", false, std::to_string(dropsUnsaid_) + " lines dropped"));
        ++enqueued_;
        dropsUnsaid_ = 0;
        continue;
      }
      return;  // stopping, with everything written
    }
    batch.swap(queue_);
    queuedBytes_ = 0;
    g.unlock();
    // The disk is written outside the queue's lock: connections go on queueing meanwhile.
    joined.clear();
    for (const std::string& l : batch) joined.append(l);
    WriteOut(joined);
    if (joined.capacity() > maxQueuedBytes_) std::string().swap(joined);
    g.lock();
    writtenCount_ += batch.size();
    batch.clear();
    written_.notify_all();
  }
}

void TkfxWSIdLogFileServer::WriteOut(std::string_view rest) {
  if (sink_) {
    sink_(rest);
    return;
  }
  // One writer with O_APPEND: lines never interleave, whoever else appends to the file.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk loses log lines, never the connection
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TkfxWSIdLogFileServer::Recv(const std::string& peer, std::string_view bytes) {
  Enqueue(Line(peer, "Recv ", true, RedactText(bytes)));
}
void TkfxWSIdLogFileServer::Sent(const std::string& peer, std::string_view bytes) {
  Enqueue(Line(peer, "Sent ", true, RedactText(bytes)));
}
void TkfxWSIdLogFileServer::Stat(const std::string& peer, std::string_view status) {
  Enqueue(Line(peer, "Stat ", false, RedactText(status)));
}
void TkfxWSIdLogFileServer::Decoded(const std::string& peer, std::string_view opCodeName, std::string_view payload) {
  std::string text = "[";
  text.append(opCodeName).append("] ").append(payload);
  Enqueue(Line(peer, "<<-- ", true, RedactText(text)));
}

// --- One connection

void TkfxWSIdLogFileServerConnection::Recv(std::string_view bytes) {
  std::string text;
  {
    std::lock_guard<std::mutex> g(recvLock_);
    text = log_->RedactStreamText(recv_, bytes);
  }
  log_->Enqueue(TkfxWSIdLogFileServer::Line(peer_, "Recv ", true, text));
}

void TkfxWSIdLogFileServerConnection::Sent(std::string_view bytes) {
  // Masked and queued under the direction's lock: sent lines keep the order their masking assumed.
  std::lock_guard<std::mutex> g(sentLock_);
  log_->Enqueue(TkfxWSIdLogFileServer::Line(peer_, "Sent ", true, log_->RedactStreamText(sent_, bytes)));
}

void TkfxWSIdLogFileServerConnection::Stat(std::string_view status) { log_->Stat(peer_, status); }

void TkfxWSIdLogFileServerConnection::Decoded(std::string_view opCodeName, std::string_view payload) {
  log_->Decoded(peer_, opCodeName, payload);
}

void TkfxWSIdLogFileServerConnection::StartHTTP2() {
  std::lock_guard<std::mutex> g(sentLock_);
  sent_.h2 = true;
  sent_.position = kPreface.size();
  sent_.headHave = 0;
  sent_.payloadLeft = 0;
}

void TkfxWSIdLogFileServerConnection::AppendField(std::string& text, std::string_view name, std::string_view value,
                                                  bool sensitive) {
  // One line per field whatever a peer put in it: a line break inside would let a value pose as a field.
  auto append = [&text](std::string_view s) {
    for (char c : s) text.push_back(c == '\r' || c == '\n' ? ' ' : c);
  };
  text.append("\r\n");
  append(name);
  text.append(": ");
  if (sensitive) text.append(kMask);
  else append(value);
}

void TkfxWSIdLogFileServerConnection::WriteFields(bool received, std::string_view what, std::uint32_t stream,
                                                  std::string_view fields) {
  std::string text = "[";
  text.append(what).append(", stream ").append(std::to_string(stream)).append("]").append(fields);
  log_->Enqueue(TkfxWSIdLogFileServer::Line(peer_, received ? "Recv " : "Sent ", true, log_->RedactText(text)));
}

}  // namespace corvane

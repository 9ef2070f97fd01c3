// Request forwarding: the request goes upstream through libcurl on a transfer thread of its own, and the answer
// comes back as a live stream that the response writers (HTTP/1.1 and HTTP/2) send while it arrives, through a
// bounded buffer. The handler's thread waits only for the answer's head.
#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "server/ws_server.h"
#include "support/exceptions.h"

namespace corvane {

namespace {

using Clock = std::chrono::steady_clock;

// Left out in both directions, whatever their case. Lengths and transfer coding describe one hop
// only: curl frames the outgoing body itself and hands over the incoming one already de-chunked.
constexpr const char* kFilteredHeaders[] = {
    "Cache-control",    "Connection",       "Content-Version",    "Content-Disposition", "Content-Encoding",
    "Content-Language", "Content-Type",     "Content-Length",     "Content-Range",       "Date",
    "Last-Modified",    "Expires",          "ETag",               "Pragma",              "Transfer-Encoding",
    "Location",         "Server",           "Proxy-Connection",   "WWW-Authenticate",    "Proxy-Authenticate",
    "Accept-Patch",     "Accept-Ranges"};

bool IsFiltered(const std::string& name) {
  for (const char* f : kFilteredHeaders)
    if (strcasecmp(name.c_str(), f) == 0) return true;
  return false;
}

// Octets of an upstream answer held between the upstream and a client that reads slower (per request).
constexpr std::size_t kBufferedAnswer = 256 * 1024;
constexpr long kConnectTimeOutMs = 10000;

// The tokens of every Connection field (RFC 9110 7.6.1: each names a field meant for this hop only).
std::vector<std::string> ConnectionOptions(const TkfxHeaderList& headers) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < headers.Count(); ++i) {
    if (strcasecmp(headers.Name(i).c_str(), "Connection") != 0) continue;
    const std::string v = headers.Value(i);
    for (std::size_t p = 0; p <= v.size();) {
      std::size_t e = v.find(',', p);
      if (e == std::string::npos) e = v.size();
      std::string t = v.substr(p, e - p);
      t.erase(0, t.find_first_not_of(" \t"));
      t.erase(t.find_last_not_of(" \t") + 1);
      if (!t.empty()) out.push_back(std::move(t));
      p = e + 1;
    }
  }
  return out;
}

// Fields of one hop that never cross to the other leg.
bool IsHopByHop(const std::string& name, const std::vector<std::string>& connectionOptions) {
  static constexpr const char* kHop[] = {
      "Connection", "Keep-Alive",         "Proxy-Connection",    "TE",     "Transfer-Encoding",
      "Upgrade",    "Proxy-Authenticate", "Proxy-Authorization", "Trailer"};
  for (const char* h : kHop)
    if (strcasecmp(name.c_str(), h) == 0) return true;
  for (const auto& t : connectionOptions)
    if (strcasecmp(name.c_str(), t.c_str()) == 0) return true;
  return false;
}

// A decoded path text the application wrote, made fit for a request target.
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7f || c == '%' || c == '?' || c == '#') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path and query asked upstream. Routing looks at the decoded path, but what the handler kept of the client's
// path goes on as the client encoded it ("%2F" and "%3F" stay data, not separators), with the client's query;
// only the part the handler wrote itself (a prefix it put in place of the one it routed on) is encoded here.
std::string ForwardTarget(const TkfxHTTPRequestInfo& req, const std::string& document) {
  const std::string raw = RequestTarget(req);
  const std::size_t q = raw.find('?');
  const std::string_view rawPath = std::string_view(raw).substr(0, q);
  const std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(raw).substr(q);
  // Where each decoded octet of the path starts in the raw one (as PercentDecode reads it).
  std::vector<std::size_t> at;
  at.reserve(rawPath.size() + 1);
  for (std::size_t i = 0; i < rawPath.size(); ++i) {
    at.push_back(i);
    if (rawPath[i] == '%' && i + 2 < rawPath.size() && Hex(rawPath[i + 1]) >= 0 && Hex(rawPath[i + 2]) >= 0) i += 2;
  }
  at.push_back(rawPath.size());
  const std::string& decoded = req.Document;
  if (at.size() != decoded.size() + 1) return EscapePath(document) + std::string(query);  // not this path's decoding
  if (document == decoded) return std::string(rawPath) + std::string(query);
  std::size_t keep = 0;
  while (keep < document.size() && keep < decoded.size() &&
         document[document.size() - 1 - keep] == decoded[decoded.size() - 1 - keep])
    ++keep;
  std::string head = EscapePath(std::string_view(document).substr(0, document.size() - keep));
  std::string_view tail = rawPath.substr(at[decoded.size() - keep]);
  // A target starts with a separator: one the client encoded is not one, so the handler's own text gives it.
  if (head.empty() && keep > 0 && (tail.empty() || tail.front() != '/')) {
    --keep;
    head = EscapePath(std::string_view(document).substr(0, document.size() - keep));
    tail = rawPath.substr(at[decoded.size() - keep]);
  }
  return head + std::string(tail) + std::string(query);
}

// What the transfer thread and the answer's readers share. The thread owns the curl handle; everything here is
// under m.
struct Transfer {
  std::mutex m;
  std::condition_variable cv;
  // The answer's head, complete once headDone.
  bool headDone = false;
  long status = 0;
  TkfxHeaderList headers;
  // The body between the upstream and its reader: data[offset, end) waits to be read.
  std::string data;
  std::size_t offset = 0;
  std::int64_t taken = 0;  // octets read so far
  bool finished = false;   // the transfer is over (failed says how)
  bool failed = false;
  bool timedOut = false;
  std::string error;
  bool abandoned = false;  // nobody reads the answer any more: the transfer stops
  std::function<void()> onAvailable;
  bool armed = false;
  // The request body, read by the transfer: let go (nulled) before its owner frees it.
  TkfxStream* body = nullptr;
  std::int64_t bodySize = 0;
  TkfxMemoryStream noBody;     // what a request without one reads
  Clock::time_point deadline;  // of the whole exchange
  int idleMs = 0;

  std::size_t Buffered() const { return data.size() - offset; }
  // Called with m held; the callback to run once m is let go, if it is armed.
  std::function<void()> Fire() {
    if (!armed || !onAvailable) return {};
    armed = false;
    return onAvailable;
  }
};

// A place among the transfers running at once, counted per client connection and for the server; let go when
// the transfer's thread is done with its upstream connection.
class TransferSlot {
 public:
  TransferSlot() = default;
  // Empty when either count is at its limit (limits of 0 or less: none).
  static TransferSlot Take(std::shared_ptr<std::atomic<int>> conn, int connMax, std::shared_ptr<std::atomic<int>> all,
                           int allMax) {
    TransferSlot s;
    if (!Enter(*conn, connMax)) return s;
    if (!Enter(*all, allMax)) {
      conn->fetch_sub(1);
      return s;
    }
    s.conn_ = std::move(conn);
    s.all_ = std::move(all);
    return s;
  }
  TransferSlot(TransferSlot&& o) noexcept : conn_(std::move(o.conn_)), all_(std::move(o.all_)) {}
  TransferSlot& operator=(TransferSlot&&) = delete;
  ~TransferSlot() { Release(); }
  explicit operator bool() const { return conn_ != nullptr; }
  void Release() {
    if (!conn_) return;
    conn_->fetch_sub(1);
    all_->fetch_sub(1);
    conn_.reset();
    all_.reset();
  }

 private:
  static bool Enter(std::atomic<int>& n, int max) {
    if (max <= 0) {
      n.fetch_add(1);
      return true;
    }
    int v = n.load();
    do {
      if (v >= max) return false;
    } while (!n.compare_exchange_weak(v, v + 1));
    return true;
  }
  std::shared_ptr<std::atomic<int>> conn_, all_;
};

// The transfer's callbacks (on its thread).
struct Callbacks {
  std::shared_ptr<Transfer> t;
  Clock::time_point lastProgress = Clock::now();
  curl_off_t lastDown = 0, lastUp = 0;
};

size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
  auto& cb = *static_cast<Callbacks*>(ud);
  cb.lastProgress = Clock::now();  // the head's octets are the upstream's progress too
  Transfer& t = *cb.t;
  std::string line(p, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  std::lock_guard<std::mutex> g(t.m);
  if (t.headDone) return size * n;  // trailers of a chunked answer: not passed on
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer (a 100 Continue before it): its status, and its own fields only.
    t.headers.Clear();
    const auto sp = line.find(' ');
    t.status = sp == std::string::npos ? 0 : std::atol(line.c_str() + sp + 1);
  } else if (line.empty()) {
    if (t.status >= 200) {
      t.headDone = true;
      t.cv.notify_all();
    }
  } else if (line.find(':') != std::string::npos) {
    t.headers.AddLine(line);
  }
  return size * n;
}

size_t OnBody(char* p, size_t size, size_t n, void* ud) {
  Transfer& t = *static_cast<Callbacks*>(ud)->t;
  std::function<void()> fire;
  {
    std::unique_lock<std::mutex> g(t.m);
    // A client that takes nothing for the idle time, or past the exchange's time, stops the transfer.
    const auto until = std::min(t.deadline, Clock::now() + std::chrono::milliseconds(t.idleMs));
    t.cv.wait_until(g, until, [&] { return t.abandoned || t.Buffered() < kBufferedAnswer; });
    if (t.abandoned) return 0;
    if (t.Buffered() >= kBufferedAnswer) {
      t.error = "The client took none of the forwarded answer in time";
      return 0;
    }
    if (t.offset > 0 && t.offset >= t.data.size() / 2) {
      t.data.erase(0, t.offset);
      t.offset = 0;
    }
    t.data.append(p, size * n);
    t.cv.notify_all();
    fire = t.Fire();
  }
  if (fire) fire();
  return size * n;
}

size_t OnRead(char* p, size_t size, size_t n, void* ud) {
  Transfer& t = *static_cast<Callbacks*>(ud)->t;
  std::lock_guard<std::mutex> g(t.m);
  if (!t.body) return CURL_READFUNC_ABORT;  // the request's record is gone (its answer had begun)
  return t.body->Read(p, size * n);
}

int OnProgress(void* ud, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto& cb = *static_cast<Callbacks*>(ud);
  Transfer& t = *cb.t;
  const auto now = Clock::now();
  if (down != cb.lastDown || up != cb.lastUp) {
    cb.lastDown = down;
    cb.lastUp = up;
    cb.lastProgress = now;
  }
  std::lock_guard<std::mutex> g(t.m);
  if (t.abandoned) return 1;
  if (now - cb.lastProgress > std::chrono::milliseconds(t.idleMs)) {
    t.timedOut = true;
    return 1;
  }
  return 0;
}

// call_once makes simultaneous first requests wait until the global set-up is complete.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// The transfer thread: the whole upstream exchange, then its end for the readers.
void RunTransfer(CurlPtr curl, SlistPtr headers, std::shared_ptr<Transfer> t, TransferSlot slot) {
  Callbacks cb{t};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &cb);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &cb);
  curl_easy_setopt(c, CURLOPT_READDATA, &cb);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &cb);
  const CURLcode rc = curl_easy_perform(c);
  // The upstream connection closes and the place is free before the answer's end is seen: a client that sends
  // its next request on seeing it finds room again.
  headers.reset();
  curl.reset();
  slot.Release();
  std::function<void()> fire;
  {
    std::lock_guard<std::mutex> g(t->m);
    t->finished = true;
    if (rc != CURLE_OK) {
      t->failed = true;
      if (rc == CURLE_OPERATION_TIMEDOUT) t->timedOut = true;
      if (t->error.empty()) t->error = std::string("Forwarding failed: ") + curl_easy_strerror(rc);
    }
    t->cv.notify_all();
    fire = t->Fire();
  }
  if (fire) fire();
}

// The upstream answer's body as its readers see it.
class TkfxForwardedBody : public TkfxLiveStream {
 public:
  TkfxForwardedBody(std::shared_ptr<Transfer> t, std::int64_t length) : t_(std::move(t)), length_(length) {}
  ~TkfxForwardedBody() override {
    std::lock_guard<std::mutex> g(t_->m);
    t_->abandoned = true;
    t_->onAvailable = nullptr;
    t_->cv.notify_all();
  }

  std::size_t Read(void* buffer, std::size_t count) override {
    std::unique_lock<std::mutex> g(t_->m);
    // The transfer ends by its own limits; this bound is only a backstop.
    const auto until = t_->deadline + std::chrono::seconds(5);
    if (!t_->cv.wait_until(g, until, [&] { return t_->Buffered() > 0 || t_->finished; }))
      throw EkfxException("Forwarded answer timed out");
    return TakeLocked(buffer, count);
  }

  TAvailable ReadAvailable(void* buffer, std::size_t count, std::size_t& got) override {
    std::lock_guard<std::mutex> g(t_->m);
    got = 0;
    if (t_->Buffered() > 0) {
      got = TakeLocked(buffer, count);
      return TAvailable::avData;
    }
    if (!t_->finished) {
      t_->armed = true;
      return TAvailable::avNotYet;
    }
    return BrokenOffLocked() ? TAvailable::avFailed : TAvailable::avEnd;
  }

  void SetOnAvailable(std::function<void()> fn) override {
    std::lock_guard<std::mutex> g(t_->m);
    t_->onAvailable = std::move(fn);
  }

  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
    std::lock_guard<std::mutex> g(t_->m);
    if ((origin == TSeekOrigin::soCurrent && offset == 0) ||
        (origin == TSeekOrigin::soBeginning && offset == t_->taken))
      return t_->taken;
    throw EkfxStreamError("A forwarded answer is read once, front to back");
  }
  std::int64_t Size() override { return length_; }

 private:
  std::size_t TakeLocked(void* buffer, std::size_t count) {
    const std::size_t n = std::min(count, t_->Buffered());
    if (n == 0) {
      if (BrokenOffLocked()) throw EkfxException(t_->error.empty() ? "Forwarded answer cut short" : t_->error);
      return 0;
    }
    std::memcpy(buffer, t_->data.data() + t_->offset, n);
    t_->offset += n;
    t_->taken += static_cast<std::int64_t>(n);
    t_->cv.notify_all();  // room for the transfer
    return n;
  }

  // At its end: a failed transfer, or one shorter than it said, breaks the answer off rather than end it.
  bool BrokenOffLocked() const { return t_->failed || (length_ >= 0 && t_->taken < length_); }

  std::shared_ptr<Transfer> t_;
  std::int64_t length_;
};

}  // namespace

// Every kept line ends in CR LF, the last one too; the splitting loops below rely on it.
std::string TkfxWSHTTPServer::FilterForwardHeaders(const TkfxHeaderList& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.Count(); ++i) {
    if (IsFiltered(lines.Name(i))) continue;
    out += lines[i];
    out += "\r\n";
  }
  return out;
}

bool TkfxWSHTTPServer::ForwardHTTPRequest(TkfxWSConnection& conn, TkfxHTTPRequestInfo& req,
                                          TkfxHTTPResponseInfo& resp) {
  if (!OnBeforeForwardHTTP) return false;
  TkfxWSServerForwardHTTP& fwd = conn.Forward_HTTP();
  fwd.Document = req.Document;
  // Each request is routed afresh: one that a kept-alive connection forwarded before does not turn this one on.
  fwd.Enabled = false;
  OnBeforeForwardHTTP(conn, req, fwd);
  if (!fwd.Enabled) return false;

  InitCurlOnce();
  auto t = std::make_shared<Transfer>();
  const int totalMs = std::max(1, Limits.ForwardTimeOut);
  t->idleMs = std::max(1, Limits.ForwardIdleTimeOut);
  t->deadline = Clock::now() + std::chrono::milliseconds(totalMs);
  // Whatever happens, the transfer lets go of the request body before this returns (its record frees it).
  struct LetGoOfBody {
    Transfer& t;
    ~LetGoOfBody() {
      std::lock_guard<std::mutex> g(t.m);
      t.body = nullptr;
    }
  } letGo{*t};
  try {
    CurlPtr curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw EkfxException("Could not create HTTP client");
    CURL* c = curl.get();
    const std::string url = fwd.URL + ForwardTarget(req, fwd.Document);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);  // the target goes as the client sent it: no dot-segment folding
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(kConnectTimeOutMs, totalMs));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(totalMs));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    if (fwd.HasTLSOptions()) {
      auto& tls = fwd.TLSOptions();
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, tls.VerifyCertificate ? 1L : 0L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, tls.VerifyCertificate ? 2L : 0L);
      if (!tls.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, tls.CAFile.c_str());
      if (!tls.CertFile.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, tls.CertFile.c_str());
      if (!tls.KeyFile.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, tls.KeyFile.c_str());
    }

    // Request fields: the client's end to end ones (this hop's and the framing stay here), plus where it came
    // from. The upstream's Host comes from its URL.
    SlistPtr list(nullptr, curl_slist_free_all);
    auto add = [&](const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); };
    const auto hop = ConnectionOptions(req.RawHeaders);
    for (std::size_t i = 0; i < req.RawHeaders.Count(); ++i) {
      const std::string name = req.RawHeaders.Name(i);
      if (IsHopByHop(name, hop)) continue;
      static constexpr const char* kOurs[] = {"Host", "Content-Length", "Expect", "X-Forwarded-For",
                                              "X-Forwarded-Host"};
      if (std::any_of(std::begin(kOurs), std::end(kOurs),
                      [&](const char* o) { return strcasecmp(name.c_str(), o) == 0; }))
        continue;
      add(name + ": " + req.RawHeaders.Value(i));
    }
    add("X-Forwarded-For: " + req.RemoteIP);
    add("X-Forwarded-Host: " + req.Host);
    add("Expect:");  // no 100-continue round trip upstream
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

    TkfxStream* body = req.PostStream.get();
    if (body) body->SetPosition(0);
    t->body = body ? body : &t->noBody;
    t->bodySize = body ? body->Size() : 0;
    curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
    switch (req.CommandType) {
      case THTTPCommandType::hcHEAD: curl_easy_setopt(c, CURLOPT_NOBODY, 1L); break;
      case THTTPCommandType::hcGET: curl_easy_setopt(c, CURLOPT_HTTPGET, 1L); break;
      case THTTPCommandType::hcPOST:
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->bodySize));
        break;
      case THTTPCommandType::hcPUT:
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t->bodySize));
        break;
      case THTTPCommandType::hcDELETE: curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
      case THTTPCommandType::hcTRACE: curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "TRACE"); break;
      case THTTPCommandType::hcOPTION: curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "OPTIONS"); break;
      default: return true;  // no upstream call for other methods
    }

    // Each transfer holds a thread and an upstream connection while its answer goes out, and HTTP/2 takes the
    // next stream as soon as an answer's head is here: past the limits the request is refused at once. (Waiting
    // for a place would hold this thread, which may be the connection's reader that the running answers need for
    // their WINDOW_UPDATEs, or a loop's.)
    TransferSlot slot = TransferSlot::Take(conn.ForwardsCounter(), Limits.ForwardMaxPerConnection, forwardsRunning_,
                                           Limits.ForwardMaxTransfers);
    if (!slot) {
      resp.ResponseNo = 503;
      throw EkfxException("Too many forwarded requests at once");
    }
    // The transfer runs on its own thread, so that the answer can be sent while it arrives; this thread waits
    // for the answer's head only. (The transfer holds only what it shares with the answer's stream.)
    std::thread(RunTransfer, std::move(curl), std::move(list), t, std::move(slot)).detach();
    long status = 0;
    TkfxHeaderList upHeaders;
    {
      std::unique_lock<std::mutex> g(t->m);
      t->cv.wait_until(g, t->deadline + std::chrono::seconds(5), [&] { return t->headDone || t->finished; });
      if (!t->headDone) {
        const bool timedOut = t->timedOut || !t->finished;
        t->abandoned = true;
        t->cv.notify_all();
        resp.ResponseNo = timedOut ? 504 : 502;
        throw EkfxException(t->error.empty() ? "Forwarding timed out" : t->error);
      }
      status = t->status;
      upHeaders = t->headers;  // complete: nothing changes them after the head
    }

    // The answer's fields: this hop's stay upstream, the framing and the record's own fields are ours to write.
    std::int64_t length = -1;
    const auto upHop = ConnectionOptions(upHeaders);
    for (std::size_t i = 0; i < upHeaders.Count(); ++i) {
      const std::string name = upHeaders.Name(i);
      const std::string value = upHeaders.Value(i);
      if (IsHopByHop(name, upHop)) continue;
      if (strcasecmp(name.c_str(), "Content-Length") == 0) {
        length = value.find_first_not_of("0123456789") == std::string::npos && !value.empty() && value.size() < 19
                     ? std::stoll(value)
                     : -1;
      } else if (strcasecmp(name.c_str(), "Content-Type") == 0) {
        resp.ContentType = value;
      } else if (strcasecmp(name.c_str(), "Location") == 0) {
        resp.Location = value;
      } else if (strcasecmp(name.c_str(), "Date") == 0 || strcasecmp(name.c_str(), "Server") == 0) {
        continue;
      } else if (IsFiltered(name)) {
        resp.RawHeaders.Add(name, value);  // the entity's own fields, which the record has no member for
      } else {
        resp.CustomHeaders.Add(name, value);
      }
    }
    resp.ResponseNo = static_cast<int>(status);
    const bool bodyless = req.CommandType == THTTPCommandType::hcHEAD || status == 204 || status == 304;
    if (bodyless) {
      if (length >= 0) resp.ContentLength = length;  // what a GET would have brought
    } else {
      resp.ContentLength = length;
      resp.ContentStream = std::make_unique<TkfxForwardedBody>(t, length);
      // An answer of unknown length ends with the connection where chunks are not understood.
      if (length < 0 && req.Version == "HTTP/1.0") resp.CloseConnection = true;
    }
    if (OnAfterForwardHTTP) OnAfterForwardHTTP(conn, req, resp, nullptr);
  } catch (const std::exception& e) {
    // No answer from upstream (a 504 when it ran out of time, a 503 when too many were running): ours says why in
    // its status alone.
    if (resp.ResponseNo != 504 && resp.ResponseNo != 503) resp.ResponseNo = 502;
    if (resp.ResponseNo == 503) resp.CustomHeaders.Add("Retry-After", "1");
    resp.ContentStream.reset();
    resp.ContentLength = -1;
    if (OnAfterForwardHTTP) {
      try {
        OnAfterForwardHTTP(conn, req, resp, &e);
      } catch (...) {
      }
    }
  }
  return true;
}

}  // namespace corvane

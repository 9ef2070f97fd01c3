/*
 * Runs an HTTP server that takes form uploads, follows their progress, and can open a browser on
 * the upload page. Server events feed the tracker, whose mutex guards both the in-flight map and
 * the saved list; readers get copies. Log text passes through DoLog, which hands it to the
 * main-thread dispatcher helper. Listening addresses and the engine choice are process-wide and
 * must be set before btnStartServerClick, which copies them to the server just before activating
 * it.
 */
#include "app/post_big_file.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "http/multipart.h"
#include "support/dispatcher.h"

extern char** environ;

namespace corvane {

// The form's action repeats kPort and the /file route of WSServerCommandGet, so a change to either
// must be made in this text too.
const char* const THTTPPostBigFile::kUploadPage =
    "<html>\r\n"
    "    <head><title>Corvane - Upload Big File</title></head>\r\n"
    "    <body>\r\n"
    "        <form action=\"http://127.0.0.1:5555/file\" method=\"post\" enctype=\"multipart/form-data\">\r\n"
    "            <input type=\"file\" name=\"file_1\" />\r\n"
    "            <input type=\"submit\" />\r\n"
    "        </form>\r\n"
    "    </body>\r\n"
    "</html>\r\n";

namespace {
// Divides by 1024 until the value is below it, stopping at TiB: 1536 gives "1.5 KiB", while 500
// stays "500 B" because plain bytes print without a decimal.
std::string HumanBytes(double b) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (b >= 1024 && u < 4) {
    b /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", b, units[u]);
  return buf;
}
}  // namespace

bool TUploadTracker::Progress(const void* key, TkfxHTTPRequestInfo& req, std::int64_t received, bool done) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> g(lock_);
  auto [it, fresh] = inFlight_.try_emplace(key);
  Entry& e = it->second;
  // On the first report start equals now, so the elapsed time is 0 and the rate is set to 0
  // instead of dividing by zero. lastReport starts here too, so no line is due in the first
  // second.
  if (fresh) e.start = e.lastReport = now;
  e.info.Received = received;
  double secs = std::chrono::duration<double>(now - e.start).count();
  e.info.Rate = secs > 0 ? received / secs : 0;
  if (!e.nameLooked && received > 0) {
    // The file name sits in the first part header, at the start of the body file.
    e.nameLooked = true;
    // Only a file-backed body is read back here; with another stream type the name stays empty.
    if (auto* f = dynamic_cast<TkfxHandleFileStream*>(req.PostStream.get())) {
      char head[8192];
      auto n = static_cast<ssize_t>(f->ReadAt(0, head, sizeof head));
      if (n > 0) {
        std::string_view text(head, static_cast<std::size_t>(n));
        auto end = text.find("\r\n\r\n");
        // The name is taken only if the blank line that ends the part header lies within the bytes
        // just read, at most 8192. The look happens once per upload.
        if (end != std::string_view::npos) e.info.FileName = SafeFileComponent(GetPartFileName(text.substr(0, end)));
      }
    }
  }
  if (done) {
    e.info.Done = true;
    // Erasing the entry also ends the life of e, so nothing may touch it after this.
    inFlight_.erase(it);
    return false;
  }
  if (now - e.lastReport >= std::chrono::seconds(1)) {
    e.lastReport = now;
    return true;
  }
  return false;
}

// A key with no entry gives a default TUploadInfo, which is also what a caller gets once the
// upload has ended.
TUploadInfo TUploadTracker::Snapshot(const void* key) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = inFlight_.find(key);
  return it == inFlight_.end() ? TUploadInfo{} : it->second.info;
}

void TUploadTracker::Saved(const std::string& path, std::int64_t size) {
  std::lock_guard<std::mutex> g(lock_);
  TUploadInfo info;
  info.SavedPath = path;
  auto slash = path.find_last_of('/');
  info.FileName = slash == std::string::npos ? path : path.substr(slash + 1);
  info.Received = size;
  info.Done = true;
  completed_.push_front(info);
  if (completed_.size() > 10) completed_.pop_back();
}

std::vector<TUploadInfo> TUploadTracker::InFlight() const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<TUploadInfo> out;
  // The map is ordered by key address, so the list does not follow the order in which uploads
  // began.
  for (auto& [k, e] : inFlight_) out.push_back(e.info);
  return out;
}

std::vector<TUploadInfo> TUploadTracker::Completed() const {
  std::lock_guard<std::mutex> g(lock_);
  return {completed_.begin(), completed_.end()};
}

THTTPPostBigFile::THTTPPostBigFile(std::function<void(const std::string&)> logLine)
    : logLine_(std::move(logLine)), alive_(std::make_shared<bool>(true)),
      server_(std::make_unique<TkfxWebSocketHTTPServer>()) {
  TkfxWebSocketHTTPServer& s = *server_;
  s.SetNotifyEvents(neNoSync);
  s.Options.JavascriptFiles = true;
  s.Options.HTMLFiles = false;
  s.Options.SetReadTimeOut(10);
  s.HTTPUploadFiles.RemoveBoundaries = true;
  s.HTTPUploadFiles.MinSize = 0;
  s.SSLOptions.Port = 5555;
  s.SSLOptions.Version = TwsTLSVersions::tls1_3;
  s.SSLOptions.OpenSSL_Options.APIVersion = TwsOpenSSLAPIVersion::oslAPI_1_1;
  s.SSLOptions.OpenSSL_Options.LibPath = TwsOpenSSLLibPath::oslpDefaultFolder;
  s.OnStartup = [this](TkfxWSServer_Indy_Base&) { DoLog("#started"); };
  s.OnShutdown = [this](TkfxWSServer_Indy_Base&) { DoLog("#stopped"); };
  s.OnCommandGet = [this](TkfxContext& c, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) {
    WSServerCommandGet(c, rq, rs);
  };
  s.OnUploadProgress = [this](TkfxContext& c, TkfxHTTPRequestInfo& rq, std::int64_t n, bool done) {
    // Progress comes first in the test so that the tracker stays current even when LogProgress is
    // off.
    if (!uploads_.Progress(&c, rq, n, done) || !LogProgress) return;
    TUploadInfo u = uploads_.Snapshot(&c);
    DoLog("upload " + (u.FileName.empty() ? std::string("(unnamed)") : u.FileName) + ": " + HumanBytes(double(n)) +
          " received, " + HumanBytes(u.Rate) + "/s");
  };
  s.OnUploadFileSaved = [this](const std::string& path, std::int64_t size) {
    uploads_.Saved(path, size);
    if (LogProgress) DoLog("saved " + path + " (" + HumanBytes(double(size)) + ")");
  };
}

// The server's handlers hold a plain this pointer, so the server must go while the tracker and the
// log are still alive. The flag is cleared last, which turns log lines still queued into no-ops.
THTTPPostBigFile::~THTTPPostBigFile() {
  server_.reset();  // deactivates the server first: its shutdown line still reaches the log
  *alive_ = false;
}

std::vector<std::string>& THTTPPostBigFile::BindAddresses() {
  static std::vector<std::string> addresses;
  return addresses;
}

THTTPPostBigFile::TEngineChoice& THTTPPostBigFile::EventLoops() {
  static TEngineChoice choice;
  return choice;
}

void THTTPPostBigFile::btnStartServerClick() {
  if (EventLoops().Threads > 0) {
    server_->IOHandlerOptions.IOHandlerType = TwsIOHandler::iohIOCP;
    server_->IOHandlerOptions.IOCP.IOCPThreads = EventLoops().Threads;
    server_->IOHandlerOptions.IOCP.Engine = EventLoops().Engine;
  }
  if (server_->Bindings().empty())
    for (const auto& a : BindAddresses())
      server_->Bindings().push_back({a, 0, a.find(':') != std::string::npos ? TkfxIPVersion::Id_IPv6
                                                                            : TkfxIPVersion::Id_IPv4, false});
  server_->SetPort(kPort);
  server_->HTTPUploadFiles.StreamType = TwsPostStreamType::pstFileStream;
  server_->SetActive(true);
}

void THTTPPostBigFile::btnStopServerClick() { server_->SetActive(false); }

void THTTPPostBigFile::DoLog(const std::string& text) {
  // Queued to the main thread without waiting; the line is dropped if the log is gone by then.
  std::weak_ptr<bool> alive = alive_;
  // The sink is copied so that the queued call does not reach through this, which may be destroyed
  // by then.
  auto sink = logLine_;
  QueueOrRun([alive, sink, text] {
    auto a = alive.lock();
    if (a && *a && sink) sink(text);
  });
}

void THTTPPostBigFile::WSServerCommandGet(TkfxContext& /*ctx*/, TkfxHTTPRequestInfo& req, TkfxHTTPResponseInfo& resp) {
  if (req.Document == "/post.html") {
    resp.ContentText = kUploadPage;
    resp.ResponseNo = 200;
    resp.ContentType = "text/html";
  } else if (req.Document == "/file") {
    resp.ContentText = "File Received";
    resp.ResponseNo = 200;
    resp.ContentType = "text/html";
  }
}

std::string UploadPageURL() { return "http://127.0.0.1:5555/post.html"; }

namespace {
std::string FindOnPath(const std::string& exe) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t pos = 0;
  // The loop also runs with pos equal to the length, so an empty PATH or a trailing colon yields
  // one empty entry, which is skipped before the loop ends.
  while (pos <= p.size()) {
    auto next = p.find(':', pos);
    std::string dir = p.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    if (!dir.empty() && ::access((dir + "/" + exe).c_str(), X_OK) == 0) return dir + "/" + exe;
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return {};
}
}  // namespace

// True means that an executable was found and the first fork worked; the outcome of the exec in
// the grandchild is not reported back.
bool OpenBrowser(const std::string& name) {
  std::vector<std::string> candidates;
  if (name == "chrome") candidates = {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"};
  else if (name == "firefox") candidates = {"firefox", "firefox-esr"};
  else candidates = {name};
  std::string exe;
  for (const auto& c : candidates)
    if (!(exe = FindOnPath(c)).empty()) break;
  if (exe.empty()) return false;
  // Built before the fork: in a child forked from a multithreaded program only async-signal-safe
  // calls are allowed until exec, and allocating memory is not one.
  std::string url = UploadPageURL();
  // Detached: a double fork hands the browser to init, so no zombie is left behind.
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::fork() != 0) _exit(0);
    ::setsid();
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(url.c_str()), nullptr};
    ::execv(exe.c_str(), argv);
    _exit(127);
  }
  // Reaps the middle process, which exits right after its own fork, so the wait does not last as
  // long as the browser.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return true;
}

}  // namespace corvane

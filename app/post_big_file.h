#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/ws_server.h"

namespace corvane {

// One upload as the window shows it.
struct TUploadInfo {
  std::string FileName;  // empty until the part header has been seen
  std::int64_t Received = 0;
  double Rate = 0;  // bytes per second since the upload began
  bool Done = false;
  std::string SavedPath;
};

// Follows uploads in flight and the latest saved files. Updated from connection threads; read by the window.
class TUploadTracker {
 public:
  // Returns true when a progress line is due for this upload (at most once a second).
  bool Progress(const void* key, TkfxHTTPRequestInfo& req, std::int64_t received, bool done);
  void Saved(const std::string& path, std::int64_t size);
  std::vector<TUploadInfo> InFlight() const;
  std::vector<TUploadInfo> Completed() const;  // newest first, at most 10
  TUploadInfo Snapshot(const void* key) const;

 private:
  struct Entry {
    TUploadInfo info;
    std::chrono::steady_clock::time_point start, lastReport;
    bool nameLooked = false;
  };
  mutable std::mutex lock_;
  std::map<const void*, Entry> inFlight_;
  std::deque<TUploadInfo> completed_;
};

// The upload program without its window: the server, the upload page, the two routes, the log.
// The Qt window and the headless run both drive this object.
class THTTPPostBigFile {
 public:
  static const char* const kUploadPage;  // the nine lines, CR LF after each
  static constexpr int kPort = 5555;

  // DoLog lines go here on the main thread.
  explicit THTTPPostBigFile(std::function<void(const std::string&)> logLine);
  ~THTTPPostBigFile();

  TkfxWebSocketHTTPServer& WSServer() { return *server_; }
  TUploadTracker& Uploads() { return uploads_; }

  void btnStartServerClick();  // port 5555, file streams, activate
  // Addresses to listen on (--bind); empty: every address, IPv4 and IPv6.
  static std::vector<std::string>& BindAddresses();
  // --iocp N / --epoll N / --uring N: connections served by N event-loop threads (0: a thread each).
  struct TEngineChoice {
    int Threads = 0;
    TkfxEventLoopEngine Engine = TkfxEventLoopEngine::eleEpoll;
  };
  static TEngineChoice& EventLoops();
  void btnStopServerClick();
  // Appends a log line on the main thread (at once when called there).
  void DoLog(const std::string& text);
  // When set, progress lines (at most one a second per upload) and saved-file lines are logged too.
  bool LogProgress = false;

  void WSServerCommandGet(TkfxContext& ctx, TkfxHTTPRequestInfo& req, TkfxHTTPResponseInfo& resp);

 private:
  std::function<void(const std::string&)> logLine_;
  std::shared_ptr<bool> alive_;
  TUploadTracker uploads_;
  std::unique_ptr<TkfxWebSocketHTTPServer> server_;
};

// The upload page address, for the browser buttons.
std::string UploadPageURL();
// Starts a browser on the upload page, detached; false when none of the usual names could be started.
bool OpenBrowser(const std::string& name);

}  // namespace corvane

// A minimal keep-alive HTTP server: answers every GET with a short text. Used by benchmarks.
#include <signal.h>

#include <algorithm>
#include <thread>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "server/ws_server.h"

int main(int argc, char** argv) {
  int port = 8080;
  bool pool = false;
  // Event loops, one per core, unless the command line says otherwise (0: a thread per connection).
  int loops = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 64u));
  int workOps = 0;
  bool inlineHandlers = false;
  bool uring = false;
  std::string cert, key, documentRoot, uploadDir;
  bool http2 = false;
  std::vector<std::pair<std::string, std::string>> forwards;  // path prefix, upstream URL
  int forwardIdle = 0;
  int headTimeOut = -1, keepAliveTimeOut = -1, bodyIdleTimeOut = -1;  // ms; -1: the library's default
  int writeTimeOut = 0;                                               // ms; 0: not set
  bool count = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) port = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--pool") == 0) pool = true, loops = 0;
    else if (std::strcmp(argv[i], "--threads") == 0) loops = 0;
    else if ((std::strcmp(argv[i], "--iocp") == 0 || std::strcmp(argv[i], "--epoll") == 0) && i + 1 < argc)
      loops = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--uring") == 0 && i + 1 < argc) {
      loops = std::atoi(argv[++i]);
      uring = true;
    } else if (std::strcmp(argv[i], "--inline") == 0) {
      inlineHandlers = true;  // its handler never blocks: it may run on the loop threads
    } else if (std::strcmp(argv[i], "--work-ops") == 0 && i + 1 < argc) {
      workOps = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--tls-cert") == 0 && i + 1 < argc) {
      cert = argv[++i];
    } else if (std::strcmp(argv[i], "--tls-key") == 0 && i + 1 < argc) {
      key = argv[++i];
    } else if (std::strcmp(argv[i], "--http2") == 0) {
      http2 = true;
    } else if (std::strcmp(argv[i], "--document-root") == 0 && i + 1 < argc) {
      documentRoot = argv[++i];
    } else if (std::strcmp(argv[i], "--upload-dir") == 0 && i + 1 < argc) {
      uploadDir = argv[++i];
    } else if (std::strcmp(argv[i], "--head-timeout") == 0 && i + 1 < argc) {
      headTimeOut = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--keepalive-timeout") == 0 && i + 1 < argc) {
      keepAliveTimeOut = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--body-idle-timeout") == 0 && i + 1 < argc) {
      bodyIdleTimeOut = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--write-timeout") == 0 && i + 1 < argc) {
      writeTimeOut = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--count") == 0) {
      count = true;
    } else if (std::strcmp(argv[i], "--forward") == 0 && i + 1 < argc && std::strchr(argv[i + 1], '=')) {
      const std::string rule = argv[++i];
      forwards.emplace_back(rule.substr(0, rule.find('=')), rule.substr(rule.find('=') + 1));
    } else if (std::strcmp(argv[i], "--forward-idle") == 0 && i + 1 < argc) {
      forwardIdle = std::atoi(argv[++i]);
    } else {
      std::cerr << "usage: http_hello [--port N] [--threads | --pool | --iocp|--epoll THREADS | --uring THREADS] [--work-ops N]\n"
                   "                  [--inline]\n"
                   "                  [--tls-cert PEM --tls-key PEM] [--http2] [--document-root DIR] [--upload-dir DIR]\n"
                   "                  [--head-timeout MS] [--keepalive-timeout MS] [--body-idle-timeout MS]\n"
                   "                  [--write-timeout MS] [--count]\n"
                   "                  [--forward PREFIX=URL]... [--forward-idle MS]\n"
                   "  serving:         epoll loops, one per core, unless told: --threads gives every connection a thread\n"
                   "                   of its own (--pool: from a pool), --epoll/--uring N that many loops\n"
                   "  --http2:         accept HTTP/2 (prior knowledge; with TLS also ALPN \"h2\")\n"
                   "  --document-root: serve the files under DIR\n"
                   "  --upload-dir:    multipart uploads posted to /file are saved in DIR\n"
                   "  --head-timeout:  time for a request head (HTTP/2: the preface, a header block); 30000\n"
                   "  --keepalive-timeout: time an idle kept-alive connection waits (HTTP/2: no open stream); 15000\n"
                   "  --body-idle-timeout: time a request body may pause (HTTP/2: the stream is reset); 60000\n"
                   "  --write-timeout: time an answer may wait with no octet taken by the peer before the\n"
                   "                   connection is closed; without it the body idle time\n"
                   "  --count:         GET /count answers how many requests the handler has run for (itself not\n"
                   "                   counted)\n"
                   "  --forward:       requests under the path PREFIX go to the server at URL (scheme, host, port),\n"
                   "                   PREFIX taken off the path: --forward /api=http://127.0.0.1:9000\n"
                   "  --forward-idle:  ms an upstream may stay silent before the request ends (504)\n";
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  corvane::TkfxWebSocketHTTPServer server;
  server.SetNotifyEvents(corvane::neNoSync);
  server.SetPort(port);
  server.SetKeepAlive(true);
  server.SetThreadPool(pool);
  if (loops > 0) {
    server.IOHandlerOptions.IOHandlerType = corvane::TwsIOHandler::iohIOCP;
    server.IOHandlerOptions.IOCP.IOCPThreads = loops;
    if (uring) server.IOHandlerOptions.IOCP.Engine = corvane::TkfxEventLoopEngine::eleIoUring;
    if (workOps > 0) server.IOHandlerOptions.IOCP.WorkOpThreads = workOps;
    server.IOHandlerOptions.IOCP.InlineHandlers = inlineHandlers;
  }
  if (!cert.empty() || !key.empty()) {
    server.SSLOptions.CertFile = cert;
    server.SSLOptions.KeyFile = key;
    server.SetSSL(true);
  }
  server.HTTP2Options.Enabled = http2;
  if (headTimeOut >= 0) server.Limits.HeadTimeOut = headTimeOut;
  if (keepAliveTimeOut >= 0) server.Limits.KeepAliveTimeOut = keepAliveTimeOut;
  if (bodyIdleTimeOut >= 0) server.Limits.BodyIdleTimeOut = bodyIdleTimeOut;
  if (writeTimeOut > 0) server.Options.WriteTimeOut = writeTimeOut;
  if (!documentRoot.empty()) server.SetDocumentRoot(documentRoot);
  if (!uploadDir.empty()) {
    // As the upload program does: multipart bodies go to a file in the folder, the files are extracted there.
    if (uploadDir.back() != '/') uploadDir += '/';
    server.HTTPUploadFiles.StreamType = corvane::TwsPostStreamType::pstFileStream;
    server.HTTPUploadFiles.SaveDirectory = uploadDir;
    server.HTTPUploadFiles.RemoveBoundaries = true;
    server.HTTPUploadFiles.MinSize = 0;
  }
  if (forwardIdle > 0) server.Limits.ForwardIdleTimeOut = forwardIdle;
  if (!forwards.empty()) {
    server.OnBeforeForwardHTTP = [forwards](corvane::TkfxWSConnection&, corvane::TkfxHTTPRequestInfo& req,
                                            corvane::TkfxWSServerForwardHTTP& f) {
      for (const auto& [prefix, url] : forwards) {
        // Whole segments only: "/api" routes "/api" and "/api/x", not "/apix".
        const std::string& doc = req.Document;
        if (doc.compare(0, prefix.size(), prefix) != 0 || (doc.size() > prefix.size() && prefix.back() != '/' &&
                                                           doc[prefix.size()] != '/'))
          continue;
        f.Enabled = true;
        f.URL = url;
        f.Document = doc.substr(prefix.size());
        if (f.Document.empty() || f.Document.front() != '/') f.Document.insert(0, "/");
        return;
      }
    };
  }
  server.Bindings().push_back({"127.0.0.1", port, corvane::TkfxIPVersion::Id_IPv4, false});
  static std::atomic<long> handled{0};
  server.OnCommandGet = [count](corvane::TkfxContext&, corvane::TkfxHTTPRequestInfo& req,
                                corvane::TkfxHTTPResponseInfo& resp) {
    resp.ContentType = "text/plain";
    if (count && req.Document == "/count") {
      resp.ContentText = std::to_string(handled.load());
      return;
    }
    if (count) ++handled;
    if (req.CommandType == corvane::THTTPCommandType::hcPOST && req.Document == "/file") {
      resp.ContentText = req.PostStreamComplete ? "uploaded" : "upload failed";
      return;
    }
    resp.ContentText = "Hello, World!";
  };
  try {
    server.SetActive(true);
  } catch (const std::exception& e) {
    std::cerr << "http_hello: " << e.what() << std::endl;
    return 1;
  }
  std::cout << "listening on 127.0.0.1:" << port << (server.SSL() ? " (TLS)" : "") << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  server.SetActive(false);
  return 0;
}

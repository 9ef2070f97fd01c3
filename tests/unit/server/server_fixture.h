/*
 * Builds a configured but inactive server before each test, so a test can still change options,
 * bindings and handlers before it calls Start. The handlers installed here run on the server's
 * threads and report back through atomic counters. A separate helper ties a scratch folder's
 * lifetime to an object.
 */
#pragma once
#include <cstdlib>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "server/ws_server.h"
#include "support/exceptions.h"
#include "tests/unit/test_client.h"

namespace corvane::testing {

// A server on an ephemeral loopback port with counting handlers.
class ServerTest : public ::testing::Test {
 protected:
  // May be called again within a test to get a new server; the counters and onGet carry over.
  void SetUp() override {
    server = std::make_unique<TkfxWebSocketHTTPServer>();
    server->SetNotifyEvents(neNoSync);
    // CORVANE_TEST_LOOPS=epoll|uring runs every server test on two event-loop threads instead of a thread per
    // connection (the test runner does both).
    if (const char* loops = std::getenv("CORVANE_TEST_LOOPS"); loops && *loops) {
      server->IOHandlerOptions.IOHandlerType = TwsIOHandler::iohIOCP;
      server->IOHandlerOptions.IOCP.IOCPThreads = 2;
      server->IOHandlerOptions.IOCP.WorkOpThreads = 4;
      // Any non-empty value other than "uring" selects epoll.
      server->IOHandlerOptions.IOCP.Engine =
          std::string(loops) == "uring" ? TkfxEventLoopEngine::eleIoUring : TkfxEventLoopEngine::eleEpoll;
    }
    server->SetPort(0);
    server->Bindings().push_back({"127.0.0.1", 0, TkfxIPVersion::Id_IPv4, false});
    server->OnStartup = [this](TkfxWSServer_Indy_Base&) { ++startups; };
    server->OnShutdown = [this](TkfxWSServer_Indy_Base&) { ++shutdowns; };
    server->OnCommandGet = [this](TkfxContext& c, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) {
      ++commands;
      // Looked up at each request, so a test may set onGet after SetUp.
      if (onGet) onGet(c, rq, rs);
    };
    server->OnUnknownProtocol = [this](TkfxWSConnection&, bool& accept) {
      ++unknowns;
      accept = false;
    };
  }
  // Destroys the server while the members of derived fixtures, which its handlers may use, still
  // exist.
  void TearDown() override { server.reset(); }

  int Start() {
    server->SetActive(true);
    return Port();
  }
  // Needs a started server: the configured port is 0, and the real number exists only once bound.
  int Port() { return server->BoundPorts().at(0); }

  std::unique_ptr<TkfxWebSocketHTTPServer> server;
  std::atomic<int> startups{0}, shutdowns{0}, commands{0}, unknowns{0};
  TkfxHTTPServer::CommandEvent onGet;
};

// A fresh folder under the system temp dir, removed afterwards.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp overwrites the X's in place, hence a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error code, a failed removal doesn't throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string Dir() const { return path.string() + "/"; }
};

}  // namespace corvane::testing

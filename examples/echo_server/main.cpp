// Echoes every WebSocket text and binary message back; for interop tests and benchmarks.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "security/jwt.h"
#include "server/ws_server.h"
#include "support/dispatcher.h"
#include "support/text.h"

namespace {
using namespace corvane;
void Usage() {
  std::cerr << "usage: echo_server [--port N] [--bind ADDR] [--permessage-deflate] [--deflate-frame]\n"
               "                   [--validate-utf8] [--fragmented buffer|fragmented|all]\n"
               "                   [--notify nosync|async|sync] [--protocols a,b]\n"
               "                   [--threads | --iocp|--epoll THREADS | --uring THREADS]\n"
               "                   [--close-after N] [--log-events] [--heartbeat INTERVAL,TIMEOUT]\n"
               "                   [--log-file PATH] [--sse] [--flash] [--tls-cert PEM --tls-key PEM] [--http2]\n"
               "  serving:         epoll loops, one per core, unless told: --threads gives every connection a thread of\n"
               "                   its own, --epoll/--uring N that many loops on epoll or io_uring\n"
               "  --tls-cert/--tls-key: TLS on the port (HTTPS, WSS) with this certificate and key\n"
               "  --http2:         accept HTTP/2 (with TLS, ALPN then answers \"h2\" to clients offering it)\n"
               "  --flash:         answer Flash socket-policy requests with the policy (all domains, all ports)\n"
               "  --close-after N: after echoing N messages on a connection the server closes it (1000, \"done\")\n"
               "  --log-events:    prints a line per connect and disconnect (with the close code received)\n"
               "  authentication:  [--auth-users u1=p1,u2=p2] [--basic] [--url-auth] [--session-auth]\n"
               "                   [--allow-non-auth] [--auth-close-code N] [--jwt-hs256-secret S]\n"
               "                   [--jwt-rs256-pubkey FILE] [--jwt-es256-pubkey FILE]\n";
}
TkfxLines ReadLines(const std::string& path) {
  std::ifstream f(path);
  if (!f) {
    std::cerr << "echo_server: cannot read " << path << std::endl;
    std::exit(2);
  }
  TkfxLines lines;
  for (std::string l; std::getline(f, l);) lines.push_back(Trim(l));
  return lines;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace corvane;
  int port = 9001;
  std::string protocols;
  std::string bind = "127.0.0.1";
  TkfxWebSocketHTTPServer server;
  server.SetNotifyEvents(neNoSync);
  server.Options.CleanDisconnect = true;  // protocol errors are answered with their close code
  // Authentication: any of its flags switches it on; URL and session logins only when asked for.
  auto& auth = server.Authentication;
  auth.URL.Enabled = auth.Session.Enabled = false;
  TkfxHTTPComponentServer_JWT jwt;
  auto jwtOptions = jwt.JWTOptions();
  int authCloseCode = 0;
  int closeAfter = 0;
  bool logEvents = false;
  // Event loops, one per core, unless the command line says otherwise.
  server.IOHandlerOptions.IOHandlerType = TwsIOHandler::iohIOCP;
  server.IOHandlerOptions.IOCP.IOCPThreads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 64u));
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") port = std::atoi(next().c_str());
    else if (a == "--close-after") closeAfter = std::atoi(next().c_str());
    else if (a == "--log-events") logEvents = true;
    else if (a == "--bind") bind = next();
    else if (a == "--tls-cert") {
      server.SSLOptions.CertFile = next();
      server.SetSSL(true);
    } else if (a == "--tls-key") {
      server.SSLOptions.KeyFile = next();
      server.SetSSL(true);
    } else if (a == "--http2") server.HTTP2Options.Enabled = true;
    else if (a == "--permessage-deflate") server.Extensions.PerMessage_Deflate.Enabled = true;
    else if (a == "--deflate-frame") server.Extensions.DeflateFrame.Enabled = true;
    else if (a == "--validate-utf8") server.Options.ValidateUTF8 = true;
    else if (a == "--threads") server.IOHandlerOptions.IOHandlerType = TwsIOHandler::iohDefault;
    else if (a == "--epoll" || a == "--iocp") {
      // Established connections are served by an epoll loop instead of a thread each.
      server.IOHandlerOptions.IOHandlerType = TwsIOHandler::iohIOCP;
      server.IOHandlerOptions.IOCP.IOCPThreads = std::atoi(next().c_str());
    } else if (a == "--uring") {
      // The same loops on io_uring: one kernel entry per batch of receives and sends.
      server.IOHandlerOptions.IOHandlerType = TwsIOHandler::iohIOCP;
      server.IOHandlerOptions.IOCP.IOCPThreads = std::atoi(next().c_str());
      server.IOHandlerOptions.IOCP.Engine = TkfxEventLoopEngine::eleIoUring;
    }
    else if (a == "--fragmented") {
      std::string m = next();
      server.Options.FragmentedMessages = m == "fragmented" ? TwsFragmentedMessages::frgOnlyFragmented
                                          : m == "all"      ? TwsFragmentedMessages::frgAll
                                                            : TwsFragmentedMessages::frgOnlyBuffer;
    } else if (a == "--notify") {
      std::string m = next();
      server.SetNotifyEvents(m == "async" ? neAsynchronous : m == "sync" ? neSynchronous : neNoSync);
    } else if (a == "--protocols") {
      protocols = next();
    } else if (a == "--sse") {
      // Browsers (or clients) without WebSocket: an event stream to receive, posts to "/kfx/xhr/<its id>" to send.
      server.FallBack.ServerSentEvents.Enabled = true;
    } else if (a == "--flash") {
      server.FallBack.Flash.Enabled = true;
    } else if (a == "--log-file") {
      // Every byte each connection receives and sends, and each message as read, with credentials masked.
      server.LogFile.Enabled = true;
      server.LogFile.FileName = next();
    } else if (a == "--heartbeat") {
      if (!server.HeartBeat.Parse(next())) {
        std::cerr << "echo_server: --heartbeat takes INTERVAL,TIMEOUT in seconds (INTERVAL at least 1)\n";
        return 2;
      }
    } else if (a == "--auth-users") {
      auth.Enabled = true;
      for (const auto& pair : SplitString(next(), ','))
        if (pair.find('=') != std::string::npos) auth.AuthUsers.Add(pair);
    } else if (a == "--basic") {
      auth.Enabled = auth.Basic.Enabled = true;
    } else if (a == "--url-auth") {
      auth.Enabled = auth.URL.Enabled = true;
    } else if (a == "--session-auth") {
      auth.Enabled = auth.Session.Enabled = true;
    } else if (a == "--allow-non-auth") {
      auth.Enabled = auth.AllowNonAuth = true;
    } else if (a == "--auth-close-code") {
      auth.Enabled = true;
      authCloseCode = std::atoi(next().c_str());
    } else if (a == "--jwt-hs256-secret") {
      auth.Enabled = true;
      auth.JWT.JWT = &jwt;
      jwtOptions.Algorithms.HS.Secret = next();
    } else if (a == "--jwt-rs256-pubkey") {
      auth.Enabled = true;
      auth.JWT.JWT = &jwt;
      jwtOptions.Algorithms.RS.PublicKey = ReadLines(next());
    } else if (a == "--jwt-es256-pubkey") {
      auth.Enabled = true;
      auth.JWT.JWT = &jwt;
      jwtOptions.Algorithms.ES.PublicKey = ReadLines(next());
    } else {
      Usage();
      return 2;
    }
  }
  jwt.SetJWTOptions(jwtOptions);
  if (authCloseCode > 0) {
    // A refused client completes the handshake and is then closed with this code.
    server.OnAuthentication = [authCloseCode](TkfxWSConnection& c, const std::string&, const std::string&, bool& ok) {
      if (!ok) c.SetAuthenticationCloseCode(authCloseCode);
    };
  }
  // Plain HTTP requests that pass the gate learn who they are.
  server.OnCommandGet = [](TkfxContext&, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) {
    rs.ContentType = "text/plain";
    rs.ContentText = "hello " + (rq.AuthUsername.empty() ? std::string("anonymous") : rq.AuthUsername) + "\n";
  };
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  TkfxMainLoop loop;
  SetMainThreadDispatcher(&loop);
  auto conn = [](TkfxWSConnection& c) -> TkfxWSConnectionServer& { return static_cast<TkfxWSConnectionServer&>(c); };
  // What the echo keeps per connection (touched only by the connection's own reading thread).
  struct EchoState {
    bool inMessage = false;  // a fragmented message is being echoed
    int echoed = 0;
  };
  auto state = [](TkfxWSConnection& c) -> EchoState& {
    if (!c.Data.has_value()) c.Data = EchoState{};
    return *std::any_cast<EchoState>(&c.Data);
  };
  auto echoed = [&](TkfxWSConnection& c) {
    if (closeAfter > 0 && ++state(c).echoed == closeAfter) conn(c).Close(1000, "done");
  };
  // Fragments are echoed as they come (text or binary frames of one message); whole messages as messages.
  server.OnMessage = [&](TkfxWSConnection& c, const std::string& text) {
    if (server.Options.FragmentedMessages == TwsFragmentedMessages::frgOnlyBuffer ||
        server.Options.FragmentedMessages == TwsFragmentedMessages::frgAll) {
      conn(c).WriteData(text);
      echoed(c);
    }
  };
  server.OnBinary = [&](TkfxWSConnection& c, TkfxMemoryStream& data) {
    if (server.Options.FragmentedMessages != TwsFragmentedMessages::frgOnlyFragmented) {
      conn(c).WriteBinary(data.DataString());
      echoed(c);
    }
  };
  server.OnFragmented = [&](TkfxWSConnection& c, TkfxMemoryStream& data, TOpcode opCode, bool continuation) {
    if (server.Options.FragmentedMessages != TwsFragmentedMessages::frgOnlyFragmented) return;
    auto& w = conn(c);
    // Fragments carry the message's opcode; a new message starts after a fragment that ended one.
    auto& st = state(c);
    bool first = !st.inMessage;
    st.inMessage = continuation;
    TwsStreaming mode = first ? (continuation ? TwsStreaming::stmFirst : TwsStreaming::stmNone)
                              : (continuation ? TwsStreaming::stmContinue : TwsStreaming::stmLast);
    if (opCode == TOpcode::opBinary) w.WriteBinary(data.DataString(), 0, mode);
    else w.WriteData(data.DataString(), 0, mode);
    if (!continuation) echoed(c);
  };
  if (logEvents) {
    server.OnConnect = [](TkfxWSConnection& c) {
      std::cout << "connect " << c.Guid() << " from " << c.IP() << ":" << c.Port() << std::endl;
    };
    server.OnDisconnect = [](TkfxWSConnection& c, int code) {
      std::cout << "disconnect " << c.Guid() << " code " << code << " received " << c.RecBytes() << " sent "
                << c.SendBytes() << std::endl;
    };
  }
  server.OnError = [](TkfxWSConnection&, const std::string& e) { std::cerr << "error: " << e << std::endl; };
  // Protocols registered by name take copies of the handlers above, so they come after them.
  for (const auto& name : SplitString(protocols, ','))
    if (!name.empty()) server.RegisterProtocol(name);
  server.SetPort(port);
  server.Bindings().push_back({bind, port, bind.find(':') != std::string::npos ? TkfxIPVersion::Id_IPv6
                                                                                : TkfxIPVersion::Id_IPv4, false});
  try {
    server.SetActive(true);
  } catch (const std::exception& e) {
    std::cerr << "echo_server: " << e.what() << std::endl;
    return 1;
  }
  std::cout << "echo_server listening on " << bind << ":" << port << (server.SSL() ? " (TLS)" : "");
  if (server.IOHandlerOptions.IOHandlerType == TwsIOHandler::iohIOCP)
    std::cout << " (event loops on "
              << (server.RunningEventLoopEngine() == TkfxEventLoopEngine::eleIoUring ? "io_uring" : "epoll") << ")";
  std::cout << std::endl;
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&set, &sig);
    loop.Quit();
  });
  loop.Run();
  waiter.join();
  server.SetActive(false);
  SetMainThreadDispatcher(nullptr);
  return 0;
}

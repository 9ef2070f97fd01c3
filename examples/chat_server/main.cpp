// A chat server: channels, broadcasts and messages to one client, driven by JSON text messages from any
// WebSocket client. Shows how an application reaches its live connections.
//
//   {"op":"whoami"}                                   -> {"op":"whoami","guid":"{...}"}
//   {"op":"subscribe","channel":"news"}               -> {"op":"subscribed","channel":"news"}
//   {"op":"unsubscribe","channel":"news"}             -> {"op":"unsubscribed","channel":"news"}
//   {"op":"publish","channel":"news","text":"hi"}     -> {"op":"published"}; the channel's members get
//        {"op":"message","channel":"news","from":"{sender}","text":"hi"}
//      optional: "protocol" (only clients of that sub-protocol; without it, only clients without one),
//      "include" and "exclude" (arrays of GUIDs); no channel: every client
//   {"op":"send","to":"{guid}","text":"hi"}           -> {"op":"sent","to":"{guid}","ok":true|false}; the
//        client with that GUID gets {"op":"message","from":"{sender}","text":"hi"}
// Anything else gets {"op":"error","error":"..."} and the connection stays. With --html-files a browser opens the
// built-in test page at "/", which speaks these messages over WebSocket or (with --sse) an event stream.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "json/json.h"
#include "server/ws_server.h"
#include "support/dispatcher.h"
#include "support/text.h"

namespace {
using namespace corvane;

void Usage(std::ostream& out) {
  out << "usage: chat_server [--port N] [--bind ADDR] [--threads | --epoll N | --uring N] [--protocols a,b]\n"
         "                   [--heartbeat INTERVAL,TIMEOUT] [--log-file PATH] [--unmask-frames on|off]\n"
         "                   [--sse] [--flash] [--html-files] [--notify nosync|async|sync]\n"
         "                   [--tls-cert PEM --tls-key PEM]\n"
         "  --port N          port to listen on (9002)\n"
         "  --bind ADDR       address to listen on (127.0.0.1)\n"
         "  --threads         give every connection a thread of its own (default: epoll loops, one per core)\n"
         "  --epoll N         serve connections on N epoll event-loop threads\n"
         "  --uring N         the same loops on io_uring\n"
         "  --protocols a,b   sub-protocols clients may choose (publish's \"protocol\" reaches only those)\n"
         "  --heartbeat I,T   ping every client each I seconds; drop one whose pings go unanswered T seconds\n"
         "                    (T 0: never drop)\n"
         "  --sse             event streams (Accept: text/event-stream) for clients without WebSocket; they\n"
         "                    send by posting to /kfx/xhr/<the id their stream begins with>\n"
         "  --flash           answer Flash socket-policy requests (old plug-in clients)\n"
         "  --notify MODE     where the handlers run: nosync (where the message was read, the default), async\n"
         "                    (on the main thread, the reader goes on) or sync (on the main thread, the reader waits)\n"
         "  --html-files      serve the built-in test page: open http://ADDR:PORT/ in a browser\n"
         "  --log-file PATH   the traffic log: bytes in and out and each message read, credentials masked\n"
         "  --unmask-frames on|off  with --log-file: also log each message as read (on)\n"
         "  --tls-cert PEM    TLS on the port (HTTPS, WSS) with this certificate (and chain)\n"
         "  --tls-key PEM     the certificate's private key\n"
         "  --help            this text\n";
}

// A string member as stored (JSON escapes kept, so it can be written back into JSON as it is); ok is false when
// the member is there but is no string.
std::string Member(TkfxJSON& doc, const char* name, bool& ok) {
  auto node = doc.GetNode(name);
  if (!node) return {};
  if (node->JSONType() != TkfxJSONtype::kfxJSONString) {
    ok = false;
    return {};
  }
  return node->ValueText();
}

// A list of strings as comma-separated text; ok is false when it is no list of strings.
std::string GuidList(TkfxJSON& doc, const char* name, bool& ok) {
  auto node = doc.GetNode(name);
  if (!node) return {};
  if (node->JSONType() != TkfxJSONtype::kfxJSONList) {
    ok = false;
    return {};
  }
  std::string out;
  for (std::size_t i = 0; i < node->Count(); ++i) {
    auto item = node->GetItem(i);
    if (!item || item->JSONType() != TkfxJSONtype::kfxJSONString) {
      ok = false;
      return {};
    }
    if (!out.empty()) out += ',';
    out += item->ValueText();
  }
  return out;
}

std::string Error(const std::string& why) { return R"({"op":"error","error":")" + EscapeJSONString(why) + "\"}"; }

}  // namespace

int main(int argc, char** argv) {
  int port = 9002;
  std::string bind = "127.0.0.1", protocols;
  TkfxWebSocketHTTPServer server;
  server.SetNotifyEvents(neNoSync);  // handlers run where the message was read
  // Event loops, one per core, unless the command line says otherwise.
  server.IOHandlerOptions.IOHandlerType = TwsIOHandler::iohIOCP;
  server.IOHandlerOptions.IOCP.IOCPThreads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 64u));
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage(std::cerr);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") {
      port = std::atoi(next().c_str());
    } else if (a == "--bind") {
      bind = next();
    } else if (a == "--threads") {
      server.IOHandlerOptions.IOHandlerType = TwsIOHandler::iohDefault;
    } else if (a == "--epoll" || a == "--uring") {
      server.IOHandlerOptions.IOHandlerType = TwsIOHandler::iohIOCP;
      server.IOHandlerOptions.IOCP.IOCPThreads = std::atoi(next().c_str());
      if (a == "--uring") server.IOHandlerOptions.IOCP.Engine = TkfxEventLoopEngine::eleIoUring;
    } else if (a == "--protocols") {
      protocols = next();
    } else if (a == "--tls-cert") {
      server.SSLOptions.CertFile = next();
      server.SetSSL(true);
    } else if (a == "--tls-key") {
      server.SSLOptions.KeyFile = next();
      server.SetSSL(true);
    } else if (a == "--sse") {
      // Browsers (or clients) without WebSocket: an event stream to receive, posts to "/kfx/xhr/<its id>" to send.
      server.FallBack.ServerSentEvents.Enabled = true;
    } else if (a == "--flash") {
      server.FallBack.Flash.Enabled = true;
    } else if (a == "--notify") {
      const std::string m = next();
      if (m != "nosync" && m != "async" && m != "sync") {
        std::cerr << "chat_server: --notify takes nosync, async or sync\n";
        return 2;
      }
      server.SetNotifyEvents(m == "async" ? neAsynchronous : m == "sync" ? neSynchronous : neNoSync);
    } else if (a == "--html-files") {
      server.Options.HTMLFiles = true;
    } else if (a == "--unmask-frames") {
      const std::string v = next();
      if (v != "on" && v != "off") {
        std::cerr << "chat_server: --unmask-frames takes on or off\n";
        return 2;
      }
      server.LogFile.UnMaskFrames = v == "on";
    } else if (a == "--log-file") {
      // Every byte each connection receives and sends, and each message as read, with credentials masked.
      server.LogFile.Enabled = true;
      server.LogFile.FileName = next();
    } else if (a == "--heartbeat") {
      if (!server.HeartBeat.Parse(next())) {
        std::cerr << "chat_server: --heartbeat takes INTERVAL,TIMEOUT in seconds (INTERVAL at least 1)\n";
        return 2;
      }
    } else if (a == "--help" || a == "-h") {
      Usage(std::cout);
      return 0;
    } else {
      std::cerr << "chat_server: unknown option " << a << "\n";
      Usage(std::cerr);
      return 2;
    }
  }

  auto reply = [](TkfxWSConnection& c, const std::string& text) {
    static_cast<TkfxWSConnectionServer&>(c).WriteData(text);
  };
  server.OnMessage = [&](TkfxWSConnection& c, const std::string& text) {
    TkfxJSON doc;
    if (!doc.Read(text) || doc.IsArray() || doc.Count() == 0) return reply(c, Error("not a JSON object"));
    bool ok = true;
    const std::string op = Member(doc, "op", ok);
    const std::string channel = Member(doc, "channel", ok);
    const std::string body = Member(doc, "text", ok);
    const std::string protocol = Member(doc, "protocol", ok);
    const std::string to = Member(doc, "to", ok);
    const std::string include = GuidList(doc, "include", ok);
    const std::string exclude = GuidList(doc, "exclude", ok);
    if (!ok) return reply(c, Error("\"op\", \"channel\", \"text\", \"protocol\" and \"to\" are strings; "
                                   "\"include\" and \"exclude\" lists of strings"));
    if (op == "whoami") return reply(c, R"({"op":"whoami","guid":")" + c.Guid() + "\"}");
    if (op == "subscribe" || op == "unsubscribe") {
      if (channel.empty()) return reply(c, Error("\"channel\" is missing"));
      if (op == "subscribe") c.DoSubscribe(channel);
      else c.DoUnSubscribe(channel);
      return reply(c, R"({"op":")" + op + R"(d","channel":")" + channel + "\"}");
    }
    if (op == "publish") {
      if (!doc.GetNode("text")) return reply(c, Error("\"text\" is missing"));
      std::string message = R"({"op":"message",)";
      if (!channel.empty()) message += R"("channel":")" + channel + "\",";
      message += R"("from":")" + c.Guid() + R"(","text":")" + body + "\"}";
      server.Broadcast(message, channel, protocol, exclude, include);
      return reply(c, R"({"op":"published"})");
    }
    if (op == "send") {
      if (to.empty() || !doc.GetNode("text")) return reply(c, Error("\"to\" and \"text\" are needed"));
      const bool sent =
          server.WriteData(to, R"({"op":"message","from":")" + c.Guid() + R"(","text":")" + body + "\"}");
      return reply(c, R"({"op":"sent","to":")" + to + R"(","ok":)" + (sent ? "true" : "false") + "}");
    }
    reply(c, Error(op.empty() ? "\"op\" is missing" : "unknown op"));
  };
  server.OnBinary = [&](TkfxWSConnection& c, TkfxMemoryStream&) { reply(c, Error("binary messages are not understood")); };
  server.OnError = [](TkfxWSConnection&, const std::string& e) { std::cerr << "error: " << e << std::endl; };
  // Protocols registered by name take copies of the handlers above, so they come after them.
  for (const auto& name : SplitString(protocols, ','))
    if (!name.empty()) server.RegisterProtocol(name);
  server.OnCommandGet = [&server](TkfxContext&, TkfxHTTPRequestInfo& rq, TkfxHTTPResponseInfo& rs) {
    if (server.Options.HTMLFiles && rq.Document == "/") {
      rs.ResponseNo = 302;
      rs.Location = "/Corvane.html";
      return;
    }
    if (rq.Document == "/favicon.ico") {
      rs.ResponseNo = 404;
      return;
    }
    rs.ContentType = "text/plain";
    rs.ContentText = "chat_server: connect a WebSocket client and send {\"op\":\"whoami\"}\n";
  };

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  TkfxMainLoop loop;
  SetMainThreadDispatcher(&loop);
  server.SetPort(port);
  server.Bindings().push_back(
      {bind, port, bind.find(':') != std::string::npos ? TkfxIPVersion::Id_IPv6 : TkfxIPVersion::Id_IPv4, false});
  try {
    server.SetActive(true);
  } catch (const std::exception& e) {
    std::cerr << "chat_server: " << e.what() << std::endl;
    return 1;
  }
  std::cout << "chat_server listening on " << bind << ":" << server.BoundPorts().at(0) << (server.SSL() ? " (TLS)" : "")
            << std::endl;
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

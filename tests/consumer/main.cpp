// A server on one port: answers HTTP GETs and echoes WebSocket messages. Usage: minimal_server [PORT]
#include <corvane/corvane.h>

#include <csignal>
#include <iostream>

int main(int argc, char** argv) {
  using namespace corvane;
  const int port = argc > 1 ? std::stoi(argv[1]) : 8080;  // 0: any free port
  sigset_t stop;  // Ctrl-C and SIGTERM end the program; blocked before the server starts its threads
  sigemptyset(&stop), sigaddset(&stop, SIGINT), sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  TkfxWebSocketHTTPServer server;
  server.SetNotifyEvents(neNoSync);  // events run on the connection's own thread
  server.OnCommandGet = [](TkfxContext&, TkfxHTTPRequestInfo& request, TkfxHTTPResponseInfo& response) {
    response.ContentType = "text/plain";
    response.ContentText = "Hello from " + request.Document + "\n";
  };
  server.OnMessage = [](TkfxWSConnection& connection, const std::string& text) {
    static_cast<TkfxWSConnectionServer&>(connection).WriteData(text);  // the echo
  };
  server.SetPort(port);
  server.Bindings().push_back({"127.0.0.1", port, TkfxIPVersion::Id_IPv4, false});
  server.SetActive(true);
  std::cout << "listening on 127.0.0.1:" << server.BoundPorts().at(0) << std::endl;
  int signal = 0;
  sigwait(&stop, &signal);
  server.SetActive(false);
}

// Minimal WebSocket echo server on websocketpp (asio transport from Boost, no TLS, no compression), a peer
// for bench/ws_echo.sh. One io_service run by two threads (or THREADS), as the library is meant to be used.
// Text and binary messages go back with the opcode they came with.
// Usage: wspp_echo PORT [THREADS, default 2]
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

using Server = websocketpp::server<websocketpp::config::asio>;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: wspp_echo PORT [THREADS, default 2]\n";
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));

  Server server;
  // Logging costs time on every frame; the benchmark measures echoing only.
  server.clear_access_channels(websocketpp::log::alevel::all);
  server.clear_error_channels(websocketpp::log::elevel::all);
  server.init_asio();
  server.set_reuse_addr(true);
  // The socket init hook runs before the socket is open; this one runs once the connection is accepted.
  server.set_tcp_pre_init_handler([&server](websocketpp::connection_hdl hdl) {
    boost::system::error_code ec;
    server.get_con_from_hdl(hdl)->get_socket().set_option(boost::asio::ip::tcp::no_delay(true), ec);
  });
  server.set_message_handler([&server](websocketpp::connection_hdl hdl, Server::message_ptr msg) {
    websocketpp::lib::error_code ec;
    server.send(hdl, msg->get_payload(), msg->get_opcode(), ec);
  });

  server.listen(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  server.start_accept();

  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  std::vector<std::thread> more;
  for (int i = 1; i < threads; ++i) more.emplace_back([&server] { server.run(); });
  server.run();
  for (auto& t : more) t.join();
}

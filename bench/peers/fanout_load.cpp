// WebSocket fan-out load client for bench/broadcast.sh. Opens N subscriber connections and one publisher,
// measures the server's RSS-free part of the work: the publisher sends M text messages (the publish text given),
// every subscriber must receive M text messages, and the rate is N x M deliveries over the time from the first
// publish to the last delivery. One thread on epoll; frames from the server are unmasked and parsed minimally
// (length only), so the client stays cheap next to the server it measures.
// Usage: fanout_load --port P --subscribers N --messages M --publish TEXT [--ready-file F] [--limit SECONDS]
//   --ready-file: once all subscribers are connected, writes "ready" there and waits for the file "F.go" to
//                 appear before publishing (so the script can read the server's idle RSS in between).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Conn {
  int fd = -1;
  bool open = false;      // handshake answered
  std::string in;         // unparsed bytes
  long got = 0;           // text messages received
};

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::exit(1);
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const char* req =
      "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(fd, req, std::strlen(req), 0) < 0) Die("send");
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

// Takes what arrived: the handshake answer first, then counts text frames (any other frame is skipped).
void Take(Conn& c) {
  if (!c.open) {
    auto end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return;
    if (c.in.compare(0, 12, "HTTP/1.1 101") != 0) {
      std::fprintf(stderr, "handshake refused: %.40s\n", c.in.c_str());
      std::exit(1);
    }
    c.open = true;
    c.in.erase(0, end + 4);
  }
  std::size_t pos = 0;
  for (;;) {
    if (c.in.size() - pos < 2) break;
    const auto* p = reinterpret_cast<const unsigned char*>(c.in.data() + pos);
    uint64_t len = p[1] & 0x7F;
    std::size_t head = 2;
    if (len == 126) {
      if (c.in.size() - pos < 4) break;
      len = (uint64_t{p[2]} << 8) | p[3];
      head = 4;
    } else if (len == 127) {
      if (c.in.size() - pos < 10) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      head = 10;
    }
    if (c.in.size() - pos < head + len) break;
    if ((p[0] & 0x0F) == 1) ++c.got;
    pos += head + len;
  }
  c.in.erase(0, pos);
}

std::string Masked(const std::string& text) {
  std::string f;
  f += static_cast<char>(0x81);
  if (text.size() < 126) {
    f += static_cast<char>(0x80 | text.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(text.size() >> 8);
    f += static_cast<char>(text.size() & 0xFF);
  }
  const unsigned char key[4] = {1, 2, 3, 4};
  f.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < text.size(); ++i) f += static_cast<char>(text[i] ^ key[i % 4]);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  long subscribers = 1000, messages = 10;
  double limit = 120;
  std::string publish = "hello", readyFile;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--port") port = std::atoi(v.c_str());
    else if (a == "--subscribers") subscribers = std::atol(v.c_str());
    else if (a == "--messages") messages = std::atol(v.c_str());
    else if (a == "--publish") publish = v;
    else if (a == "--ready-file") readyFile = v;
    else if (a == "--limit") limit = std::atof(v.c_str());
  }
  if (port <= 0 || subscribers < 1 || messages < 1) {
    std::fprintf(stderr, "usage: fanout_load --port P --subscribers N --messages M --publish TEXT\n");
    return 2;
  }
  int ep = ::epoll_create1(0);
  std::vector<Conn> conns(static_cast<std::size_t>(subscribers) + 1);  // the last one publishes
  auto pump = [&](int timeoutMs) {
    epoll_event evs[512];
    int n = ::epoll_wait(ep, evs, 512, timeoutMs);
    char buf[65536];
    for (int i = 0; i < n; ++i) {
      Conn& c = conns[evs[i].data.u64];
      for (;;) {
        ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
        if (r > 0) {
          c.in.append(buf, static_cast<std::size_t>(r));
          if (static_cast<std::size_t>(r) < sizeof buf) break;
          continue;
        }
        if (r == 0) {
          std::fprintf(stderr, "a connection was closed by the server\n");
          std::exit(1);
        }
        break;
      }
      Take(c);
    }
  };
  for (std::size_t i = 0; i < conns.size(); ++i) {
    conns[i].fd = Connect(port);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
    if (i % 200 == 199) pump(0);  // keep up with the answers while connecting
  }
  const auto setupEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto allOpen = [&] {
    for (auto& c : conns)
      if (!c.open) return false;
    return true;
  };
  while (!allOpen()) {
    if (std::chrono::steady_clock::now() > setupEnd) {
      std::fprintf(stderr, "not all connections were answered within 60 s\n");
      return 1;
    }
    pump(100);
  }
  if (!readyFile.empty()) {
    std::ofstream(readyFile) << "ready\n";
    while (::access((readyFile + ".go").c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Conn& pub = conns.back();
  const std::string frame = Masked(publish);
  const auto t0 = std::chrono::steady_clock::now();
  for (long m = 0; m < messages; ++m) {
    std::size_t off = 0;
    while (off < frame.size()) {
      ssize_t w = ::send(pub.fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
      if (w > 0) off += static_cast<std::size_t>(w);
      else pump(10);
    }
    pump(0);
  }
  const auto deadline = t0 + std::chrono::duration<double>(limit);
  auto done = [&] {
    for (long i = 0; i < subscribers; ++i)
      if (conns[static_cast<std::size_t>(i)].got < messages) return false;
    return true;
  };
  while (!done() && std::chrono::steady_clock::now() < deadline) pump(50);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long delivered = 0, extra = 0;
  for (long i = 0; i < subscribers; ++i) {
    delivered += std::min(conns[static_cast<std::size_t>(i)].got, messages);
    extra += std::max(0L, conns[static_cast<std::size_t>(i)].got - messages);
  }
  const bool complete = delivered == subscribers * messages && extra == 0;
  std::printf("fanout_load: %ld subscribers, %ld messages: %ld deliveries in %.3f s: %.0f deliveries/s%s\n",
              subscribers, messages, delivered, secs, delivered / secs, extra ? " (with extra messages)" : "");
  std::printf("RESULT deliveries_per_s=%.1f complete=%d\n", delivered / secs, complete ? 1 : 0);
  return complete ? 0 : 1;
}

// WebSocket echo load client for bench/ws_echo.sh.
// Opens N connections, then on each one sends M messages of S bytes and waits for every echo, with up to
// P messages in flight per connection. Each echo is checked for opcode, length and content (every message
// carries its sequence number, so a lost, repeated or reordered message is caught).
// One thread. The server under test shares the same 2 cores, so the client keeps its own cost low: connections
// are set up on epoll, then the echoes run on io_uring (`--io uring`, the default): one receive per connection
// stays armed in the kernel (multishot, into a shared buffer ring) and one kernel entry carries the receives and
// sends of a whole batch, so a busy server is not measured against a client that spends its core on system calls.
// `--io epoll` keeps to epoll (one recv and one send per ready connection), for comparison.
//
// Build: g++ -std=c++20 -O2 bench/ws_load.cpp -o ws_load -lcrypto -luring
#include <arpa/inet.h>
#include <emmintrin.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <strings.h>
#include <liburing.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Takes each connection through a small state machine and reports the echo rate. Load::Run
// connects, echoes, closes and prints, and each waiting phase is a call to Loop with its own end
// condition. Arriving bytes go through Feed, which splits them into frames, checks them and counts
// whole messages; Fill then queues new messages as echoes make room, and Flush sends them.
// Handshakes are done on epoll before StartRing moves the sockets, because only the epoll path
// reads handshake responses. The connection states and the shared counters tell Loop when a phase
// is over.
struct Options {
  std::string host = "127.0.0.1";
  std::string port = "9001";
  int connections = 100;
  uint64_t messages = 1000;
  uint64_t size = 512;
  bool binary = true;
  uint64_t pipeline = 1;
  double duration_limit = 60.0;
  bool uring = true;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "ws_load: %s\n"
               "usage: ws_load [--host H] [--port P] [--connections N] [--messages M] [--size S]\n"
               "               [--binary|--text] [--pipeline P] [--duration-limit SECONDS] [--io uring|epoll]\n",
               why);
  std::exit(2);
}

// errno is cleared first so that an overflow shows as ERANGE. end == s catches input without
// digits, and *end catches a tail, so 12k is refused instead of being read as 12.
uint64_t ParseCount(const char* s, const char* name) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0') Usage((std::string("bad value for ") + name).c_str());
  return v;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Advances i past the value, so the loop goes on with the next option.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage((std::string("missing value for ") + argv[i]).c_str());
      return argv[++i];
    };
    if (a == "--host") o.host = value();
    else if (a == "--port") o.port = value();
    else if (a == "--connections") o.connections = static_cast<int>(ParseCount(value(), "--connections"));
    else if (a == "--messages") o.messages = ParseCount(value(), "--messages");
    else if (a == "--size") o.size = ParseCount(value(), "--size");
    else if (a == "--binary") o.binary = true;
    else if (a == "--text") o.binary = false;
    else if (a == "--pipeline") o.pipeline = ParseCount(value(), "--pipeline");
    else if (a == "--duration-limit") o.duration_limit = std::atof(value());
    else if (a == "--io") {
      std::string_view v = value();
      if (v != "uring" && v != "epoll") Usage("--io takes uring or epoll");
      o.uring = v == "uring";
    } else if (a == "--help" || a == "-h") Usage("help");
    else Usage((std::string("unknown option ") + argv[i]).c_str());
  }
  if (o.connections < 1 || o.connections > 60000) Usage("--connections must be 1..60000");
  if (o.pipeline < 1) Usage("--pipeline must be at least 1");
  if (o.size > (uint64_t{1} << 30)) Usage("--size is limited to 1 GiB");
  if (!(o.duration_limit > 0)) Usage("--duration-limit must be positive");
  return o;
}

// Base64 gives 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a NUL,
// which is why there is one more byte that resize cuts off. 16 bytes give 4 * 6 = 24 characters,
// and 20 bytes give 4 * 7 = 28.
std::string Base64(const unsigned char* data, int n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, n);
  out.resize(len);
  return out;
}

// Mask keys only need to be unpredictable to the network path; a seeded xorshift is cheap per frame.
struct Rng {
  // Must not be zero: shifts and xors would keep it at zero, and every key would be zero as well.
  uint64_t s;
  uint64_t Next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545F4914F6CDD1DULL;
  }
};

// The payload of message number `seq`: a fixed pattern whose first bytes hold the sequence number.
struct Payload {
  std::vector<uint8_t> base;
  // Number of leading bytes that carry the sequence number. A short message carries only its low
  // part: with 2 binary bytes, messages 0 and 65536 look the same, and an empty message carries
  // none.
  size_t stamp_len = 0;
  bool text = false;

  // Both patterns are the same in every run: binary comes from a fixed seed, text is the alphabet
  // repeated, which is valid UTF-8 as text messages must be.
  void Init(uint64_t size, bool binary) {
    text = !binary;
    base.resize(size);
    if (binary) {
      Rng r{0x9E3779B97F4A7C15ULL};
      for (auto& b : base) b = static_cast<uint8_t>(r.Next() >> 56);
      stamp_len = std::min<uint64_t>(size, 8);
    } else {
      for (size_t i = 0; i < size; ++i) base[i] = static_cast<uint8_t>('a' + i % 26);
      stamp_len = std::min<uint64_t>(size, 16);
    }
  }
  // Writes the lowest part first, 8 bits per byte in binary and one hex digit per byte in text.
  // Number 300 (0x12C) starts with 2C 01 in binary and with c21 in text, then zeros. out needs
  // room for stamp_len bytes, at most 16.
  void Stamp(uint64_t seq, uint8_t* out) const {
    for (size_t i = 0; i < stamp_len; ++i) {
      if (text) out[i] = "0123456789abcdef"[(seq >> (4 * i)) & 15];
      else out[i] = static_cast<uint8_t>(seq >> (8 * i));
    }
  }
};

// Output bytes: grows without zero-filling first, so a frame is written into it in one pass.
class ByteBuf {
 public:
  uint8_t* data() { return p_.get(); }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  // Keeps the memory, so later frames can be written without a new allocation.
  void clear() { n_ = 0; }
  // Returns k uninitialised bytes that already count as content, so the caller must fill them all.
  // Capacity at least doubles when it grows: after Extend(100), Extend(50) gives max(150, 200) =
  // 200. Growing moves the block, so pointers taken earlier are no longer valid.
  uint8_t* Extend(size_t k) {
    if (n_ + k > cap_) {
      size_t cap = std::max(n_ + k, cap_ * 2);
      auto q = std::make_unique_for_overwrite<uint8_t[]>(cap);
      if (n_ > 0) std::memcpy(q.get(), p_.get(), n_);
      p_ = std::move(q);
      cap_ = cap;
    }
    uint8_t* at = p_.get() + n_;
    n_ += k;
    return at;
  }
  void Assign(const void* d, size_t k) {
    n_ = 0;
    if (k > 0) std::memcpy(Extend(k), d, k);
  }
  // The ranges can overlap, hence memmove. Dropping as much as is held, or more, leaves the buffer
  // empty.
  void DropFront(size_t k) {
    if (k < n_) std::memmove(p_.get(), p_.get() + k, n_ - k);
    n_ = k < n_ ? n_ - k : 0;
  }
  void swap(ByteBuf& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
    std::swap(cap_, o.cap_);
  }

 private:
  std::unique_ptr<uint8_t[]> p_;
  size_t n_ = 0;
  size_t cap_ = 0;
};

// dst = src masked with the key, whose byte j applies at offsets j mod 4 counted from `phase`.
void MaskCopy(uint8_t* dst, const uint8_t* src, size_t n, uint32_t key, size_t phase) {
  uint8_t kb[4];
  // Rotates the key so that kb[0] belongs to dst[0]. With phase 6, the bytes used are 2, 3, 0 and
  // 1.
  for (size_t j = 0; j < 4; ++j) kb[j] = static_cast<uint8_t>(key >> (8 * ((j + phase) & 3)));
  uint32_t k32;
  std::memcpy(&k32, kb, 4);
  const __m128i k = _mm_set1_epi32(static_cast<int>(k32));
  size_t i = 0;
  // 16 is a multiple of 4, so each block starts at the same key byte and the tail loop can go on
  // with i & 3.
  for (; i + 16 <= n; i += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)), k));
  for (; i < n; ++i) dst[i] = src[i] ^ kb[i & 3];
}

// The normal path runs in the order listed. A connection whose echoes are not all in when closing
// begins goes from kOpen straight to kClosing. kFailed is set only by Error and is final.
enum class State { kConnecting, kHandshake, kOpen, kDone, kClosing, kClosed, kFailed };

struct Conn {
  int fd = -1;
  State state = State::kConnecting;
  std::string accept_expected;
  std::string handshake_in;
  ByteBuf out;
  size_t out_off = 0;
  // Set while EPOLLOUT is wanted after the connect, so that Flush calls epoll_ctl only when the
  // interest set has to change.
  bool want_write = false;
  // io_uring mode: `out` collects frames while `inflight` is being sent (the kernel reads it until the send
  // completes, so it is never appended to); `recv_armed` while the multishot receive is live.
  ByteBuf inflight;
  size_t inflight_off = 0;
  bool send_busy = false;
  bool recv_armed = false;
  uint64_t sent = 0;
  uint64_t received = 0;
  // Frame reader, fed byte ranges as they arrive; never holds more than a frame header.
  uint8_t hdr[14];
  // hdr_have counts the header bytes collected so far and hdr_need the bytes wanted: 2 at first,
  // then 2, 4 or 10 once the length byte is known.
  size_t hdr_have = 0;
  size_t hdr_need = 2;
  bool in_payload = false;
  uint64_t payload_left = 0;
  uint8_t frame_op = 0;
  bool frame_fin = false;
  // Stays true between the fragments of a message, where control frames may also arrive.
  bool in_message = false;
  // Payload bytes of the current message checked so far, counted across its fragments.
  uint64_t message_off = 0;
  uint8_t stamp[16];
  std::string control;
};

// Owns the connections, both I/O loops and the counters. conns_ is sized once in Run and must not
// grow afterwards: connections are passed by reference, and their index, used as the event tag,
// comes from subtracting addresses.
class Load {
 public:
  explicit Load(const Options& o) : o_(o) {
    payload_.Init(o.size, o.binary);
    unsigned char seed[8];
    if (RAND_bytes(seed, sizeof seed) != 1) Fail("RAND_bytes failed");
    std::memcpy(&rng_.s, seed, 8);
    // Setting the low bit rules out a zero seed.
    rng_.s |= 1;
    buf_.resize(256 * 1024);
  }

  int Run();

 private:
  [[noreturn]] static void Fail(const char* what) {
    std::fprintf(stderr, "ws_load: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
  }

  // Only a connection's first failure counts. The counters follow the state being left: pending_
  // falls if the handshake was not over, and finished_ rises if the connection was still
  // connecting or echoing, so the waits in Run end even when connections fail. A kDone connection
  // was already counted. The descriptor is closed on return, so callers must stop using the
  // connection.
  void Error(Conn& c, const std::string& why) {
    if (c.state == State::kFailed) return;
    ++errors_;
    if (errors_ <= 5) std::fprintf(stderr, "ws_load: connection %d: %s\n", int(&c - conns_.data()), why.c_str());
    if (c.state == State::kConnecting || c.state == State::kHandshake) --pending_;
    if (c.state == State::kOpen || c.state == State::kConnecting || c.state == State::kHandshake) ++finished_;
    c.state = State::kFailed;
    epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    if (ring_on_) shutdown(c.fd, SHUT_RDWR);  // ends the armed receive; its last completion is then ignored
    close(c.fd);
    c.fd = -1;
  }

  void SetEvents(Conn& c, uint32_t ev) {
    epoll_event e{};
    e.events = ev;
    e.data.u32 = static_cast<uint32_t>(&c - conns_.data());
    epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &e);
  }

  // Writes header and masked payload into out in one pass and sends nothing. The final bit is set
  // on each frame, so messages are not fragmented, and the high bit of the second byte marks the
  // mask that clients must use. A 512-byte body has length code 126 followed by 02 00, which makes
  // 4 + 4 + 512 = 520 bytes in all.
  void AppendFrame(Conn& c, uint8_t op, const uint8_t* body, size_t n, uint64_t seq_for_stamp, bool stamp) {
    uint8_t h[14];
    size_t hl = 2;
    h[0] = 0x80 | op;
    if (n < 126) {
      h[1] = 0x80 | static_cast<uint8_t>(n);
    } else if (n <= 0xFFFF) {
      h[1] = 0x80 | 126;
      h[2] = static_cast<uint8_t>(n >> 8);
      h[3] = static_cast<uint8_t>(n);
      hl = 4;
    } else {
      h[1] = 0x80 | 127;
      for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<uint8_t>(uint64_t(n) >> (56 - 8 * i));
      hl = 10;
    }
    uint32_t key = static_cast<uint32_t>(rng_.Next() >> 32);
    std::memcpy(h + hl, &key, 4);
    hl += 4;
    uint8_t* p = c.out.Extend(hl + n);
    std::memcpy(p, h, hl);
    p += hl;
    // Key bytes are taken in the order they were written to the header (little-endian).
    size_t stamped = 0;
    if (stamp) {
      uint8_t st[16];
      payload_.Stamp(seq_for_stamp, st);
      stamped = std::min(payload_.stamp_len, n);
      MaskCopy(p, st, stamped, key, 0);
    }
    // The stamp has replaced the first bytes of the pattern. Passing stamped as the phase keeps
    // the key in step across the join.
    MaskCopy(p + stamped, body + stamped, n - stamped, key, stamped);
  }

  // Queue as many messages as the pipeline depth allows, then send them in one go.
  void Fill(Conn& c) {
    uint8_t op = o_.binary ? 2 : 1;
    // sent - received is the number in flight. With a pipeline of 4, sent 10 and received 8, two
    // more are queued. Feed refuses an echo that no message is waiting for, so the unsigned
    // difference cannot wrap.
    while (c.sent < o_.messages && c.sent - c.received < o_.pipeline) {
      AppendFrame(c, op, payload_.base.data(), payload_.base.size(), c.sent, true);
      ++c.sent;
    }
  }

  // Returns false only when the connection has failed. On epoll it sends until out is empty or the
  // socket is full; in that case out_off keeps the place and OnEvent calls again when the socket
  // is writable.
  bool Flush(Conn& c) {
    if (ring_on_) {
      RingFlush(c);
      return c.state != State::kFailed;
    }
    while (c.out_off < c.out.size()) {
      // MSG_NOSIGNAL makes a send to a closed peer return EPIPE instead of raising SIGPIPE, which
      // would end the program.
      ssize_t n = send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
      if (n > 0) {
        c.out_off += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!c.want_write) {
          c.want_write = true;
          SetEvents(c, EPOLLIN | EPOLLOUT);
        }
        return true;
      } else {
        Error(c, std::string("send: ") + std::strerror(errno));
        return false;
      }
    }
    c.out.clear();
    c.out_off = 0;
    // Epoll is level-triggered here, so leaving EPOLLOUT set would wake the loop again and again
    // for an idle, writable socket.
    if (c.want_write) {
      c.want_write = false;
      SetEvents(c, EPOLLIN);
    }
    return true;
  }

  void StartHandshake(Conn& c) {
    int err = 0;
    socklen_t len = sizeof err;
    // A non-blocking connect reports its outcome in SO_ERROR; a writable socket alone does not
    // prove success.
    getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Error(c, std::string("connect: ") + std::strerror(err));
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) return Error(c, "RAND_bytes failed");
    std::string key = Base64(raw, sizeof raw);
    // The protocol has the server return the base64 SHA-1 of the key followed by this fixed
    // string. ReadHandshake compares its answer with the value worked out here.
    std::string concat = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(concat.data()), concat.size(), digest);
    c.accept_expected = Base64(digest, sizeof digest);
    // An IPv6 address needs brackets, or its colons would run into the port: ::1 becomes
    // [::1]:9001.
    std::string host = o_.host.find(':') != std::string::npos ? "[" + o_.host + "]" : o_.host;
    std::string req = "GET / HTTP/1.1\r\nHost: " + host + ":" + o_.port +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                      "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    c.out.Assign(req.data(), req.size());
    c.state = State::kHandshake;
    c.want_write = true;  // registered for EPOLLOUT while connecting; Flush settles the interest set
    Flush(c);
  }

  // Collects the response head; bytes after it already belong to the frame stream.
  void ReadHandshake(Conn& c) {
    ssize_t n = recv(c.fd, buf_.data(), buf_.size(), 0);
    if (n == 0) return Error(c, "closed during handshake");
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      return Error(c, std::string("recv: ") + std::strerror(errno));
    }
    c.handshake_in.append(reinterpret_cast<char*>(buf_.data()), static_cast<size_t>(n));
    size_t end = c.handshake_in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (c.handshake_in.size() > 16384) Error(c, "handshake response too long");
      return;
    }
    // Keeps the last line end in head, so each header line, including the last, is closed by one
    // and the search in the loop below always finds it.
    std::string head = c.handshake_in.substr(0, end + 2);
    std::string rest = c.handshake_in.substr(end + 4);
    c.handshake_in.clear();
    c.handshake_in.shrink_to_fit();
    if (head.compare(0, 12, "HTTP/1.1 101") != 0) return Error(c, "handshake refused: " + head.substr(0, head.find('\r')));
    bool accept_ok = false;
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      size_t eol = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, eol - pos - 2);
      pos = eol;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::string value = line.substr(colon + 1);
      // A value of blanks only comes out empty: the first erase gets npos and removes everything,
      // and the second starts at npos + 1 = 0.
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of(" \t") + 1);
      // Header names ignore case, but the base64 value must match exactly.
      if (strcasecmp(name.c_str(), "Sec-WebSocket-Accept") == 0) accept_ok = value == c.accept_expected;
      if (strcasecmp(name.c_str(), "Sec-WebSocket-Extensions") == 0 && !value.empty())
        return Error(c, "server chose an extension that was not offered: " + value);
    }
    if (!accept_ok) return Error(c, "missing or wrong Sec-WebSocket-Accept");
    c.state = State::kOpen;
    ++opened_;
    --pending_;
    if (!rest.empty()) Feed(c, reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
  }

  // Checks a range that may start anywhere in the message, first against the stamp and then
  // against the pattern. With an 8-byte stamp, 10 bytes at offset 5 are compared as 3 stamp bytes
  // and 7 pattern bytes from offset 8. The range must end within the message size, which Feed
  // checks from the frame header.
  bool Verify(Conn& c, const uint8_t* p, size_t n) {
    uint64_t off = c.message_off;
    size_t i = 0;
    if (off < payload_.stamp_len) {
      size_t k = std::min<size_t>(n, payload_.stamp_len - off);
      if (std::memcmp(p, c.stamp + off, k) != 0) return false;
      i = k;
      off += k;
    }
    return n == i || std::memcmp(p + i, payload_.base.data() + off, n - i) == 0;
  }

  // Ends a frame, including an empty one. The header fields are reset first, so each early return
  // leaves the reader ready for the next frame.
  void FrameDone(Conn& c) {
    c.in_payload = false;
    c.hdr_have = 0;
    c.hdr_need = 2;
    if (c.frame_op & 8) {
      if (c.frame_op == 9) {
        // The pong repeats the ping's payload, as the protocol asks. It is only queued here and
        // goes out with the next flush.
        AppendFrame(c, 0xA, reinterpret_cast<const uint8_t*>(c.control.data()), c.control.size(), 0, false);
      } else if (c.frame_op == 8) {
        // This is the server's answer to our close frame; the connection is counted as closed when
        // the stream ends.
        if (c.state == State::kClosing) return;
        return Error(c, "server sent close while messages were outstanding");
      }
      return;
    }
    if (!c.frame_fin) return;
    // Feed has already refused anything longer, so the count can only be too short here.
    if (c.message_off != o_.size) return Error(c, "echo has wrong length " + std::to_string(c.message_off));
    c.in_message = false;
    ++c.received;
    ++total_received_;
    if (c.received == o_.messages) {
      c.state = State::kDone;
      ++finished_;
    }
  }

  // Accepts bytes cut at any point, even inside a header, and keeps its place in the Conn between
  // calls. The state is tested on each round because FrameDone can fail the connection while input
  // is left.
  void Feed(Conn& c, const uint8_t* p, size_t n) {
    while (n > 0 && (c.state == State::kOpen || c.state == State::kDone || c.state == State::kClosing)) {
      if (!c.in_payload) {
        size_t k = std::min(n, c.hdr_need - c.hdr_have);
        std::memcpy(c.hdr + c.hdr_have, p, k);
        c.hdr_have += k;
        p += k;
        n -= k;
        // The copy above cannot pass 2 while hdr_need is 2, so this point is not skipped even when
        // bytes arrive one by one.
        if (c.hdr_have == 2) {
          if (c.hdr[1] & 0x80) return Error(c, "server frame is masked");
          uint8_t l7 = c.hdr[1] & 0x7F;
          c.hdr_need = 2 + (l7 == 126 ? 2 : l7 == 127 ? 8 : 0);
        }
        if (c.hdr_have < c.hdr_need) continue;
        // These bits belong to extensions, and the handshake offered none.
        if (c.hdr[0] & 0x70) return Error(c, "reserved bits set");
        c.frame_fin = c.hdr[0] & 0x80;
        c.frame_op = c.hdr[0] & 0x0F;
        uint64_t len = c.hdr[1] & 0x7F;
        if (len == 126) len = (uint64_t{c.hdr[2]} << 8) | c.hdr[3];
        else if (len == 127) {
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | c.hdr[2 + i];
        }
        if (c.frame_op & 8) {
          // The protocol limits control frames to 125 bytes and forbids splitting them. They leave
          // the message fields alone, so a ping between two fragments does no harm.
          if (len > 125 || !c.frame_fin) return Error(c, "bad control frame");
          c.control.clear();
        } else if (c.state == State::kClosing) {
          // Data after our close is allowed to drain; it is not checked.
        } else {
          uint8_t want = o_.binary ? 2 : 1;
          if (c.frame_op == 0) {
            if (!c.in_message) return Error(c, "continuation without a message");
          } else if (c.frame_op != want || c.in_message) {
            return Error(c, "unexpected opcode " + std::to_string(c.frame_op));
          } else {
            // Echoes must come in order, so the one starting now is number received. With sent 5
            // and received 5, nothing is outstanding.
            if (c.received >= c.sent) return Error(c, "echo for a message never sent");
            c.in_message = true;
            c.message_off = 0;
            payload_.Stamp(c.received, c.stamp);
          }
          // Tested before any payload is read, so Verify cannot run past the pattern.
          if (len > o_.size - c.message_off) return Error(c, "echo longer than the message sent");
        }
        c.payload_left = len;
        c.in_payload = true;
        // An empty frame brings no payload bytes that would reach the FrameDone call below.
        if (len == 0) FrameDone(c);
        continue;
      }
      size_t k = static_cast<size_t>(std::min<uint64_t>(n, c.payload_left));
      if (c.frame_op & 8) {
        c.control.append(reinterpret_cast<const char*>(p), k);
      } else if (c.state != State::kClosing) {
        if (!Verify(c, p, k)) return Error(c, "echo content differs at message " + std::to_string(c.received));
        c.message_off += k;
      }
      p += k;
      n -= k;
      c.payload_left -= k;
      if (c.payload_left == 0) FrameDone(c);
    }
  }

  void OnEvent(Conn& c, uint32_t ev) {
    if (c.state == State::kConnecting) {
      // Errors and hang-ups go the same way, because StartHandshake reads the cause from the
      // socket.
      if (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) StartHandshake(c);
      return;
    }
    if ((ev & EPOLLOUT) && c.want_write && !Flush(c)) return;
    if (!(ev & (EPOLLIN | EPOLLERR | EPOLLHUP))) return;
    if (c.state == State::kHandshake) {
      ReadHandshake(c);
      // Until started_ is set, an opened connection stays idle, so that Run can start the echoes
      // after the handshake phase.
      if (c.state == State::kOpen && started_) {
        Fill(c);
        Flush(c);
      }
      return;
    }
    // One recv per event is enough: level-triggered epoll reports the socket again if bytes are
    // left.
    ssize_t n = recv(c.fd, buf_.data(), buf_.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      if (c.state == State::kClosing) {
        c.state = State::kClosed;
        ++closed_clean_;
        epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        c.fd = -1;
        return;
      }
      if (c.state == State::kDone) return Error(c, "closed by the server after the last echo");
      return Error(c, n == 0 ? "closed by the server" : std::string("recv: ") + std::strerror(errno));
    }
    Feed(c, buf_.data(), static_cast<size_t>(n));
    if (c.state == State::kOpen) Fill(c);
    // A connection in kDone sends no more messages but may still have a pong to send.
    if (c.state == State::kOpen || c.state == State::kDone || c.state == State::kClosing) Flush(c);
  }

  // ---- io_uring mode ----
  static constexpr unsigned kBufCount = 512;  // power of two, as the buffer ring requires
  // 512 buffers of 16384 bytes make a pool of 8 MiB, shared by all connections.
  static constexpr unsigned kBufSize = 16384;
  // Bit 32 marks a send and the low 32 bits hold the index: connection 5 receives under 5 and
  // sends under 0x100000005.
  static constexpr uint64_t kSendTag = uint64_t{1} << 32;

  // When the submission queue is full, submitting hands its entries to the kernel and frees them
  // for new work.
  io_uring_sqe* Sqe() {
    io_uring_sqe* s = io_uring_get_sqe(&ring_);
    if (s == nullptr) {
      io_uring_submit(&ring_);
      s = io_uring_get_sqe(&ring_);
    }
    if (s == nullptr) Fail("io_uring_get_sqe");
    return s;
  }

  uint64_t Index(const Conn& c) const { return static_cast<uint64_t>(&c - conns_.data()); }

  // No buffer or length is given: the kernel takes a buffer from group 0 when data arrives. One
  // request yields a completion per arrival until one comes without IORING_CQE_F_MORE.
  void ArmRecv(Conn& c) {
    io_uring_sqe* s = Sqe();
    io_uring_prep_recv_multishot(s, c.fd, nullptr, 0, 0);
    s->flags |= IOSQE_BUFFER_SELECT;
    s->buf_group = 0;
    s->user_data = Index(c);
    c.recv_armed = true;
  }

  void PrepSend(Conn& c) {
    io_uring_sqe* s = Sqe();
    io_uring_prep_send(s, c.fd, c.inflight.data() + c.inflight_off, c.inflight.size() - c.inflight_off, MSG_NOSIGNAL);
    s->user_data = Index(c) | kSendTag;
  }

  // Allows one send at a time per connection, which keeps the byte stream in order. While a send
  // is running, new frames wait in out, and OnSend calls here again when it is done.
  void RingFlush(Conn& c) {
    if (c.send_busy || c.out.empty() || c.fd < 0) return;
    // Swapping hands the frames over without a copy and gives out the memory of the previous send.
    c.out.swap(c.inflight);
    c.out.clear();
    c.inflight_off = 0;
    c.send_busy = true;
    PrepSend(c);
  }

  // Moves the open connections from epoll onto a ring: each gets a multishot receive into the shared buffers.
  void StartRing() {
    // Aims at room for a receive and a send per connection plus 64, in powers of two up to 32768.
    // 100 connections need 264, so 64 is doubled to 512.
    unsigned entries = 64;
    while (entries < 2 * conns_.size() + 64 && entries < 32768) entries *= 2;
    io_uring_params p{};
    p.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_CQSIZE;
    // A multishot receive can post many completions for one submission, so the completion queue is
    // the larger one.
    p.cq_entries = 4 * entries;
    int rc = io_uring_queue_init_params(entries, &ring_, &p);
    if (rc < 0) {  // kernels before 6.1 lack the first two flags
      p = io_uring_params{};
      p.flags = IORING_SETUP_CQSIZE;
      p.cq_entries = 4 * entries;
      rc = io_uring_queue_init_params(entries, &ring_, &p);
    }
    if (rc < 0) {
      // liburing returns the negative error code, while Fail prints errno.
      errno = -rc;
      Fail("io_uring_queue_init (run with --io epoll where rings are not available)");
    }
    // The kernel needs this ring to start on a page boundary, which mmap provides.
    void* mem = mmap(nullptr, kBufCount * sizeof(io_uring_buf), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) Fail("mmap");
    br_ = static_cast<io_uring_buf_ring*>(mem);
    io_uring_buf_ring_init(br_);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<uint64_t>(mem);
    reg.ring_entries = kBufCount;
    reg.bgid = 0;
    if ((rc = io_uring_register_buf_ring(&ring_, &reg, 0)) < 0) {
      errno = -rc;
      Fail("io_uring_register_buf_ring");
    }
    // The kernel is given addresses inside pool_, so it must not be resized while the ring is in
    // use.
    pool_.resize(size_t{kBufCount} * kBufSize);
    for (unsigned i = 0; i < kBufCount; ++i)
      io_uring_buf_ring_add(br_, pool_.data() + size_t{i} * kBufSize, kBufSize, static_cast<unsigned short>(i),
                            io_uring_buf_ring_mask(kBufCount), static_cast<int>(i));
    io_uring_buf_ring_advance(br_, kBufCount);
    ring_on_ = true;
    for (auto& c : conns_) {
      if (c.fd < 0) continue;
      // An epoll registration would still be woken by every arrival.
      epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
      c.want_write = false;
      // Ring mode sends from the start of out, so bytes already sent on epoll must be removed or
      // they would go out twice.
      c.out.DropFront(c.out_off);
      c.out_off = 0;
      ArmRecv(c);
      RingFlush(c);
    }
  }

  void StopRing() {
    if (!ring_on_) return;
    // The ring must be gone before its registered buffer ring is unmapped.
    io_uring_queue_exit(&ring_);
    munmap(br_, kBufCount * sizeof(io_uring_buf));
    ring_on_ = false;
  }

  void OnRecv(Conn& c, int res, uint32_t flags) {
    if (!(flags & IORING_CQE_F_MORE)) c.recv_armed = false;
    uint8_t* data = nullptr;
    unsigned bid = 0;
    if (flags & IORING_CQE_F_BUFFER) {
      // The upper bits of flags hold the buffer number; buffer 5 starts at byte 5 * 16384 = 81920
      // of the pool.
      bid = flags >> IORING_CQE_BUFFER_SHIFT;
      data = pool_.data() + size_t{bid} * kBufSize;
    }
    // Completions can still arrive for a connection that has been closed. They are ignored, except
    // that their buffer is given back below.
    if (c.fd >= 0) {
      if (res > 0 && data != nullptr) {
        Feed(c, data, static_cast<size_t>(res));
        if (c.state == State::kOpen) Fill(c);
        if (c.state == State::kOpen || c.state == State::kDone || c.state == State::kClosing) RingFlush(c);
      } else if (res == 0 || (res < 0 && res != -ENOBUFS)) {
        if (c.state == State::kClosing) {
          c.state = State::kClosed;
          ++closed_clean_;
          close(c.fd);
          c.fd = -1;
        } else if (c.state == State::kDone) {
          Error(c, "closed by the server after the last echo");
        } else {
          Error(c, res == 0 ? "closed by the server" : std::string("recv: ") + std::strerror(-res));
        }
      }
      // A receive that ran out of buffers (or ended for any other reason while the connection lives) is re-armed;
      // the buffers are given back as they are read, so there are free ones again by now.
      if (c.fd >= 0 && !c.recv_armed) ArmRecv(c);
    }
    // Done for closed and failed connections too, or the pool would slowly run dry. Feed has
    // copied what it keeps, so the kernel may overwrite the buffer now.
    if (data != nullptr) {
      io_uring_buf_ring_add(br_, data, kBufSize, static_cast<unsigned short>(bid), io_uring_buf_ring_mask(kBufCount), 0);
      io_uring_buf_ring_advance(br_, 1);
    }
  }

  void OnSend(Conn& c, int res) {
    if (c.fd < 0) return;
    if (res < 0) return Error(c, std::string("send: ") + std::strerror(-res));
    c.inflight_off += static_cast<size_t>(res);
    // After a short send, the rest goes out first: 4000 of 5200 bytes sent leaves 1200 for the
    // next request.
    if (c.inflight_off < c.inflight.size()) return PrepSend(c);
    c.send_busy = false;
    c.inflight.clear();
    RingFlush(c);
  }

  template <class Done>
  bool RingLoop(Done done, Clock::time_point deadline) {
    struct Completion {
      uint64_t data;
      int res;
      uint32_t flags;
    };
    std::vector<Completion> batch;
    io_uring_cqe* cqes[256];
    while (!done()) {
      auto now = Clock::now();
      if (now >= deadline) return false;
      // Waits for at most one second at a time, then tests the end condition and the deadline
      // again.
      auto left = std::min<Clock::duration>(deadline - now, std::chrono::seconds(1));
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      __kernel_timespec ts{ns / 1000000000, ns % 1000000000};
      io_uring_cqe* first = nullptr;
      // One call submits the queued sends and receives and waits for at least one completion.
      int rc = io_uring_submit_and_wait_timeout(&ring_, &first, 1, &ts, nullptr);
      // A timeout, an interruption or a busy kernel is not a failure: completions already there
      // are handled and the loop goes on.
      if (rc < 0 && rc != -ETIME && rc != -EINTR && rc != -EAGAIN && rc != -EBUSY) {
        errno = -rc;
        Fail("io_uring_submit_and_wait_timeout");
      }
      // Completions come off the queue before they are handled: handling queues new work.
      while (unsigned n = io_uring_peek_batch_cqe(&ring_, cqes, 256)) {
        batch.clear();
        // The fields are copied because the kernel may reuse these slots as soon as the queue is
        // advanced.
        for (unsigned i = 0; i < n; ++i) batch.push_back({cqes[i]->user_data, cqes[i]->res, cqes[i]->flags});
        io_uring_cq_advance(&ring_, n);
        for (const Completion& e : batch) {
          Conn& c = conns_[e.data & 0xFFFFFFFF];
          if (e.data & kSendTag) OnSend(c, e.res);
          else OnRecv(c, e.res, e.flags);
        }
      }
    }
    return true;
  }

  // Waits for events until `done()` holds or the deadline passes; false on the deadline.
  template <class Done>
  bool Loop(Done done, Clock::time_point deadline) {
    if (ring_on_) return RingLoop(done, deadline);
    std::vector<epoll_event> events(1024);
    while (!done()) {
      auto now = Clock::now();
      if (now >= deadline) return false;
      // The cast rounds down, so 0.4 ms left would become 0 and the loop would spin; adding 1
      // makes it wait.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), static_cast<int>(std::min<long long>(ms, 1000)));
      if (n < 0) {
        if (errno == EINTR) continue;
        Fail("epoll_wait");
      }
      for (int i = 0; i < n; ++i) OnEvent(conns_[events[i].data.u32], events[i].events);
    }
    return true;
  }

  const Options o_;
  Payload payload_;
  Rng rng_{1};
  // Receive buffer for epoll mode, shared by all connections: its bytes are used up before the
  // next recv.
  std::vector<uint8_t> buf_;
  std::vector<Conn> conns_;
  int ep_ = -1;
  bool ring_on_ = false;
  io_uring ring_{};
  io_uring_buf_ring* br_ = nullptr;
  std::vector<uint8_t> pool_;
  bool started_ = false;
  int opened_ = 0;
  int pending_ = 0;  // connections neither open nor failed yet
  // Connections that had their last echo or failed while connecting or echoing.
  int finished_ = 0;
  int closed_clean_ = 0;
  uint64_t errors_ = 0;
  uint64_t total_received_ = 0;
};

// Returns 0 only if all echoes arrived in time and no error was counted.
int Load::Run() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* ai = nullptr;
  if (int rc = getaddrinfo(o_.host.c_str(), o_.port.c_str(), &hints, &ai); rc != 0) {
    std::fprintf(stderr, "ws_load: %s: %s\n", o_.host.c_str(), gai_strerror(rc));
    return 1;
  }
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) Fail("epoll_create1");

  const auto t0 = Clock::now();
  // One deadline covers connecting, echoing and closing together.
  const auto deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.duration_limit));
  conns_.resize(static_cast<size_t>(o_.connections));
  pending_ = o_.connections;
  for (auto& c : conns_) {
    c.fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) Fail("socket");
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    epoll_event e{};
    e.events = EPOLLOUT | EPOLLIN;
    e.data.u32 = static_cast<uint32_t>(&c - conns_.data());
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &e) != 0) Fail("epoll_ctl");
    // EINPROGRESS is the usual answer of a non-blocking connect, and the result follows as an
    // event. On an immediate failure, Error lowers pending_, so the loop below does not wait for
    // this connection.
    if (connect(c.fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      Error(c, std::string("connect: ") + std::strerror(errno));
    }
  }
  freeaddrinfo(ai);

  bool in_time = Loop([&] { return pending_ == 0; }, deadline);
  // The echo time starts here, so setting up the ring counts towards it.
  const auto t1 = Clock::now();
  started_ = true;
  if (o_.uring) StartRing();
  for (auto& c : conns_) {
    if (c.state != State::kOpen) continue;
    Fill(c);
    Flush(c);
  }
  // Skipped if the handshakes already used up the time, so in_time stays false once it is false.
  if (in_time) in_time = Loop([&] { return finished_ >= o_.connections; }, deadline);
  const auto t2 = Clock::now();

  // Close politely, briefly: a close frame on each connection, then wait for the server to finish.
  const auto close_deadline = std::min(deadline, t2 + std::chrono::seconds(2));
  int closing = 0;
  for (auto& c : conns_) {
    if (c.state != State::kOpen && c.state != State::kDone) continue;
    // Close code 1000, normal closure, high byte first: 0x03E8.
    const uint8_t code[2] = {0x03, 0xE8};
    AppendFrame(c, 8, code, 2, 0, false);
    c.state = State::kClosing;
    ++closing;
    Flush(c);
  }
  // A connection that fails also leaves kClosing, so it does not hold up the wait. The result is
  // not used: a connection still waiting at the deadline is just missing from closed_clean_.
  Loop([&] { return std::none_of(conns_.begin(), conns_.end(), [](const Conn& c) { return c.state == State::kClosing; }); },
       close_deadline);
  for (auto& c : conns_)
    if (c.fd >= 0) close(c.fd);
  StopRing();
  close(ep_);

  const double handshake_s = std::chrono::duration<double>(t1 - t0).count();
  const double echo_s = std::chrono::duration<double>(t2 - t1).count();
  const double rate = echo_s > 0 ? static_cast<double>(total_received_) / echo_s : 0.0;
  const uint64_t expected = static_cast<uint64_t>(o_.connections) * o_.messages;
  // Clean closes are not required, but an error during closing still makes the run incomplete.
  const bool complete = in_time && total_received_ == expected && errors_ == 0;
  std::printf("ws_load: %s:%s, %d connections, %llu messages of %llu B (%s) each, pipeline %llu, %s\n",
              o_.host.c_str(), o_.port.c_str(), o_.connections, static_cast<unsigned long long>(o_.messages),
              static_cast<unsigned long long>(o_.size), o_.binary ? "binary" : "text",
              static_cast<unsigned long long>(o_.pipeline), o_.uring ? "io_uring" : "epoll");
  std::printf("connect + handshake: %.3f s, %d open\n", handshake_s, opened_);
  std::printf("echoed %llu of %llu messages in %.3f s: %.1f messages/s, %.1f MB/s each way\n",
              static_cast<unsigned long long>(total_received_), static_cast<unsigned long long>(expected), echo_s,
              rate, rate * static_cast<double>(o_.size) / 1e6);
  const int unfinished = o_.connections - finished_;
  std::printf("errors: %llu, unfinished connections: %d%s, closed cleanly: %d of %d\n",
              static_cast<unsigned long long>(errors_), unfinished, in_time ? "" : " (stopped by the duration limit)",
              closed_clean_, closing);
  std::printf("RESULT messages_per_s=%.1f errors=%llu unfinished=%d complete=%d\n", rate,
              static_cast<unsigned long long>(errors_), unfinished, complete ? 1 : 0);
  return complete ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  Load load(o);
  return load.Run();
}

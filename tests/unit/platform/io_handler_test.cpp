#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/io_handler.h"
#include "support/exceptions.h"

namespace corvane {
namespace {

// Distinct bytes per position, so a lost, repeated or reordered piece shows.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 65536) & 0xFF);
  return s;
}

struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~SocketPair() {
    if (fds[1] >= 0) ::close(fds[1]);  // fds[0] belongs to the handler
  }
};

TEST(IOHandlerDeferred, WritesNeverWaitAndArriveWholeAndInOrder) {
  SocketPair sp;
  TkfxIOHandler io(sp.fds[0]);
  std::vector<bool> wants;
  io.SetDeferredWrites([&](bool want) { wants.push_back(want); });
  // Registered with EPOLLOUT asked for: the first wake-up finds nothing waiting and turns it off, or the loop
  // would be woken for a writable socket forever.
  EXPECT_TRUE(io.FlushPending());
  ASSERT_EQ(wants, std::vector<bool>{false});
  const std::string data = Pattern(8 * 1024 * 1024);
  // Nobody reads yet: every write returns at once, the socket's share goes out, the rest waits in order.
  for (std::size_t at = 0; at < data.size(); at += 100000) io.Write(std::string_view(data).substr(at, 100000));
  EXPECT_GT(io.PendingBytes(), 0u);
  ASSERT_EQ(wants, (std::vector<bool>{false, true}));  // asked once for room, not per write

  std::string got;
  std::thread reader([&] {
    char buf[65536];
    while (got.size() < data.size()) {
      ssize_t n = ::recv(sp.fds[1], buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  while (!io.FlushPending()) {
    pollfd p{io.Handle(), POLLOUT, 0};
    ::poll(&p, 1, 1000);
  }
  reader.join();
  EXPECT_EQ(io.PendingBytes(), 0u);
  EXPECT_TRUE(got == data) << "received " << got.size() << " of " << data.size() << " bytes, or out of order";
  EXPECT_EQ(wants, (std::vector<bool>{false, true, false}));
  io.Write("after");  // with the socket free again, a write goes straight out
  char buf[8] = {};
  EXPECT_EQ(::recv(sp.fds[1], buf, sizeof buf, 0), 5);
  EXPECT_EQ(wants.size(), 3u);
}

// Reads everything the peer gets until it closes, while the handler's waiting output is flushed as room appears.
std::string DrainWhileFlushing(TkfxIOHandler& io, int peer) {
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(peer, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  for (int i = 0; i < 5000 && io.PendingBytes() > 0; ++i) {
    try {
      if (io.FlushPending()) break;
    } catch (const std::exception&) {
      break;
    }
    pollfd p{io.Handle(), POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
  return reader.join(), got;
}

TEST(IOHandlerDeferred, TwoPieceWritesOfEverySplitKeepTheirBytes) {
  SocketPair sp;
  TkfxIOHandler io(sp.fds[0]);
  io.SetDeferredWrites([](bool) {});
  const std::pair<std::size_t, std::size_t> sizes[] = {{0, 1}, {2, 0}, {10, 100000}, {14, 16384}, {16384, 1}, {3, 7}};
  const std::string data = Pattern(6 * 1024 * 1024);
  std::size_t at = 0;
  for (int round = 0; at < data.size(); ++round) {
    auto [a, b] = sizes[round % std::size(sizes)];
    a = std::min(a, data.size() - at);
    b = std::min(b, data.size() - at - a);
    io.WriteV(std::string_view(data).substr(at, a), std::string_view(data).substr(at + a, b));
    at += a + b;
  }
  io.Close();  // closing with output still waiting: it is sent first, then the socket shuts
  EXPECT_TRUE(io.Lingering());
  EXPECT_FALSE(io.Connected());
  const std::string got = DrainWhileFlushing(io, sp.fds[1]);
  EXPECT_TRUE(got == data) << "received " << got.size() << " of " << data.size() << " bytes, or out of order";
  EXPECT_FALSE(io.Lingering());
}

TEST(IOHandlerDeferred, SharedFramesWaitByReferenceAndArriveInOrderWithOwnWrites) {
  // What the socket does not take waits as a reference to the shared frame, not as a copy; the waiting output
  // (shared frames and own bytes, sent in gathered pieces that end anywhere) arrives whole and in order, and
  // each reference goes once its octets are out.
  SocketPair sp;
  TkfxIOHandler io(sp.fds[0]);
  io.SetDeferredWrites([](bool) {});
  const auto frame = std::make_shared<const std::string>(Pattern(100 * 1024));
  const auto small = std::make_shared<const std::string>("tiny");
  std::string want;
  for (int i = 0; i < 60; ++i) {
    io.WriteShared(frame);
    want += *frame;
    const std::string own = Pattern(static_cast<std::size_t>(i * 997 % 5000));
    io.Write(own);
    want += own;
    io.WriteShared(small);
    want += *small;
  }
  // Nobody has read yet: the kernel holds a part, the rest of the 6 MiB waits, most of it as references.
  EXPECT_GT(io.PendingBytes(), 4u * 1024 * 1024);
  EXPECT_GT(frame.use_count(), 40);
  EXPECT_GT(small.use_count(), 40);
  io.Close();
  const std::string got = DrainWhileFlushing(io, sp.fds[1]);
  EXPECT_TRUE(got == want) << "received " << got.size() << " of " << want.size() << " bytes, or out of order";
  EXPECT_EQ(frame.use_count(), 1) << "the queue let go of every reference once sent";
  EXPECT_EQ(small.use_count(), 1);
}

TEST(IOHandlerDeferred, APeerThatNeverReadsIsCutOffAtTheBoundWithoutFailingTheWriter) {
  SocketPair sp;
  TkfxIOHandler io(sp.fds[0]);
  io.MaxPendingBytes = 1024 * 1024;
  std::vector<bool> wants;
  io.SetDeferredWrites([&](bool want) { wants.push_back(want); });
  const std::string chunk(256 * 1024, 'x');
  bool cut = false;
  for (int i = 0; i < 64 && !cut; ++i) {
    io.WriteV(chunk.substr(0, 10), chunk);  // the writer may be serving another peer: no exception for it
    cut = !io.Connected();
  }
  EXPECT_TRUE(cut);
  EXPECT_EQ(io.PendingBytes(), 0u);  // its output is dropped, not held
  EXPECT_EQ(wants, (std::vector<bool>{false}));  // armed at registration, disarmed when cut off
  EXPECT_ANY_THROW(io.Write("more"));  // later writes fail as to any peer that is gone
}

// All the queue's octets, sent in steps of `step` (a step may end anywhere in a piece); with keepSpares the sent
// buffers are kept for reuse, as a loop thread keeps them.
std::string SendAll(TkfxOutputQueue& q, std::size_t step, bool keepSpares = false) {
  std::string out;
  while (!q.Empty()) {
    iovec iov[8];
    const int n = q.Gather(iov, 8);
    std::size_t take = 0;
    for (int i = 0; i < n && take < step; ++i) {
      const std::size_t part = std::min(iov[i].iov_len, step - take);
      out.append(static_cast<const char*>(iov[i].iov_base), part);
      take += part;
    }
    q.Consume(take, keepSpares);
  }
  return out;
}

TEST(OutputQueue, SentOwnBuffersAreReusedAndCarryOnlyTheirNewBytes) {
  // A loop thread keeps the buffers of own octets it has sent for the next write (of any connection): a reused
  // one must hold only what is appended after, and a queue that has sent everything holds no piece.
  const auto frame = std::make_shared<const std::string>(Pattern(3000));
  struct Case {
    std::size_t size, step;
  };
  for (const Case c : {Case{16 * 1024, 1 << 20}, Case{16 * 1024, 4096}, Case{10, 3}, Case{70 * 1024, 9000},
                       Case{200, 1 << 20}}) {
    TkfxOutputQueue a, b;
    std::string wantA, wantB;
    for (int round = 0; round < 20; ++round) {
      const std::string one = Pattern(c.size + static_cast<std::size_t>(round)), two = Pattern(round + 1);
      a.Append(one, two);
      wantA += one + two;
      b.Append(two);
      b.AppendShared(frame, static_cast<std::size_t>(round));
      b.Append(one);
      wantB += two + frame->substr(static_cast<std::size_t>(round)) + one;
      if (round % 3 == 2) {
        EXPECT_TRUE(SendAll(a, c.step, true) == wantA) << c.size << "/" << c.step << " round " << round;
        EXPECT_TRUE(SendAll(b, c.step, true) == wantB) << c.size << "/" << c.step << " round " << round;
        EXPECT_EQ(a.Pieces() + b.Pieces(), 0u);
        wantA.clear();
        wantB.clear();
      }
    }
    a.Release();
    b.Release();
  }
  EXPECT_EQ(frame.use_count(), 1);
  // The next write's buffer is the one just sent, not fresh memory (memory freed meanwhile would go to the other
  // allocation of that size first).
  TkfxOutputQueue first, next;
  first.Append(Pattern(16 * 1024));
  iovec iov[1];
  ASSERT_EQ(first.Gather(iov, 1), 1);
  const void* used = iov[0].iov_base;
  first.Consume(16 * 1024, true);
  std::string other;
  other.reserve(16 * 1024);
  next.Append(Pattern(16 * 1024));
  ASSERT_EQ(next.Gather(iov, 1), 1);
  EXPECT_EQ(iov[0].iov_base, used);
  next.Release();
}

TEST(OutputQueue, PooledFramesInARowAreOnePieceAndWhatASparseSubscriberKeepsAliveCounts) {
  // Frames of the pool, 1,000 to 1,100 octets, over several chunks. `every` gets each of them, with own octets
  // now and then; `sparse` one in 16. Both must send exactly their frames in order; a run of consecutive frames of
  // one chunk is one piece; and the output bound counts what of the chunks `sparse` keeps alive, not only its
  // octets (else a subscriber that gets a frame now and then could pin a chunk per frame at little cost).
  TkfxSharedFramePool pool;
  std::vector<TkfxSharedFrame> frames;
  for (int i = 0; i < 400; ++i) {
    const std::string head = "h" + std::to_string(i) + ":";
    frames.push_back(pool.Make(head, Pattern(1000 + static_cast<std::size_t>(i % 100))));
  }
  std::size_t chunks = 1;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    ASSERT_TRUE(frames[i].pooled);
    if (frames[i].buf != frames[i - 1].buf) ++chunks;
    else EXPECT_EQ(frames[i].offset, frames[i - 1].offset + frames[i - 1].size) << "one after the other";
  }
  ASSERT_GE(chunks, 5u);
  for (const std::size_t step : {std::size_t{1} << 20, std::size_t{777}}) {
    TkfxOutputQueue every, sparse;
    std::string wantEvery, wantSparse;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      every.AppendShared(frames[i]);
      wantEvery += frames[i].View();
      if (i % 100 == 50) {
        every.Append("own");
        wantEvery += "own";
      }
      if (i % 16 == 3) {
        sparse.AppendShared(frames[i]);
        wantSparse += frames[i].View();
      }
    }
    EXPECT_LE(every.Pieces(), chunks + 2 * 4) << "a run per chunk, broken only by the own octets";
    EXPECT_LT(every.Footprint(), every.Bytes() + every.Pieces() * TkfxOutputQueue::kPieceCost + chunks * 1200)
        << "one that gets every frame is charged about its octets";
    // From its first frame to its last, every chunk's octets are kept alive by sparse.
    const std::size_t span = (chunks - 1) * TkfxSharedFramePool::kChunk;
    EXPECT_GT(sparse.Footprint(), span - 2 * TkfxSharedFramePool::kChunk);
    EXPECT_LT(sparse.Bytes(), span / 8);
    EXPECT_TRUE(SendAll(every, step) == wantEvery) << "step " << step;
    EXPECT_TRUE(SendAll(sparse, step) == wantSparse) << "step " << step;
    EXPECT_EQ(every.Footprint() + sparse.Footprint(), 0u);
  }
  // A frame above the pooled size has a buffer of its own.
  const TkfxSharedFrame big = pool.Make("h", Pattern(TkfxSharedFramePool::kMaxPooled + 1));
  EXPECT_FALSE(big.pooled);
  EXPECT_EQ(big.View(), "h" + Pattern(TkfxSharedFramePool::kMaxPooled + 1));
}

TEST(IOHandlerDeferred, APeerThatGetsAPooledFrameNowAndThenIsCutOffAtTheMemoryItKeepsAlive) {
  // One pooled frame in 32 goes to this peer, which never reads: each keeps most of a chunk alive, so it is cut
  // off long before its own octets reach the bound.
  SocketPair sp;
  TkfxIOHandler io(sp.fds[0]);
  io.MaxPendingBytes = 1024 * 1024;
  io.SetDeferredWrites([](bool) {});
  TkfxSharedFramePool pool;
  std::size_t handed = 0;
  for (int i = 0; i < 200000 && io.Connected(); ++i) {
    const TkfxSharedFrame f = pool.Make("h", Pattern(1023));
    if (i % 32 != 0) continue;
    io.WriteShared(f);
    handed += f.size;
  }
  EXPECT_FALSE(io.Connected()) << "cut off";
  EXPECT_TRUE(io.OutputLimitHit());
  EXPECT_LT(handed, io.MaxPendingBytes / 2) << "at the chunks it held, not at its octets";
}

TEST(SharedFramePool, FramesMadeOnManyThreadsKeepTheirOctetsWhileOthersAreRead) {
  // Writers fill the chunk's next octets while readers read the frames already made from the same chunk.
  TkfxSharedFramePool pool;
  std::mutex lock;
  std::vector<std::pair<int, TkfxSharedFrame>> made;
  std::atomic<int> bad{0}, writersLeft{4};
  auto text = [](int w, int i) { return std::to_string(w) + "/" + std::to_string(i) + ":" + Pattern(static_cast<std::size_t>(i % 300)); };
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < 3000; ++i) {
        TkfxSharedFrame f = pool.Make("", text(w, i));
        std::lock_guard<std::mutex> g(lock);
        made.emplace_back(w * 100000 + i, std::move(f));
      }
      --writersLeft;
    });
  threads.emplace_back([&] {
    for (;;) {
      std::vector<std::pair<int, TkfxSharedFrame>> batch;
      {
        std::lock_guard<std::mutex> g(lock);
        batch.swap(made);
      }
      for (const auto& [id, f] : batch)
        if (f.View() != text(id / 100000, id % 100000)) ++bad;
      if (batch.empty() && writersLeft == 0) break;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, 0);
}

TEST(InputBufferLoan, LentBytesAreReadInPlaceAndOnlyTheUnreadRestIsCopied) {
  // The lender reuses its memory once the loan ends: what the buffer still holds must not point into it then.
  std::string lent = Pattern(100);
  TkfxInputBuffer in;
  in.Lend(lent.data(), lent.size());
  EXPECT_EQ(in.View().data(), lent.data());  // read in place
  in.Consume(60);
  in.EndLoan();
  const std::string rest = lent.substr(60);
  lent.assign(lent.size(), 'x');  // the lender's memory goes to someone else
  EXPECT_EQ(in.View(), rest);

  // A loan while bytes wait is appended behind them; a loan read to the end leaves nothing behind.
  std::string more = Pattern(30);
  in.Lend(more.data(), more.size());
  EXPECT_EQ(in.View(), rest + more);
  in.Consume(in.Size());
  std::string third = Pattern(10);
  in.Lend(third.data(), third.size());
  in.Consume(10);
  in.EndLoan();
  EXPECT_TRUE(in.IsEmpty());

  // Receiving more during a loan first moves the unread rest into the buffer's own memory, in order.
  std::string fourth = Pattern(50);
  in.Lend(fourth.data(), fourth.size());
  in.Consume(20);
  const std::string want = fourth.substr(20) + "tail";
  char* dst = in.Reserve(4);
  std::memcpy(dst, "tail", 4);
  in.Commit(4);
  fourth.assign(fourth.size(), 'x');
  in.EndLoan();
  EXPECT_EQ(in.View(), want);
}

}  // namespace
}  // namespace corvane

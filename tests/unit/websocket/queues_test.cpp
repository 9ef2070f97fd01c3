/*
 * Exercises the outgoing message queues of one connection: a writer offers text, binary or ping
 * data at a level and gets a TwsQueueAdd verdict, and ProcessQueuedWrites later passes what is
 * held to the callbacks of a TkfxQueueSender, level 0 first and level 2 last. Recorder supplies
 * such callbacks and logs their arguments for comparison. Several tests replace a callback to
 * queue, discard or throw in the middle of a flush and then check Count and Bytes. The closing
 * tests run writer threads against a flusher and against Discard.
 */
#include "websocket/queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using L = TwsQueueMsgLevels;

// What the sender saw, one entry per message: kind letter, payload, size and streaming value.
struct Sent {
  char kind;
  std::string payload;
  std::size_t size;
  TwsStreaming streaming;
  // The defaulted comparison lets one EXPECT_EQ check whole vectors of Sent, covering each field.
  bool operator==(const Sent&) const = default;
};

struct Recorder {
  std::vector<Sent> sent;
  // The callbacks capture this, so the Recorder must outlive the sender and stay where it is.
  // Payloads arrive as views and are copied into strings, because the queue frees a message once
  // it has been sent.
  TkfxQueueSender Sender() {
    return TkfxQueueSender{[this](std::string_view t, std::size_t n, TwsStreaming s) {
                             sent.push_back({'T', std::string(t), n, s});
                           },
                           [this](std::string_view d, std::size_t n, TwsStreaming s) {
                             sent.push_back({'B', std::string(d), n, s});
                           },
                           [this](std::string_view t) {
                             // The ping callback gets neither a size nor a streaming value, so
                             // fixed ones are logged to keep the records comparable.
                             sent.push_back({'P', std::string(t), 0, TwsStreaming::stmNone});
                           }};
  }
  std::string Payloads() const {
    std::string out;
    for (const Sent& s : sent) out += (out.empty() ? "" : ",") + s.payload;
    return out;
  }
};

// One write offered to the queues: kind letter and payload.
struct Write {
  char kind;
  std::string payload;
};

// Takes the level from the options entry of the message's own kind, just as a caller with
// configured levels would. A letter other than 'T' or 'B' is offered as a ping.
TwsQueueAdd Offer(TkfxWSConnectionQueues& q, const TkfxWSQueueOptions& o, const Write& w) {
  switch (w.kind) {
    case 'T':
      return q.QueueText(o.Text.Level, w.payload);
    case 'B':
      return q.QueueBinary(o.Binary.Level, w.payload);
    default:
      return q.QueuePing(o.Ping.Level, w.payload);
  }
}

TkfxWSQueueOptions Levels(L text, L binary, L ping) {
  TkfxWSQueueOptions o;
  o.Text.Level = text;
  o.Binary.Level = binary;
  o.Ping.Level = ping;
  return o;
}

TEST(WebSocketQueues, FlushOrderFollowsLevelsThenWriteOrder) {
  struct Case {
    const char* name;
    TkfxWSQueueOptions options;
    std::vector<Write> writes;
    std::string expected;  // payloads in the order they are sent
  };
  // The level decides first and the write order second. In the row with levels 2, 1 and 0 for
  // text, binary and ping, the writes t1, b1, p1, t2, b2, p2 come out as p1, p2, then b1, b2, then
  // t1, t2. Kinds that share a level also share one sequence.
  const Case cases[] = {
      {"text at level 1 before a ping at level 0 goes after it",
       Levels(L::qmLevel1, L::qmNone, L::qmLevel0),
       {{'T', "t1"}, {'P', "p1"}},
       "p1,t1"},
      {"same level keeps the write order",
       Levels(L::qmLevel1, L::qmNone, L::qmNone),
       {{'T', "a"}, {'T', "b"}, {'T', "c"}},
       "a,b,c"},
      {"three kinds at one level stay interleaved as written",
       Levels(L::qmLevel2, L::qmLevel2, L::qmLevel2),
       {{'B', "b1"}, {'T', "t1"}, {'P', "p1"}, {'B', "b2"}, {'T', "t2"}},
       "b1,t1,p1,b2,t2"},
      {"level 0 first, level 2 last, whatever the write order",
       Levels(L::qmLevel2, L::qmLevel1, L::qmLevel0),
       {{'T', "t1"}, {'B', "b1"}, {'P', "p1"}, {'T', "t2"}, {'B', "b2"}, {'P', "p2"}},
       "p1,p2,b1,b2,t1,t2"},
      {"a kind at qmNone is not queued at all",
       Levels(L::qmNone, L::qmLevel0, L::qmNone),
       {{'T', "t1"}, {'B', "b1"}, {'P', "p1"}},
       "b1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TkfxWSConnectionQueues q;
    std::size_t queued = 0;
    for (const Write& w : c.writes) {
      TwsQueueAdd r = Offer(q, c.options, w);
      EXPECT_TRUE(r == TwsQueueAdd::qaQueued || r == TwsQueueAdd::qaWriteNow);
      // qaWriteNow is a valid verdict too, but the queue holds nothing for it. In the row with two
      // kinds at qmNone just b1 is counted.
      if (r == TwsQueueAdd::qaQueued) ++queued;
    }
    EXPECT_EQ(q.Count(), queued);
    Recorder rec;
    // The return value is the number of messages sent. Both counters must then be back at zero,
    // since the limits are checked against what is held.
    EXPECT_EQ(q.ProcessQueuedWrites(rec.Sender()), queued);
    EXPECT_EQ(rec.Payloads(), c.expected);
    EXPECT_EQ(q.Count(), 0u);
    EXPECT_EQ(q.Bytes(), 0u);
    EXPECT_TRUE(q.IsEmpty());
  }
}

TEST(WebSocketQueues, LevelNoneAsksForAnImmediateWrite) {
  TkfxWSConnectionQueues q;
  // qmNone bypasses the queue: the payload is not stored, and the caller has to write it itself.
  EXPECT_EQ(q.QueueText(L::qmNone, "x"), TwsQueueAdd::qaWriteNow);
  EXPECT_EQ(q.QueueBinary(L::qmNone, "x"), TwsQueueAdd::qaWriteNow);
  EXPECT_EQ(q.QueuePing(L::qmNone, "x"), TwsQueueAdd::qaWriteNow);
  EXPECT_EQ(q.Count(), 0u);
  EXPECT_EQ(q.Count(L::qmNone), 0u);
}

TEST(WebSocketQueues, MessagesKeepTheirKindSizeStreamingAndBytes) {
  TkfxWSConnectionQueues q;
  // The explicit length keeps the zero bytes; built from the bare literal, the string would be
  // empty, since its first byte is zero.
  std::string bytes("\x00\xff\x01\x00", 4);
  std::string buffer = bytes;
  // The size argument is carried along unchanged and need not match the payload, as 12 for a text
  // of five bytes shows. Bytes() adds up payload lengths instead, here 5 + 4 + 2 = 11.
  q.QueueText(L::qmLevel0, "first", 12, TwsStreaming::stmFirst);
  q.QueueBinary(L::qmLevel0, buffer, 99, TwsStreaming::stmContinueAndLast);
  q.QueuePing(L::qmLevel0, "hb");
  buffer.assign("changed");  // the queue keeps its own copy
  EXPECT_EQ(q.Count(L::qmLevel0), 3u);
  EXPECT_EQ(q.Bytes(), 5u + 4u + 2u);
  Recorder rec;
  q.ProcessQueuedWrites(rec.Sender());
  const std::vector<Sent> expected{{'T', "first", 12, TwsStreaming::stmFirst},
                                   {'B', bytes, 99, TwsStreaming::stmContinueAndLast},
                                   {'P', "hb", 0, TwsStreaming::stmNone}};
  EXPECT_EQ(rec.sent, expected);
}

TEST(WebSocketQueues, EmptyFlushSendsNothing) {
  TkfxWSConnectionQueues q;
  Recorder rec;
  EXPECT_EQ(q.ProcessQueuedWrites(rec.Sender()), 0u);
  EXPECT_TRUE(rec.sent.empty());
}

TEST(WebSocketQueues, MessagesQueuedDuringAFlushWaitForTheNextOne) {
  TkfxWSConnectionQueues q;
  q.QueueText(L::qmLevel1, "t1");
  q.QueueText(L::qmLevel1, "t2");
  Recorder rec;
  TkfxQueueSender s = rec.Sender();
  // The recording callback is copied before it is replaced, because the new one calls it. Calling
  // s.WriteText from inside would call itself without end.
  auto text = s.WriteText;
  s.WriteText = [&](std::string_view t, std::size_t n, TwsStreaming st) {
    text(t, n, st);
    if (t == "t1") {
      // Higher and equal priority arrivals while level 1 is being sent.
      q.QueuePing(L::qmLevel0, "p-late");
      q.QueueText(L::qmLevel1, "t-late");
    }
  };
  // t-late has the level that is being sent and p-late belongs to a level the flush has already
  // passed, so both wait. The next flush sends p-late first because of its level, although the
  // flush in between had started with text.
  EXPECT_EQ(q.ProcessQueuedWrites(s), 2u);
  EXPECT_EQ(rec.Payloads(), "t1,t2");
  EXPECT_EQ(q.Count(), 2u);
  EXPECT_EQ(q.ProcessQueuedWrites(s), 2u);
  EXPECT_EQ(rec.Payloads(), "t1,t2,p-late,t-late");
}

TEST(WebSocketQueues, DiscardFreesEverythingAndRefusesLaterWrites) {
  TkfxWSConnectionQueues q;
  q.QueueText(L::qmLevel0, "a");
  q.QueueBinary(L::qmLevel1, std::string(1000, 'b'));
  q.QueuePing(L::qmLevel2, "c");
  ASSERT_EQ(q.Count(), 3u);
  q.Discard();
  EXPECT_TRUE(q.Discarded());
  EXPECT_EQ(q.Count(), 0u);
  EXPECT_EQ(q.Bytes(), 0u);
  for (L level : {L::qmLevel0, L::qmLevel1, L::qmLevel2}) EXPECT_EQ(q.Count(level), 0u);
  // Discard is final: a real level now answers qaDiscarded and stores nothing, so a late write
  // cannot fill the queue of a closed connection again.
  EXPECT_EQ(q.QueueText(L::qmLevel0, "late"), TwsQueueAdd::qaDiscarded);
  EXPECT_EQ(q.QueueText(L::qmNone, "late"), TwsQueueAdd::qaWriteNow);  // the writer's own check decides
  Recorder rec;
  EXPECT_EQ(q.ProcessQueuedWrites(rec.Sender()), 0u);
  EXPECT_TRUE(rec.sent.empty());
  q.Discard();  // a second disconnect changes nothing
  EXPECT_EQ(q.Count(), 0u);
}

TEST(WebSocketQueues, DiscardDuringAFlushStopsIt) {
  TkfxWSConnectionQueues q;
  q.QueueText(L::qmLevel0, "a");
  q.QueueText(L::qmLevel0, "b");
  q.QueueText(L::qmLevel1, "c");
  Recorder rec;
  TkfxQueueSender s = rec.Sender();
  auto text = s.WriteText;
  s.WriteText = [&](std::string_view t, std::size_t n, TwsStreaming st) {
    text(t, n, st);
    // A callback may call back into the queue, even to discard it, while ProcessQueuedWrites is
    // still running further up the same call stack.
    q.Discard();  // the connection drops while its first message is written
  };
  // "a" counts as sent because its write had finished. "b" from the same level and "c" from the
  // next are freed without reaching a callback.
  EXPECT_EQ(q.ProcessQueuedWrites(s), 1u);
  EXPECT_EQ(rec.Payloads(), "a");
  EXPECT_EQ(q.Count(), 0u);
  EXPECT_EQ(q.Bytes(), 0u);
}

TEST(WebSocketQueues, WriteErrorEndsTheFlushAndFreesTheRest) {
  TkfxWSConnectionQueues q;
  q.QueueText(L::qmLevel0, "a");
  q.QueueText(L::qmLevel0, "bad");
  q.QueueText(L::qmLevel0, "c");
  q.QueueText(L::qmLevel1, "d");
  Recorder rec;
  TkfxQueueSender s = rec.Sender();
  auto text = s.WriteText;
  s.WriteText = [&](std::string_view t, std::size_t n, TwsStreaming st) {
    // Throwing before the recording call keeps "bad" out of the log. The exception passes through
    // ProcessQueuedWrites to its caller.
    if (t == "bad") throw std::runtime_error("socket gone");
    text(t, n, st);
  };
  EXPECT_THROW(q.ProcessQueuedWrites(s), std::runtime_error);
  EXPECT_EQ(rec.Payloads(), "a");
  // The rest of level 0 is freed unsent; level 1 was not reached and still waits.
  EXPECT_EQ(q.Count(), 1u);
  EXPECT_EQ(q.Count(L::qmLevel1), 1u);
  // The remaining byte is the payload "d". The five bytes of "a", "bad" and "c" have been given
  // back, whether sent, failed or unsent, so a failed flush does not use up the limit for good.
  EXPECT_EQ(q.Bytes(), 1u);
  EXPECT_EQ(q.ProcessQueuedWrites(s), 1u);
  EXPECT_EQ(rec.Payloads(), "a,d");
}

TEST(WebSocketQueues, BoundRefusesWhatWouldPassIt) {
  struct Case {
    const char* name;
    std::size_t maxMessages, maxBytes;
    std::vector<std::size_t> sizes;  // payload sizes offered in turn
    std::vector<TwsQueueAdd> expected;
  };
  const auto Q = TwsQueueAdd::qaQueued, F = TwsQueueAdd::qaFull;
  // A message is taken while it fits the limits: 6 + 5 would pass 10 and is refused, but 6 + 4
  // reaches 10 exactly and is taken. Once 10 bytes are held, even an empty message gets qaFull. A
  // message of 50 bytes is accepted when nothing is held, since otherwise it could not be sent at
  // all, and it then blocks further ones until a flush.
  const Case cases[] = {
      {"message count", 3, 1000, {1, 1, 1, 1, 0}, {Q, Q, Q, F, F}},
      {"bytes fill exactly, then one more byte is too many", 100, 10, {6, 4, 1, 0}, {Q, Q, F, F}},
      {"bytes: a later smaller message still fits", 100, 10, {6, 5, 4}, {Q, F, Q}},
      {"one oversized message is taken when nothing is held", 100, 10, {50, 1}, {Q, F}},
      {"an oversized message is refused when something is held", 100, 10, {1, 50}, {Q, F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TkfxWSConnectionQueues q;
    q.SetLimits(c.maxMessages, c.maxBytes);
    std::vector<TwsQueueAdd> got;
    std::size_t bytes = 0;
    for (std::size_t n : c.sizes) {
      got.push_back(q.QueueBinary(L::qmLevel1, std::string(n, 'x')));
      // Refused sizes are left out of the sum, so the comparison with Bytes() below fails if a
      // refused message was counted.
      if (got.back() == Q) bytes += n;
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(q.Bytes(), bytes);
    // A refused message leaves no trace; after a flush there is room again.
    Recorder rec;
    q.ProcessQueuedWrites(rec.Sender());
    EXPECT_EQ(q.QueueBinary(L::qmLevel1, "y"), Q);
  }
}

TEST(WebSocketQueues, BoundCountsMessagesAFlushHasNotSentYet) {
  TkfxWSConnectionQueues q;
  q.SetLimits(2, 1000);
  q.QueueText(L::qmLevel0, "a");
  q.QueueText(L::qmLevel0, "b");
  std::vector<TwsQueueAdd> duringSend;
  Recorder rec;
  TkfxQueueSender s = rec.Sender();
  auto text = s.WriteText;
  // The offer is tied to "a" and "b" because "x" passes through this callback as well and would
  // otherwise add a third verdict.
  s.WriteText = [&](std::string_view t, std::size_t n, TwsStreaming st) {
    text(t, n, st);
    // While "a" is written both are still held; while "b" is written "a" has been freed.
    if (t == "a" || t == "b") duringSend.push_back(q.QueueText(L::qmLevel1, "x"));
  };
  q.ProcessQueuedWrites(s);
  // With a limit of two, the first offer meets both messages and gets qaFull. At the second offer
  // one place is free, so "x" is taken and goes out in the same flush, its level not having been
  // reached yet.
  EXPECT_EQ(duringSend, (std::vector<TwsQueueAdd>{TwsQueueAdd::qaFull, TwsQueueAdd::qaQueued}));
  EXPECT_EQ(rec.Payloads(), "a,b,x");  // level 1 is taken out after level 0 was sent
}

TEST(WebSocketQueues, DefaultBound) {
  TkfxWSConnectionQueues q;
  EXPECT_EQ(q.MaxMessages(), 65536u);
  EXPECT_EQ(q.MaxBytes(), 64u * 1024 * 1024);
  // Empty pings use up the message count without adding a byte, so the count limit is met on its
  // own. ASSERT stops at the first wrong verdict, where EXPECT could report thousands.
  for (std::size_t i = 0; i < 65536; ++i) ASSERT_EQ(q.QueuePing(L::qmLevel2, ""), TwsQueueAdd::qaQueued) << i;
  EXPECT_EQ(q.QueuePing(L::qmLevel2, ""), TwsQueueAdd::qaFull);
}

TEST(WebSocketQueues, TakenByQueueTellsTheWriterWhatToDo) {
  // False tells the writer to send the message itself. True means there is nothing left for it to
  // do, which also covers a message dropped because the queue was discarded. A full queue is
  // reported by an exception instead.
  EXPECT_FALSE(TakenByQueue(TwsQueueAdd::qaWriteNow));
  EXPECT_TRUE(TakenByQueue(TwsQueueAdd::qaQueued));
  EXPECT_TRUE(TakenByQueue(TwsQueueAdd::qaDiscarded));
  try {
    TakenByQueue(TwsQueueAdd::qaFull);
    ADD_FAILURE() << "no exception";
  } catch (const EkfxQueueFull& e) {
    EXPECT_STREQ(e.what(), "Outgoing message queue full");
  }
}

// Several writers queue at all three levels while one thread flushes: every message arrives exactly once,
// and each writer's messages at one level arrive in the order written.
TEST(WebSocketQueues, ConcurrentWritersWithOneFlusher) {
  constexpr int kWriters = 4, kPerWriter = 3000;
  constexpr std::size_t kMaxMessages = 64;
  TkfxWSConnectionQueues q;
  q.SetLimits(kMaxMessages, 1 << 20);  // small enough that writers meet the bound and retry
  std::atomic<int> writersDone{0};
  std::atomic<bool> overBound{false};
  // seen, lastOf and outOfOrder are plain objects because the flusher thread alone touches them
  // while it runs; the main thread reads them after the join.
  std::map<std::string, int> seen;
  std::map<std::pair<int, int>, int> lastOf;  // (writer, level) -> last sequence number
  bool outOfOrder = false;
  auto record = [&](std::string_view payload) {
    // This runs inside a send callback, so the limit is checked in the middle of a flush, when
    // messages taken out but not yet sent must still count.
    if (q.Count() > kMaxMessages) overBound = true;
    ++seen[std::string(payload)];
    // A payload is the writer digit, the level digit, a colon and the sequence number: "21:7" is
    // writer 2, level 1, number 7. The fixed positions hold as long as writers and levels have one
    // digit each.
    int writer = payload[0] - '0', level = payload[1] - '0';
    int seq = std::stoi(std::string(payload.substr(3)));
    // The first message of a writer at a level creates the entry and has nothing to be compared
    // with. Later numbers must grow, but they need not be adjacent: a writer changes level with
    // each message, so they rise in steps of three.
    auto [it, fresh] = lastOf.try_emplace({writer, level}, seq);
    if (!fresh) {
      if (seq <= it->second) outOfOrder = true;
      it->second = seq;
    }
  };
  TkfxQueueSender s{[&](std::string_view t, std::size_t, TwsStreaming) { record(t); },
                    [&](std::string_view d, std::size_t, TwsStreaming) { record(d); },
                    [&](std::string_view t) { record(t); }};
  std::thread flusher([&] {
    // The order of the two tests matters. Once the writers are done nothing more can be queued, so
    // an empty queue seen after that is final; testing for emptiness first could miss a message
    // queued in between.
    while (writersDone.load() < kWriters || !q.IsEmpty()) {
      if (q.ProcessQueuedWrites(s) == 0) std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        int level = i % 3;
        std::string payload = std::to_string(w) + std::to_string(level) + ":" + std::to_string(i);
        // The cast relies on qmLevel0 having the value 1 and the next levels following it. If a
        // value landed on qmNone, the verdict would be qaWriteNow and the check below would fail.
        auto lv = static_cast<L>(level + 1);
        for (;;) {
          // Odd numbers go out as text; even ones as pings from odd writers and as binary from
          // even writers. The kinds are thus mixed at each level.
          TwsQueueAdd r = i % 2   ? q.QueueText(lv, payload)
                          : w % 2 ? q.QueuePing(lv, payload)
                                  : q.QueueBinary(lv, payload);
          if (r == TwsQueueAdd::qaQueued) break;
          // qaFull is the one verdict worth a retry, as the flusher will make room. Another
          // unexpected one ends the loop, so that a wrong result fails the test without hanging
          // it.
          if (r != TwsQueueAdd::qaFull) {
            ADD_FAILURE() << "unexpected result " << static_cast<int>(r);
            break;
          }
          std::this_thread::yield();
        }
      }
      writersDone.fetch_add(1);
    });
  }
  // The writers have to finish first, because the flusher leaves its loop only after the last of
  // them has counted itself as done.
  for (auto& t : writers) t.join();
  flusher.join();
  // The payloads are distinct, 4 * 3000 = 12000 of them, so a lost message lowers the size of the
  // map and a repeated one shows up in its count.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kPerWriter));
  for (const auto& [payload, times] : seen) ASSERT_EQ(times, 1) << payload;
  EXPECT_FALSE(outOfOrder);
  EXPECT_FALSE(overBound);
  EXPECT_EQ(q.Count(), 0u);
  EXPECT_EQ(q.Bytes(), 0u);
}

// Writers racing a discard: whatever they manage to queue is freed, nothing leaks, counts end at zero.
TEST(WebSocketQueues, ConcurrentWritersRacingDiscard) {
  TkfxWSConnectionQueues q;
  // Holds the writers back until their threads exist, so that their writes are likely to overlap
  // the discard.
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      // The verdict is ignored because it depends on timing: qaQueued before the discard,
      // qaDiscarded after it. The 6000 messages of 100 bytes stay below both default limits, so a
      // full queue plays no part.
      for (int i = 0; i < 2000; ++i) q.QueueText(static_cast<L>(1 + i % 3), std::string(100, 'x'));
    });
  }
  go = true;
  std::this_thread::yield();
  q.Discard();
  // The counters are read after the join, when no write can still be under way. A write that
  // slipped in behind the discard and was stored would show up there.
  for (auto& t : writers) t.join();
  EXPECT_EQ(q.Count(), 0u);
  EXPECT_EQ(q.Bytes(), 0u);
  EXPECT_EQ(q.QueueText(L::qmLevel0, "x"), TwsQueueAdd::qaDiscarded);
}

}  // namespace
}  // namespace corvane

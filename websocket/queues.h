#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/lazy.h"
#include "websocket/options.h"
#include "support/exceptions.h"
#include "websocket/frame_types.h"

namespace corvane {

inline constexpr char kMsgQueueFull[] = "Outgoing message queue full";

// Raised when a connection's outgoing queues are at their bound; the error path then drops the
// connection, as a peer that does not read must not make us hold its messages without end.
class EkfxQueueFull : public EkfxException {
 public:
  EkfxQueueFull() : EkfxException(kMsgQueueFull) {}
};

// One queued outgoing message. Payload is the text of opText and opPing, or a copy of the bytes of
// opBinary (the writer keeps its own buffer).
struct TkfxQueueObject {
  TOpcode OpCode = TOpcode::opText;
  TwsStreaming Streaming = TwsStreaming::stmNone;
  std::size_t Size = 0;  // the size argument of the queued write
  std::string Payload;
};

// One priority level: the owner's lock guards it.
using TkfxQueueList = std::vector<TkfxQueueObject>;

// What became of a write offered to the queues.
enum class TwsQueueAdd {
  qaWriteNow,   // the kind's level is qmNone: the caller writes at once
  qaQueued,     // stored; the next ProcessQueuedWrites sends it
  qaFull,       // refused by the bound; nothing stored
  qaDiscarded,  // the connection is gone; nothing stored, nothing to write
};

// For writers: false when the caller must write at once, true when the queues took the message (or the
// connection is gone); raises EkfxQueueFull when the bound refused it.
bool TakenByQueue(TwsQueueAdd result);

// How queued messages leave: the connection's immediate writers.
struct TkfxQueueSender {
  std::function<void(std::string_view text, std::size_t aSize, TwsStreaming streaming)> WriteText;
  std::function<void(std::string_view data, std::size_t aSize, TwsStreaming streaming)> WriteBinary;
  std::function<void(std::string_view text)> Ping;
};

// A connection's three outgoing priority queues. Any thread may queue; one thread (the connection's
// reader) sends. Sending happens outside the lock, so writers never wait for socket I/O.
//
// Bound: at most MaxMessages objects and MaxBytes payload bytes per connection, counting both what waits
// and what a flush has taken out but not yet sent. A single message larger than MaxBytes is accepted
// only when nothing else is held, so the application can still send any one message it chose to build.
class TkfxWSConnectionQueues {
 public:
  static constexpr std::size_t kDefaultMaxMessages = 65536;
  static constexpr std::size_t kDefaultMaxBytes = 64 * 1024 * 1024;

  TkfxWSConnectionQueues() = default;
  TkfxWSConnectionQueues(const TkfxWSConnectionQueues&) = delete;
  TkfxWSConnectionQueues& operator=(const TkfxWSConnectionQueues&) = delete;

  TwsQueueAdd QueueText(TwsQueueMsgLevels level, std::string_view text, std::size_t aSize = 0,
                        TwsStreaming streaming = TwsStreaming::stmNone);
  TwsQueueAdd QueueBinary(TwsQueueMsgLevels level, std::string_view data, std::size_t aSize = 0,
                          TwsStreaming streaming = TwsStreaming::stmNone);
  TwsQueueAdd QueuePing(TwsQueueMsgLevels level, std::string_view text);

  // Sends what is queued: level 0, then 1, then 2, each in the order written. Each level is taken out
  // whole under the lock, so messages queued meanwhile wait for the next call. An exception from the
  // sender ends the flush: the rest taken out is freed unsent and the exception propagates. Returns how
  // many messages were sent.
  std::size_t ProcessQueuedWrites(const TkfxQueueSender& send);

  // Frees everything queued, unsent, and refuses later messages; a flush under way stops before its next
  // message. For the first time the connection becomes disconnected.
  void Discard();
  bool Discarded() const { return discarded_.load(); }

  // Lock-free hint for the read loop.
  bool IsEmpty() const { return waiting_.load() == 0; }
  // Messages and payload bytes held: waiting plus taken out by a flush and not yet sent.
  std::size_t Count() const;
  std::size_t Bytes() const;
  // Messages waiting at one level (qmNone has none).
  std::size_t Count(TwsQueueMsgLevels level) const;

  void SetLimits(std::size_t maxMessages, std::size_t maxBytes);
  std::size_t MaxMessages() const;
  std::size_t MaxBytes() const;

 private:
  TwsQueueAdd Add(TwsQueueMsgLevels level, TOpcode op, std::string_view payload, std::size_t aSize,
                  TwsStreaming streaming);
  std::size_t FlushLevel(std::size_t index, const TkfxQueueSender& send);
  void Release(std::size_t messages, std::size_t bytes);

  // What the queues hold, with its lock, made when first needed (a message queued, limits set): most
  // connections never queue one. Any thread may be first (TkfxLazy publishes it once).
  struct State {
    std::mutex lock;
    std::array<TkfxQueueList, 3> levels;
    std::size_t heldMessages = 0;
    std::size_t heldBytes = 0;
    std::size_t maxMessages = kDefaultMaxMessages;
    std::size_t maxBytes = kDefaultMaxBytes;
  };
  mutable TkfxLazy<State> state_;
  std::atomic<std::size_t> waiting_{0};
  std::atomic<bool> discarded_{false};
};

}  // namespace corvane

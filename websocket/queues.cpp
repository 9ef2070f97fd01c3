#include "websocket/queues.h"

#include <utility>

namespace corvane {

namespace {

// Position of a level in the array; none for qmNone.
bool LevelIndex(TwsQueueMsgLevels level, std::size_t& index) {
  switch (level) {
    case TwsQueueMsgLevels::qmLevel0:
      index = 0;
      return true;
    case TwsQueueMsgLevels::qmLevel1:
      index = 1;
      return true;
    case TwsQueueMsgLevels::qmLevel2:
      index = 2;
      return true;
    case TwsQueueMsgLevels::qmNone:
      break;
  }
  return false;
}

// Called without the queue lock, so a slow callback does not block writers. Pings carry no size or
// streaming mode.
void Send(const TkfxQueueObject& o, const TkfxQueueSender& send) {
  switch (o.OpCode) {
    case TOpcode::opText:
      send.WriteText(o.Payload, o.Size, o.Streaming);
      break;
    case TOpcode::opBinary:
      send.WriteBinary(o.Payload, o.Size, o.Streaming);
      break;
    case TOpcode::opPing:
      send.Ping(o.Payload);
      break;
    default:
      break;  // only the three kinds above are ever queued
  }
}

}  // namespace

// False tells the caller to write the message itself. A discarded message counts as taken, so it
// is not written directly either.
bool TakenByQueue(TwsQueueAdd result) {
  switch (result) {
    case TwsQueueAdd::qaWriteNow:
      return false;
    case TwsQueueAdd::qaFull:
      throw EkfxQueueFull();
    case TwsQueueAdd::qaQueued:
    case TwsQueueAdd::qaDiscarded:
      break;
  }
  return true;
}

TwsQueueAdd TkfxWSConnectionQueues::QueueText(TwsQueueMsgLevels level, std::string_view text, std::size_t aSize,
                                              TwsStreaming streaming) {
  return Add(level, TOpcode::opText, text, aSize, streaming);
}

TwsQueueAdd TkfxWSConnectionQueues::QueueBinary(TwsQueueMsgLevels level, std::string_view data, std::size_t aSize,
                                                TwsStreaming streaming) {
  return Add(level, TOpcode::opBinary, data, aSize, streaming);
}

TwsQueueAdd TkfxWSConnectionQueues::QueuePing(TwsQueueMsgLevels level, std::string_view text) {
  return Add(level, TOpcode::opPing, text, 0, TwsStreaming::stmNone);
}

TwsQueueAdd TkfxWSConnectionQueues::Add(TwsQueueMsgLevels level, TOpcode op, std::string_view payload,
                                        std::size_t aSize, TwsStreaming streaming) {
  std::size_t index = 0;
  if (!LevelIndex(level, index)) return TwsQueueAdd::qaWriteNow;
  if (discarded_.load()) return TwsQueueAdd::qaDiscarded;
  // The copy is made before the lock so other writers and the flush do not wait for it.
  TkfxQueueObject o{op, streaming, aSize, std::string(payload)};
  State& st = state_.Get();
  std::lock_guard<std::mutex> g(st.lock);
  // (A Discard that found no state yet marked discarded_ before looking: this sees it.)
  if (discarded_.load()) return TwsQueueAdd::qaDiscarded;
  std::size_t n = o.Payload.size();
  if (st.heldMessages > 0 &&
      (st.heldMessages >= st.maxMessages || st.heldBytes >= st.maxBytes || n > st.maxBytes - st.heldBytes)) {
    return TwsQueueAdd::qaFull;
  }
  st.levels[index].push_back(std::move(o));
  ++st.heldMessages;
  st.heldBytes += n;
  waiting_.fetch_add(1);
  return TwsQueueAdd::qaQueued;
}

void TkfxWSConnectionQueues::Release(std::size_t messages, std::size_t bytes) {
  State& st = state_.Get();  // (made: what is released was queued)
  std::lock_guard<std::mutex> g(st.lock);
  st.heldMessages -= messages;
  st.heldBytes -= bytes;
}

std::size_t TkfxWSConnectionQueues::ProcessQueuedWrites(const TkfxQueueSender& send) {
  std::size_t sent = 0;
  for (std::size_t i = 0; i < 3; ++i) sent += FlushLevel(i, send);
  return sent;
}

std::size_t TkfxWSConnectionQueues::FlushLevel(std::size_t index, const TkfxQueueSender& send) {
  if (waiting_.load() == 0) return 0;
  State* st = state_.IfMade();
  if (st == nullptr) return 0;
  TkfxQueueList batch;
  {
    std::lock_guard<std::mutex> g(st->lock);
    if (discarded_.load()) return 0;
    batch.swap(st->levels[index]);
    waiting_.fetch_sub(batch.size());
  }
  std::size_t next = 0;
  // Whatever is not sent (an error, a discard) is freed here and leaves the count.
  struct Leftovers {
    TkfxWSConnectionQueues& owner;
    TkfxQueueList& batch;
    std::size_t& next;
    ~Leftovers() {
      std::size_t messages = batch.size() - next, bytes = 0;
      for (std::size_t k = next; k < batch.size(); ++k) bytes += batch[k].Payload.size();
      if (messages > 0) owner.Release(messages, bytes);
    }
  } leftovers{*this, batch, next};
  for (; next < batch.size(); ++next) {
    if (discarded_.load()) break;
    TkfxQueueObject& o = batch[next];
    std::size_t n = o.Payload.size();
    Send(o, send);
    std::string().swap(o.Payload);  // free each message once it is sent
    Release(1, n);
  }
  return next;
}

void TkfxWSConnectionQueues::Discard() {
  std::array<TkfxQueueList, 3> gone;
  discarded_.store(true);
  State* st = state_.IfMade();
  if (st == nullptr) {
    waiting_.store(0);
    return;
  }
  {
    std::lock_guard<std::mutex> g(st->lock);
    for (std::size_t i = 0; i < gone.size(); ++i) {
      for (const TkfxQueueObject& o : st->levels[i]) st->heldBytes -= o.Payload.size();
      st->heldMessages -= st->levels[i].size();
      gone[i].swap(st->levels[i]);
    }
    waiting_.store(0);
  }
  // `gone` frees the messages here, outside the lock.
}

std::size_t TkfxWSConnectionQueues::Count() const {
  State* st = state_.IfMade();
  if (st == nullptr) return 0;
  std::lock_guard<std::mutex> g(st->lock);
  return st->heldMessages;
}

std::size_t TkfxWSConnectionQueues::Bytes() const {
  State* st = state_.IfMade();
  if (st == nullptr) return 0;
  std::lock_guard<std::mutex> g(st->lock);
  return st->heldBytes;
}

std::size_t TkfxWSConnectionQueues::Count(TwsQueueMsgLevels level) const {
  std::size_t index = 0;
  if (!LevelIndex(level, index)) return 0;
  State* st = state_.IfMade();
  if (st == nullptr) return 0;
  std::lock_guard<std::mutex> g(st->lock);
  return st->levels[index].size();
}

void TkfxWSConnectionQueues::SetLimits(std::size_t maxMessages, std::size_t maxBytes) {
  State& st = state_.Get();
  std::lock_guard<std::mutex> g(st.lock);
  st.maxMessages = maxMessages;
  st.maxBytes = maxBytes;
}

std::size_t TkfxWSConnectionQueues::MaxMessages() const {
  State* st = state_.IfMade();
  if (st == nullptr) return kDefaultMaxMessages;
  std::lock_guard<std::mutex> g(st->lock);
  return st->maxMessages;
}

std::size_t TkfxWSConnectionQueues::MaxBytes() const {
  State* st = state_.IfMade();
  if (st == nullptr) return kDefaultMaxBytes;
  std::lock_guard<std::mutex> g(st->lock);
  return st->maxBytes;
}

}  // namespace corvane

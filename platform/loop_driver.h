#pragma once
// What the epoll and the io_uring loops share of a connection's life on a loop, written once: a pass settles
// the connection (read on, wait for its paused step, or end it), a paused one is taken back, a closed one's last
// output lingers within its bound, and a connection let go is finished once. Each engine supplies how it reads,
// stops reading and sends. Everything here runs on the loop's own thread.
#include <chrono>
#include <vector>

#include "platform/tcp_server.h"

namespace corvane {

class TkfxTCPServer::LoopDriver {
 public:
  explicit LoopDriver(TkfxTCPServer& server) : server_(server) {}
  virtual ~LoopDriver() = default;
  LoopDriver(const LoopDriver&) = delete;
  LoopDriver& operator=(const LoopDriver&) = delete;

  // A pass of the connection: the execute step on what came (or on a time limit run out), then Settle.
  void Pass(const TkfxContextPtr& ctx);
  // After a pass (keep: the connection wants more): reads on, waits for its paused step, or lets it go once its
  // owed output is out.
  void Settle(const TkfxContextPtr& ctx, bool keep);
  // Closed with output still owed: kept until that output is out, the peer goes, or time is up.
  void StartLinger(const TkfxContextPtr& ctx);
  // Lets the server finish the connection (once).
  void Release(const TkfxContextPtr& ctx);
  // A connection handed back to its loop (resumed by its step, or woken): true when a pass is due now.
  bool TakeBack(const TkfxContextPtr& ctx);
  // Lets go of lingering connections whose output is out or whose time is up.
  void SweepLingering();
  // The wait of a loop pass: the loop's time-out, shortened while connections linger.
  int WaitMs() const { return server_.LoopWaitMs(!lingering_.empty()); }

 protected:
  // The engine's side of the above.
  virtual bool Attached(TkfxContext&) { return true; }  // its loop serves it (false: still being handed over)
  virtual void ReadOn(TkfxContext&) {}                  // a pass kept it: go on reading
  virtual void StopReading(TkfxContext&) {}             // its step elsewhere holds it now
  virtual void Resumed(TkfxContext&) {}                 // its step gave it back: listen for input again
  virtual void AfterPass(TkfxContext&) {}               // what the pass left unread becomes the connection's own
  virtual void Lingers(TkfxContext&) = 0;               // only its output matters now
  virtual void Detach(const TkfxContextPtr&) = 0;       // it is about to be finished
  virtual void Dropped(TkfxContext&) {}                 // released from the linger list

  TkfxTCPServer& server_;

 private:
  // Connections closed while their output still waited (each in its lingering stage).
  std::vector<TkfxContextPtr> lingering_;
};

}  // namespace corvane

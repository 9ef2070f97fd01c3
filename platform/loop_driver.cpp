#include "platform/loop_driver.h"

namespace corvane {

void TkfxTCPServer::LoopDriver::Pass(const TkfxContextPtr& ctx) {
  const bool more = server_.ExecuteParked(ctx);
  AfterPass(*ctx);
  Settle(ctx, more);
}

void TkfxTCPServer::LoopDriver::Settle(const TkfxContextPtr& ctx, bool keep) {
  // A paused one is its step's until that step resumes it, even when the step has closed it already.
  if (ctx->Paused()) {
    StopReading(*ctx);
    return;
  }
  if (keep) {
    ReadOn(*ctx);
    return;
  }
  TkfxIOHandler& io = ctx->Connection().IOHandler();
  // Ended with output still owed (a peer that ended its side after its last request): closing lets that output
  // linger instead of being dropped with the connection.
  if (!io.Lingering() && io.HasOutput()) io.Close();
  if (io.Lingering()) {
    StartLinger(ctx);
    return;
  }
  Release(ctx);
}

void TkfxTCPServer::LoopDriver::StartLinger(const TkfxContextPtr& ctx) {
  if (ctx->lingering_) return;
  ctx->lingering_ = true;
  // Its clock started when it was closed, on whichever thread that was.
  ctx->Lifecycle.Enter(TkfxConnectionLifecycle::State::kLingering, ctx->Connection().IOHandler().LingerSince());
  lingering_.push_back(ctx);
  Lingers(*ctx);
}

void TkfxTCPServer::LoopDriver::Release(const TkfxContextPtr& ctx) {
  if (ctx->finished_.load()) return;
  Detach(ctx);
  server_.Finish(ctx);
}

bool TkfxTCPServer::LoopDriver::TakeBack(const TkfxContextPtr& ctx) {
  if (ctx->finished_.load() || !Attached(*ctx)) return false;
  bool resumed = false;
  if (ctx->Paused()) {
    if (!ctx->resumeAsked_.exchange(false)) return false;  // woken while its step still runs elsewhere
    ctx->pause_ = TkfxLoopPause::Served;
    resumed = true;
  }
  TkfxIOHandler& io = ctx->Connection().IOHandler();
  if (ctx->lingering_) {
    // Closed by its step while lingering already: let go once its last output is out.
    if (!io.Lingering()) Release(ctx);
    return false;
  }
  if (io.Lingering()) {
    // Closed by its step (or another thread) with output owed: only that output matters now.
    StartLinger(ctx);
    return false;
  }
  if (resumed) Resumed(*ctx);
  // A pass now: what the paused step left buffered (a pipelined request), a time limit run out, or a socket closed
  // meanwhile.
  return true;
}

void TkfxTCPServer::LoopDriver::SweepLingering() {
  const auto now = std::chrono::steady_clock::now();
  using Expiry = TkfxConnectionLifecycle::Expiry;
  std::erase_if(lingering_, [&](const TkfxContextPtr& entry) {
    TkfxContext& c = *entry;
    TkfxIOHandler& io = c.Connection().IOHandler();
    // The bound counts from the last octet that left, looked at once the bound from the close has run out.
    if (!c.finished_.load() && io.Lingering() && c.Lifecycle.Expired(now) != Expiry::kNone)
      c.Lifecycle.Progress(io.OutputTookAt());
    if (!c.finished_.load() && io.Lingering() && c.Lifecycle.Expired(now) == Expiry::kNone && server_.serving_.load())
      return false;
    // Closed by a step that still runs elsewhere: it is let go once that step has handed it back.
    if (c.Paused() && !c.finished_.load()) return false;
    io.AbortLinger();  // shuts the socket: a send still in the kernel comes back at once
    Release(entry);
    Dropped(c);
    return true;
  });
}

}  // namespace corvane

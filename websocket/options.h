#pragma once
#include <cstdint>

#include "http2/frame_types.h"  // TkfxHTTP2Settings
#include "http2/streams.h"      // Th2FragmentedData

namespace corvane {

// The option values a WebSocket connection carries (copied from the server's groups when it is set up), kept
// here so that the protocol code needs nothing from the server above it.

enum class TwsFragmentedMessages { frgOnlyBuffer, frgOnlyFragmented, frgAll };
enum class TwsQueueMsgLevels { qmNone, qmLevel0, qmLevel1, qmLevel2 };

struct TkfxWSDeflateFrame_Options {
  bool Enabled = false;
  int WindowBits = 15;
};

struct TkfxWSPerMessageDeflate_Options {
  bool Enabled = false;
  int ClientMaxWindowBits = 15;
  bool ClientNoContextTakeOver = false;
  int MemLevel = 9;
  int ServerMaxWindowBits = 15;
  bool ServerNoContextTakeOver = false;
};

struct TkfxWSExtensions_Options {
  TkfxWSDeflateFrame_Options DeflateFrame;
  TkfxWSPerMessageDeflate_Options PerMessage_Deflate;
  bool ServerMode = false;
};

struct TkfxWSQueue {
  TwsQueueMsgLevels Level = TwsQueueMsgLevels::qmNone;
};

struct TkfxWSQueueOptions {
  TkfxWSQueue Text, Binary, Ping;
  bool AnyQueued() const {
    return Text.Level != TwsQueueMsgLevels::qmNone || Binary.Level != TwsQueueMsgLevels::qmNone ||
           Ping.Level != TwsQueueMsgLevels::qmNone;
  }
};

// The server's group adds nothing to the connection's.
using TkfxWSQueueServer_Options = TkfxWSQueueOptions;

}  // namespace corvane

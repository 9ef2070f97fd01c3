#pragma once
#include <cstdint>

namespace corvane {

// The option values a WebSocket connection carries (copied from the server's groups when it is set up), kept
// here so that the protocol code needs nothing from the server above it.

enum class TwsFragmentedMessages { frgOnlyBuffer, frgOnlyFragmented, frgAll };
enum class TwsQueueMsgLevels { qmNone, qmLevel0, qmLevel1, qmLevel2 };
enum class Th2FragmentedData { h2fdOnlyBuffer, h2fdOnlyFragmented, h2fdAll };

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

struct TkfxHTTP2Settings {
  bool EnablePush = true;
  std::uint32_t HeaderTableSize = 4096;
  std::uint32_t InitialWindowSize = 65535;
  std::uint32_t MaxConcurrentStreams = 2147483647;
  std::uint32_t MaxFrameSize = 16384;
  std::uint32_t MaxHeaderListSize = 2147483647;
  bool EnableConnectProtocol = false;
};

// The server's group adds nothing to the connection's.
using TkfxWSQueueServer_Options = TkfxWSQueueOptions;

}  // namespace corvane

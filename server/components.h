#pragma once
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/options.h"
#include "support/component_base.h"
#include "support/dispatcher.h"
#include "support/sync.h"
#include "websocket/connection.h"

namespace corvane {

class TkfxWSConnection;

// One main lock and six numbered locks, plus the notification mode.
class TkfxSocketComponent_Base : public TkfxComponent_Base {
 public:
  TkfxSocketComponent_Base();
  virtual void EnterCS() { FCS.Acquire(); }
  virtual void EnterCS(int aIndex) { FCSArray[static_cast<std::size_t>(aIndex)].Acquire(); }
  virtual void LeaveCS() { FCS.Release(); }
  virtual void LeaveCS(int aIndex) { FCSArray[static_cast<std::size_t>(aIndex)].Release(); }
  virtual bool AssignedCS() const { return true; }
  virtual bool AssignedCS(int aIndex) const { return aIndex >= 0 && aIndex < 6; }
  TkfxCriticalSection& MainLock() { return FCS; }

  TwsNotifyEvent NotifyEvents() const { return FNotifyEvents; }
  virtual void SetNotifyEvents(TwsNotifyEvent v) { FNotifyEvents = v; }

 protected:
  TkfxCriticalSection FCS;
  std::array<TkfxCriticalSection, 6> FCSArray;
  TwsNotifyEvent FNotifyEvents;
};

using TkfxTCPComponent_Base = TkfxSocketComponent_Base;

enum class TwsProtocolMessage { msgText, msgBinary, msgTextBinary };

// Application events, with their own notification mode and held-back messages.
class TkfxWSComponent_Base : public TkfxTCPComponent_Base {
 public:
  std::function<void(TkfxWSConnection&)> OnConnect;
  std::function<void(TkfxWSConnection&, int code)> OnDisconnect;
  std::function<void(TkfxWSConnection&, const std::string& text)> OnMessage;
  std::function<void(TkfxWSConnection&, TkfxMemoryStream& data)> OnBinary;
  std::function<void(TkfxWSConnection&, TkfxMemoryStream& data, TOpcode opCode, bool continuation)> OnFragmented;
  std::function<void(TkfxWSConnection&, const std::string& error)> OnError;
  std::function<void(TkfxWSConnection&, const std::exception& e)> OnException;

  // While on, received messages are held back; switching it off delivers the texts, then the binaries.
  bool QueueMessages() const;
  void SetQueueMessages(bool value);
  void QueueClear();
  // Runs a message handler, or holds the message back while QueueMessages is on.
  void RaiseMessage(TkfxWSConnection& conn, const std::string& text);
  void RaiseBinary(TkfxWSConnection& conn, TkfxMemoryStream& data);
  void RaiseFragmented(TkfxWSConnection& conn, TkfxMemoryStream& data, TOpcode opCode, bool continuation);

 private:
  struct Held {
    std::shared_ptr<TkfxWSConnection> conn;
    std::string data;
    int opCode = 0;
    bool continuation = false;
  };
  mutable std::mutex heldLock_;
  bool FQueueMessages = false;
  bool FQueueProcessing = false;
  std::vector<Held> FQueueMessage, FQueueBinary, FQueueFragmented;
};

// A sub-protocol handler: connections that chose one of its names get its events instead of the component's.
class TkfxWSProtocol : public TkfxWSComponent_Base {
 public:
  std::string Guid;      // optional prefix: "guid.name" matches too
  std::string Protocol;  // one name or a comma-separated list
  // Which messages this object takes: text only, binary only, or both.
  TwsProtocolMessage MsgType = TwsProtocolMessage::msgTextBinary;
  // Sees each text message before OnMessage; setting handled keeps it from OnMessage.
  std::function<void(TkfxWSConnection&, const std::string& text, bool& handled)> OnRawMessage;
  // Answers a post to "/kfx/protocol/<name>/<rest>" with (the posting connection, rest, the answer to send as
  // HTML, the body text).
  std::function<void(TkfxWSConnection&, const std::string& rest, std::string& answer, const std::string& body)>
      OnHTTPRequest;
  bool TakesText() const { return MsgType != TwsProtocolMessage::msgBinary; }
  bool TakesBinary() const { return MsgType != TwsProtocolMessage::msgText; }
};

// One object that takes every connection without a sub-protocol. With RawMessages on, the component's own
// events run as well, and each text message is first offered to OnRawMessage (handled: the component's
// OnMessage is skipped).
class TkfxWSAPI : public TkfxWSComponent_Base {
 public:
  bool RawMessages = false;
  std::function<void(TkfxWSConnection&, const std::string& text, bool& handled)> OnRawMessage;
};

// Protocol-wide options: specifications (WebSocket versions), extensions, heartbeat, keep-alive, log file.
class TkfxWSComponent : public TkfxWSComponent_Base {
 public:
  TkfxWSSpecifications_Options Specifications;
  TkfxWSSpecifications_Options& ProtocolVersions = Specifications;  // the earlier name of the same group
  TkfxWSExtensions_Options Extensions;
  TkfxWSHeartBeat_Options HeartBeat;
  TkfxWSTCPKeepAlive TCPKeepAlive;
  TkfxWSLogFile_Options LogFile;
  std::function<void(TkfxWSConnection&, TkfxHeaderList& headers)> OnHandshake;

  // The supported sub-protocols, comma-separated, as offered in handshakes.
  std::string GetProtocolList() const;
  // By name: a generic protocol object owned here, carrying copies of the component's handlers.
  void RegisterProtocol(const std::string& name);
  void UnRegisterProtocol(const std::string& name);
  // An object the application owns.
  void RegisterProtocol(TkfxWSProtocol* object);
  void UnRegisterProtocol(TkfxWSProtocol* object);
  void RegisterAPI(TkfxWSAPI* api);
  void UnRegisterAPI() { FAPI = nullptr; }
  static bool IsProtocolMatch(const std::string& name, const TkfxWSProtocol& object);
  // The registered objects that serve this sub-protocol name.
  std::vector<TkfxWSProtocol*> MatchingProtocols(const std::string& name) const;
  TkfxWSAPI* API() const { return FAPI; }

 protected:
  mutable std::mutex protocolLock_;
  std::vector<TkfxWSProtocol*> FProtocolObjectList;
  std::vector<std::unique_ptr<TkfxWSProtocol>> FOwnedProtocols;
  TkfxWSAPI* FAPI = nullptr;
};

// Connection registry, watchdog and optimizations.
class TkfxWSComponent_Server : public TkfxWSComponent {
 public:
  TkfxWSComponent_Server();
  TkfxWSOptimizations Optimizations;
  TkfxWSWatchDog_Options WatchDog;
  std::function<void(TkfxWSConnection&, bool& accept)> OnUnknownProtocol;
};

}  // namespace corvane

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

// Application events.
class TkfxWSComponent_Base : public TkfxTCPComponent_Base {
 public:
  bool QueueMessages = false;
  std::function<void(TkfxWSConnection&)> OnConnect;
  std::function<void(TkfxWSConnection&, int code)> OnDisconnect;
  std::function<void(TkfxWSConnection&, const std::string& text)> OnMessage;
  std::function<void(TkfxWSConnection&, TkfxMemoryStream& data)> OnBinary;
  std::function<void(TkfxWSConnection&, TkfxMemoryStream& data, int opCode, bool continuation)> OnFragmented;
  std::function<void(TkfxWSConnection&, const std::string& error)> OnError;
  std::function<void(TkfxWSConnection&, const std::exception& e)> OnException;
};

// Protocol-wide options: specifications, extensions, heartbeat, keep-alive, log file.
class TkfxWSComponent : public TkfxWSComponent_Base {
 public:
  TkfxWSSpecifications Specifications;
  TkfxWSExtensions_Options Extensions;
  TkfxWSHeartBeat_Options HeartBeat;
  TkfxWSTCPKeepAlive TCPKeepAlive;
  TkfxWSLogFile_Options LogFile;
  std::function<void(TkfxWSConnection&, TkfxHeaderList& headers)> OnHandshake;
  // Names of the registered sub-protocols, comma-separated.
  std::string GetProtocolList() const;
  void RegisterProtocol(const std::string& name);
  void UnRegisterProtocol(const std::string& name);

 protected:
  std::vector<std::string> FProtocols;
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

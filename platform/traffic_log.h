#pragma once
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The server's traffic log: every byte its connections receive and send, connection status lines and, with
// UnMaskFrames, each WebSocket message as read, as lines of one file:
//   <peer> Recv <time>: <bytes>       <peer> Sent <time>: <bytes>
//   <peer> Stat <status>              <peer> <<-- <time>: [<opcode name>] <payload>
// Lines are written whole under one lock. Credentials never reach the file: the values of Authorization and
// Cookie headers, the user and password of URL logins, session ids, the secrets the server names (AddSecret), and
// passwords, client secrets and tokens in query strings and form bodies are written as "***"; the rest of each
// line stays as it came. The file is created readable by its owner only (an existing file keeps its mode).
class TkfxWSIdLogFileServer {
 public:
  // fileName "": the program's own path with the extension ".log".
  TkfxWSIdLogFileServer(std::string fileName, bool unMaskFrames);
  ~TkfxWSIdLogFileServer();
  TkfxWSIdLogFileServer(const TkfxWSIdLogFileServer&) = delete;
  TkfxWSIdLogFileServer& operator=(const TkfxWSIdLogFileServer&) = delete;

  // Opens (creates) the file for appending; throws EkfxException when it cannot.
  void Open();
  const std::string& FileName() const { return fileName_; }
  bool UnMaskFrames() const { return unMaskFrames_; }

  void Recv(const std::string& peer, std::string_view bytes);
  void Sent(const std::string& peer, std::string_view bytes);
  void Stat(const std::string& peer, std::string_view status);
  void Decoded(const std::string& peer, std::string_view opCodeName, std::string_view payload);
  // A text never written as it is from now on (a session id handed out, the monitor secret); the newest
  // kMaxSecrets are kept.
  void AddSecret(const std::string& secret);
  static constexpr std::size_t kMaxSecrets = 10000;

  // What Recv and the others write of a text: credentials masked as described above.
  static std::string Redact(std::string_view text, const std::deque<std::string>& secrets);

 private:
  void WriteLine(const std::string& peer, std::string_view kind, bool stamped, std::string_view text);

  std::string fileName_;
  bool unMaskFrames_;
  std::mutex lock_;
  int fd_ = -1;
  std::deque<std::string> secrets_;  // under lock_
};

}  // namespace corvane

#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codec/headers.h"
#include "support/streams.h"

namespace corvane {

enum class THTTPCommandType { hcUnknown, hcHEAD, hcGET, hcPOST, hcDELETE, hcPUT, hcTRACE, hcOPTION };

// Server-side state of one browser session, found again through its cookie.
class TkfxHTTPSession {
 public:
  std::string SessionID;
  std::string RemoteHost;
  std::vector<std::string> Content;  // name=value pairs the application keeps
  std::chrono::steady_clock::time_point LastTimeStamp = std::chrono::steady_clock::now();
};

// name=value lines with look-up by name (query and form parameters).
class TkfxParamList {
 public:
  void Add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  std::string Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::size_t Count() const { return items_.size(); }
  const std::pair<std::string, std::string>& operator[](std::size_t i) const { return items_[i]; }
  void Clear() { items_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

class TkfxHTTPRequestInfo {
 public:
  std::string Command;  // the method as sent
  THTTPCommandType CommandType = THTTPCommandType::hcUnknown;
  std::string URI;       // the path as sent, without query
  std::string Document;  // the percent-decoded path without query
  std::string QueryParams;
  std::string Version;  // "HTTP/1.1"
  std::string RawHTTPCommand;
  TkfxHeaderList RawHeaders;
  std::string Host;
  std::string ContentType;
  std::int64_t ContentLength = -1;
  std::string Accept, UserAgent, Connection;
  std::unique_ptr<TkfxStream> PostStream;
  // False when the body did not arrive whole or could not be stored; handlers are then not called.
  bool PostStreamComplete = true;
  std::string PostStreamError;
  // Cleared by an authorization gate that refused the request: its body must not be acted on.
  bool AuthorizationPassed = true;
  bool AuthorizationChecked = false;  // the gate has decided on this request (it runs once per request)
  std::string RemoteIP;
  int RemotePort = 0;
  TkfxParamList Params;
  bool AuthExists = false;
  std::string AuthType, AuthUsername, AuthPassword;
  std::shared_ptr<TkfxHTTPSession> Session;

  // Back to a new record's state, keeping the strings' room: a connection's records serve request after request.
  void Reset();
};

class TkfxHTTPResponseInfo {
 public:
  int ResponseNo = 200;
  std::string ResponseText;  // reason phrase; empty: the standard one
  std::string ContentText;
  std::string ContentType;
  std::string CharSet;
  std::unique_ptr<TkfxStream> ContentStream;
  std::int64_t ContentLength = -1;  // -1: from the content
  std::string AuthRealm;
  std::string Location;
  TkfxHeaderList RawHeaders;     // extra header lines written as they are
  TkfxHeaderList CustomHeaders;  // header lines the handler adds
  bool CloseConnection = false;
  std::string ServerSoftware;
  bool HeaderHasBeenWritten = false;
  // A hook made the connection another protocol's (an event stream): nothing is written as HTTP, and the
  // connection stays open for its new owner.
  bool TakenOver = false;

  // Back to a new record's state, keeping the strings' room (a large content text's is let go).
  void Reset();
  static constexpr std::size_t kKeptContentRoom = 64 * 1024;

  // True when the handler left the record untouched, so the server answers with its default.
  bool IsUntouched() const {
    return ResponseNo == 200 && ContentText.empty() && !ContentStream && ContentType.empty() && Location.empty() &&
           CustomHeaders.IsEmpty() && RawHeaders.IsEmpty();
  }
};

const char* HTTPReasonPhrase(int code);
std::string PercentDecode(std::string_view s, bool plusAsSpace = false);
// The request's target as the client sent it, in origin form: path and query with their percent-encoding
// untouched (an absolute-form target loses its scheme and authority).
std::string RequestTarget(const TkfxHTTPRequestInfo& req);
// The MIME type for a file name's extension ("application/octet-stream" when unknown).
std::string GetMIMETypeFromFile(std::string_view fileName);
std::string_view MIMETypeOfFile(std::string_view fileName);  // the same, as a view of a constant

}  // namespace corvane

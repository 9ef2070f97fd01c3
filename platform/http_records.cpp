#include "platform/http_records.h"

#include <strings.h>

#include <algorithm>

namespace corvane {

// Names compare case-sensitively and the first match wins: after "a=1&a=2" the value of a is "1".
// A missing name and an empty value both give an empty string; Has() tells them apart.
std::string TkfxParamList::Values(std::string_view name) const {
  for (auto& [n, v] : items_)
    if (n == name) return v;
  return {};
}

bool TkfxParamList::Has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(), [&](auto& p) { return p.first == name; });
}

// Every member is named below: a member added to a record must be added here too, which these sizes remind of
// (on the platform they were taken on).
#if defined(__x86_64__) && defined(__GLIBCXX__)
static_assert(sizeof(TkfxHTTPRequestInfo) == 656, "a request record changed: reset its new members in Reset()");
static_assert(sizeof(TkfxHTTPResponseInfo) == 360, "a response record changed: reset its new members in Reset()");
#endif

void TkfxHTTPRequestInfo::Reset() {
  Command.clear();
  CommandType = THTTPCommandType::hcUnknown;
  URI.clear();
  Document.clear();
  QueryParams.clear();
  Version.clear();
  RawHTTPCommand.clear();
  RawHeaders.Clear();
  Host.clear();
  ContentType.clear();
  ContentLength = -1;
  Accept.clear();
  UserAgent.clear();
  Connection.clear();
  PostStream.reset();
  PostStreamComplete = true;
  PostStreamError.clear();
  AuthorizationPassed = true;
  AuthorizationChecked = false;
  RemoteIP.clear();
  RemotePort = 0;
  // The server appends decoded parameters, so old ones left here would be found before the new
  // request's.
  Params.Clear();
  AuthExists = false;
  AuthType.clear();
  AuthUsername.clear();
  AuthPassword.clear();
  // Gives up this record's share only; the server's session map holds its own. A session left here
  // would pass to a next request that brings no cookie.
  Session.reset();
}

void TkfxHTTPResponseInfo::Reset() {
  ResponseNo = 200;
  ResponseText.clear();
  // clear() usually keeps the capacity, so one big answer would hold its memory as long as the
  // record lives. Swapping with a temporary frees it; exactly 64 KiB is still kept.
  if (ContentText.capacity() > kKeptContentRoom)
    std::string().swap(ContentText);
  else
    ContentText.clear();
  ContentType.clear();
  CharSet.clear();
  ContentStream.reset();
  // Must be negative, not 0: the server works the length out from the content only below zero.
  ContentLength = -1;
  AuthRealm.clear();
  Location.clear();
  RawHeaders.Clear();
  CustomHeaders.Clear();
  CloseConnection = false;
  ServerSoftware.clear();
  // WriteResponse returns at once while this is set, so the next answer would not be sent.
  HeaderHasBeenWritten = false;
  TakenOver = false;
}

// Returns a literal, never null, so the caller frees nothing; an unlisted code such as 299 gives
// "Unknown".
const char* HTTPReasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

std::string RequestTarget(const TkfxHTTPRequestInfo& req) {
  // "METHOD target VERSION", as the head (or HTTP/2's pseudo-fields) gave it.
  std::string_view line = req.RawHTTPCommand;
  const auto first = line.find(' ');
  const auto last = line.rfind(' ');
  if (first == std::string_view::npos || last <= first) return req.URI;
  std::string_view target = line.substr(first + 1, last - first - 1);
  const auto scheme = target.find("://");
  if (scheme != std::string_view::npos && scheme < target.find_first_of("/?")) {
    const auto path = target.find_first_of("/?", scheme + 3);
    if (path == std::string_view::npos) return "/";
    target.remove_prefix(path);
    if (target.front() == '?') return "/" + std::string(target);
  }
  return std::string(target);
}

// Decodes in one pass, so "%2541" becomes "%41" and no further. Parameters pass plusAsSpace as
// true; in a path '+' stays itself.
std::string PercentDecode(std::string_view s, bool plusAsSpace) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Most paths have nothing to decode: found by two searches, the path is the answer.
  if (s.find('%') == std::string_view::npos && (!plusAsSpace || s.find('+') == std::string_view::npos))
    return std::string(s);
  std::string out;
  // Decoding never lengthens the text, so this room is enough.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must lie inside the text: "%2F" gives 2 * 16 + 15 = 47, a '/', while "%4" or
    // "%zz" is copied unchanged.
    if (c == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string GetMIMETypeFromFile(std::string_view fileName) { return std::string(MIMETypeOfFile(fileName)); }

std::string_view MIMETypeOfFile(std::string_view fileName) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"html", "text/html"},        {"htm", "text/html"},
      {"css", "text/css"},          {"js", "application/javascript"},
      {"mjs", "application/javascript"}, {"json", "application/json"},
      {"txt", "text/plain"},        {"xml", "text/xml"},
      {"csv", "text/csv"},          {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},      {"webp", "image/webp"},
      {"bmp", "image/bmp"},         {"pdf", "application/pdf"},
      {"zip", "application/zip"},   {"gz", "application/gzip"},
      {"tar", "application/x-tar"}, {"wasm", "application/wasm"},
      {"swf", "application/x-shockwave-flash"}, {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},         {"ogg", "audio/ogg"},
      {"mp4", "video/mp4"},         {"webm", "video/webm"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"},
      {"map", "application/json"},  {"bin", "application/octet-stream"},
  };
  // The extension after the last dot, if that dot is in the last segment (a '/' or '\\' after it: none).
  const auto dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view ext = fileName.substr(dot + 1);
  // Compared in lower case, no extension of the table being longer than five letters.
  char lower[8];
  if (ext.empty() || ext.size() > 5) return "application/octet-stream";
  for (std::size_t i = 0; i < ext.size(); ++i) {
    const char c = ext[i];
    if (c == '/' || c == '\\') return "application/octet-stream";
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view key(lower, ext.size());
  for (const auto& [e, t] : kTable)
    if (key == e) return t;
  return "application/octet-stream";
}

}  // namespace corvane

/*
 * Relays a client's request to another HTTP server through libcurl and turns the answer into the
 * response record. The OnBeforeForwardHTTP hook decides per request whether this happens. The
 * transfer blocks the calling thread while the callbacks gather headers and body in an Upstream on
 * its stack. The same header filter serves both directions, and Content-Type is carried over
 * separately each way. Failures during the transfer become a response and are reported to
 * OnAfterForwardHTTP.
 */
#include <curl/curl.h>
#include <strings.h>

#include <mutex>

#include "server/ws_server.h"
#include "support/exceptions.h"

namespace corvane {

namespace {

// Left out in both directions, whatever their case. Lengths and transfer coding describe one hop
// only: curl frames the outgoing body itself and hands over the incoming one already de-chunked.
constexpr const char* kFilteredHeaders[] = {
    "Cache-control",    "Connection",       "Content-Version",    "Content-Disposition", "Content-Encoding",
    "Content-Language", "Content-Type",     "Content-Length",     "Content-Range",       "Date",
    "Last-Modified",    "Expires",          "ETag",               "Pragma",              "Transfer-Encoding",
    "Location",         "Server",           "Proxy-Connection",   "WWW-Authenticate",    "Proxy-Authenticate",
    "Accept-Patch",     "Accept-Ranges"};

bool IsFiltered(const std::string& name) {
  for (const char* f : kFilteredHeaders)
    if (strcasecmp(name.c_str(), f) == 0) return true;
  return false;
}

// Upstream answers are bounded like any other peer input.
constexpr std::size_t kMaxUpstreamBody = 256 * 1024 * 1024;

struct Upstream {
  TkfxMemoryStream body;
  TkfxHeaderList headers;
  bool tooLarge = false;
};

// Returning fewer octets than offered makes curl abort the transfer; tooLarge tells the caller
// that the limit was the reason.
size_t OnBody(char* p, size_t size, size_t n, void* ud) {
  auto* u = static_cast<Upstream*>(ud);
  // Checked before writing, so the body never exceeds the limit: a total of exactly 268435456
  // octets passes, one more is refused.
  if (u->body.Size() + static_cast<std::int64_t>(size * n) > static_cast<std::int64_t>(kMaxUpstreamBody)) {
    u->tooLarge = true;
    return 0;
  }
  u->body.Write(p, size * n);
  return size * n;
}

// curl calls this once per header line, status line and closing blank line included.
size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
  auto* u = static_cast<Upstream*>(ud);
  std::string line(p, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) u->headers.Clear();  // a new response (after 100 Continue or a redirect)
  else if (!line.empty() && line.find(':') != std::string::npos) u->headers.AddLine(line);
  // Skipped lines count as consumed too; any other value would abort the transfer.
  return size * n;
}

// Returning 0 tells curl that the body has ended.
size_t OnRead(char* p, size_t size, size_t n, void* ud) {
  return static_cast<TkfxStream*>(ud)->Read(p, size * n);
}

// call_once makes simultaneous first requests wait until the global set-up is complete.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Every kept line ends in CR LF, the last one too; the splitting loops below rely on it.
std::string TkfxWSHTTPServer::FilterForwardHeaders(const TkfxHeaderList& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.Count(); ++i) {
    if (IsFiltered(lines.Name(i))) continue;
    out += lines[i];
    out += "\r\n";
  }
  return out;
}

// False means not forwarded, so the request is still to be served; true means resp stands as the
// answer, even after a failed transfer.
bool TkfxWSHTTPServer::ForwardHTTPRequest(TkfxWSConnection& conn, TkfxHTTPRequestInfo& req,
                                          TkfxHTTPResponseInfo& resp) {
  if (!OnBeforeForwardHTTP) return false;
  TkfxWSServerForwardHTTP& fwd = conn.Forward_HTTP();
  fwd.Document = req.Document;
  OnBeforeForwardHTTP(conn, req, fwd);
  if (!fwd.Enabled) return false;

  InitCurlOnce();
  Upstream up;
  // Declared outside the try because the handler reads it; 0 means no status arrived.
  long status = 0;
  try {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw EkfxException("Could not create HTTP client");
    CURL* c = curl.get();
    std::string url = fwd.GetForwardURL();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &up);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &up);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    // A URL of any other scheme makes the transfer fail.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    if (fwd.HasTLSOptions()) {
      auto& tls = fwd.TLSOptions();
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, tls.VerifyCertificate ? 1L : 0L);
      // 2 requires the certificate to match the host name.
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, tls.VerifyCertificate ? 2L : 0L);
      if (!tls.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, tls.CAFile.c_str());
      if (!tls.CertFile.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, tls.CertFile.c_str());
      if (!tls.KeyFile.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, tls.KeyFile.c_str());
    }

    // Request headers: the incoming ones less the connection-level and entity ones, plus where it came from.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, curl_slist_free_all);
    // Append returns the list's head, so ownership is released first and taken back from the
    // result.
    auto add = [&](const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); };
    std::string filtered = FilterForwardHeaders(req.RawHeaders);
    for (std::size_t p = 0; p < filtered.size();) {
      // For "A: 1\r\nB: 2\r\n", e is 4 and the next line starts at 6.
      auto e = filtered.find("\r\n", p);
      std::string line = filtered.substr(p, e - p);
      std::string name = line.substr(0, line.find(':'));
      // curl derives Host from the URL. The client's own X-Forwarded values are dropped, so
      // upstream sees just those set below.
      if (strcasecmp(name.c_str(), "X-Forwarded-For") != 0 && strcasecmp(name.c_str(), "X-Forwarded-Host") != 0 &&
          strcasecmp(name.c_str(), "Host") != 0 && strcasecmp(name.c_str(), "Expect") != 0)
        add(line);
      p = e + 2;
    }
    std::string ct = req.RawHeaders.Values("Content-Type");
    if (!ct.empty()) add("Content-Type: " + ct);
    add("X-Forwarded-For: " + req.RemoteIP);
    add("X-Forwarded-Host: " + req.Host);
    add("Expect:");  // no 100-continue round trip upstream
    // curl does not copy the list; it has to live until the transfer is over.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

    TkfxStream* body = req.PostStream.get();
    if (body) body->SetPosition(0);
    std::int64_t bodySize = body ? body->Size() : 0;
    switch (req.CommandType) {
      case THTTPCommandType::hcHEAD: curl_easy_setopt(c, CURLOPT_NOBODY, 1L); break;
      case THTTPCommandType::hcGET: curl_easy_setopt(c, CURLOPT_HTTPGET, 1L); break;
      case THTTPCommandType::hcPOST:
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
        curl_easy_setopt(c, CURLOPT_READDATA, body);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodySize));
        // With an empty string as the data, curl does not call OnRead, which would have a null
        // stream.
        if (!body) curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
        break;
      case THTTPCommandType::hcPUT:
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
        curl_easy_setopt(c, CURLOPT_READDATA, body);
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bodySize));
        break;
      case THTTPCommandType::hcDELETE: curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
      case THTTPCommandType::hcTRACE: curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "TRACE"); break;
      case THTTPCommandType::hcOPTION: curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "OPTIONS"); break;
      default: return true;  // no upstream call for other methods
    }
    // OnRead dereferences its stream, so a PUT without a body gets an empty one.
    if (body == nullptr && req.CommandType == THTTPCommandType::hcPUT) {
      static TkfxMemoryStream empty;
      curl_easy_setopt(c, CURLOPT_READDATA, &empty);
    }
    CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Tested before rc, since the aborted write also sets rc and would hide the real reason.
    if (up.tooLarge) throw EkfxException("Upstream answer too large");
    if (rc != CURLE_OK) throw EkfxException(std::string("Forwarding failed: ") + curl_easy_strerror(rc));

    std::string kept = FilterForwardHeaders(up.headers);
    for (std::size_t p = 0; p < kept.size();) {
      auto e = kept.find("\r\n", p);
      resp.CustomHeaders.AddLine(kept.substr(p, e - p));
      p = e + 2;
    }
    std::string upType = up.headers.Values("Content-Type");
    if (!upType.empty()) resp.ContentType = upType;
    // An upstream 404 or 503 is passed on as it is, not treated as a failure.
    resp.ResponseNo = static_cast<int>(status);
    if (up.body.Size() > 0) {
      auto stream = std::make_unique<TkfxMemoryStream>(std::move(up.body.DataString()));
      resp.ContentStream = std::move(stream);
    }
    if (OnAfterForwardHTTP) OnAfterForwardHTTP(conn, req, resp, nullptr);
  } catch (const std::exception& e) {
    // If connecting fails, for instance, status is still 0 and the client gets 500.
    resp.ResponseNo = status > 0 ? static_cast<int>(status) : 500;
    // Exceptions from the hook are swallowed here, so the failure answer still reaches the caller.
    if (OnAfterForwardHTTP) {
      try {
        OnAfterForwardHTTP(conn, req, resp, &e);
      } catch (...) {
      }
    }
  }
  return true;
}

}  // namespace corvane

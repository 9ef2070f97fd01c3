#include "codec/detectors.h"

#include <algorithm>

#include "codec/routes.h"
#include "support/text.h"

namespace corvane {

namespace {
bool AnyLineContains(const TkfxLines& lines, std::string_view needle) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return TextContains(l, needle); });
}
std::string PathOf(const std::string& line) {
  if (line.size() < 5) return {};
  std::string rest = line.substr(4);  // from the fifth character
  std::size_t pos = 0, found = std::string::npos;
  // The first " HTTP", case-insensitive.
  for (; pos + 5 <= rest.size(); ++pos) {
    if (TextContains(std::string_view(rest).substr(pos, 5), " HTTP")) {
      found = pos;
      break;
    }
  }
  return Trim(found == std::string::npos ? rest : rest.substr(0, found));
}
}  // namespace

TkfxLines SplitRequestLines(std::string_view text) {
  TkfxLines lines;
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::string GetGETRequestLine(const TkfxLines& lines) {
  return !lines.empty() && TextMatchesMask(lines[0], "GET *") ? lines[0] : std::string();
}

std::string GetPOSTRequestLine(const TkfxLines& lines) {
  return !lines.empty() && TextMatchesMask(lines[0], "POST *") ? lines[0] : std::string();
}

std::string GetGETPath(const TkfxLines& lines) { return PathOf(GetGETRequestLine(lines)); }
std::string GetPOSTPath(const TkfxLines& lines) { return PathOf(GetPOSTRequestLine(lines)); }

bool IsHTTP1Request(const TkfxLines& lines) { return !lines.empty() && TextMatchesMask(lines[0], "*HTTP/1.*"); }

bool IsWebSocketUpgradeRequest(const TkfxLines& lines) {
  return IsHTTP1Request(lines) && !GetGETRequestLine(lines).empty() && AnyLineContains(lines, "Upgrade: websocket");
}

bool IsWatchDogMonitorRequest(const TkfxLines& lines, const std::string& secret) {
  // An empty secret would make the mask "*/*" and let every upgrade pass as internal.
  if (secret.empty() || lines.empty()) return false;
  return TextMatchesMask(lines[0], "*/" + secret + "*");
}

bool IsSessionRequest(const TkfxLines& lines) {
  static const std::string kLine = "GET " + std::string(kKfxSessionRequestPath);
  return TextContains(GetGETRequestLine(lines), kLine);
}

bool IsAuthURLRequest(const TkfxLines& lines) {
  static const std::string kLine = "GET " + std::string(kKfxAuthURLPath);
  return TextContains(GetGETRequestLine(lines), kLine);
}

bool IsAuthSessionRequest(const TkfxLines& lines) {
  static const std::string kLine = "GET " + std::string(kKfxAuthSessionPath);
  return TextContains(GetGETRequestLine(lines), kLine);
}

bool IsBasicAuthorization(const TkfxLines& lines) { return AnyLineContains(lines, "Authorization: Basic"); }

bool HasAuthorizationHeader(const TkfxLines& lines) {
  return AnyLineContains(lines, "Authorization: ") || AnyLineContains(lines, "authorization=");
}

namespace {
// Position just after `marker` at the start of a header line (ASCII case-insensitive), looking only at the head:
// "Proxy-Authorization: Basic" or a body line must not pass for credentials. npos when none.
std::size_t AfterHeaderMarker(const TkfxLines& lines, std::string_view marker, const std::string*& line) {
  for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
    if (StartsText(marker, lines[i])) {
      line = &lines[i];
      return marker.size();
    }
  }
  return std::string::npos;
}
}  // namespace

std::string GetBearerToken(const TkfxLines& lines) {
  const std::string* line = nullptr;
  std::size_t at = AfterHeaderMarker(lines, "Authorization: Bearer", line);
  if (at != std::string::npos) {
    if (at < line->size() && (*line)[at] != ' ' && (*line)[at] != '\t') return {};  // "Bearerx" is another scheme
    return Trim(std::string_view(*line).substr(std::min(at, line->size())));
  }
  // Otherwise a query parameter of the request line.
  if (lines.empty()) return {};
  const std::string lower = LowerCase(lines[0]);
  at = lower.find("authorization=bearer");
  if (at == std::string::npos || at == 0 || (lines[0][at - 1] != '?' && lines[0][at - 1] != '&')) return {};
  std::string_view rest = std::string_view(lines[0]).substr(at + 20);
  if (rest.substr(0, 3) == "%20") rest.remove_prefix(3);
  else if (!rest.empty() && (rest.front() == '+' || rest.front() == ' ')) rest.remove_prefix(1);
  else return {};
  return std::string(rest.substr(0, rest.find_first_of("& \t")));
}

std::string GetBasicCredentials(const TkfxLines& lines) {
  const std::string* line = nullptr;
  const std::size_t at = AfterHeaderMarker(lines, "Authorization: Basic", line);
  if (at == std::string::npos) return {};
  return Base64Decode(Trim(std::string_view(*line).substr(at))).value_or(std::string());
}

bool IsXHRRequest(const TkfxLines& lines) {
  static const std::string kMask = "POST " + std::string(kKfxXHRPath) + "*";
  return TextMatchesMask(GetPOSTRequestLine(lines), kMask);
}

bool IsProtocolPostRequest(const TkfxLines& lines) {
  static const std::string kMask = "POST " + std::string(kKfxProtocolPath) + "*";
  return TextMatchesMask(GetPOSTRequestLine(lines), kMask);
}

bool IsHTTP2Preface(std::string_view bufferedText) {
  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  return bufferedText.substr(0, kPreface.size()) == kPreface;
}

bool IsFlashPolicyRequest(const TkfxLines& lines) {
  if (lines.empty()) return false;
  std::string_view l0 = lines[0];
  // The request ends with a NUL byte rather than a line break.
  while (!l0.empty() && l0.back() == '\0') l0.remove_suffix(1);
  return l0 == "<policy-file-request/>";
}

bool IsEventSourceRequest(const TkfxLines& lines) {
  // The mask "Accept: text/event-stream" has no wildcard: it matches a line equal to it in any case (this runs for
  // every request's header lines).
  static constexpr std::string_view kLine = "Accept: text/event-stream";
  return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return SameText(l, kLine); });
}

}  // namespace corvane

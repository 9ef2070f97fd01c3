#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

using TkfxLines = std::vector<std::string>;

// Splits buffered request text into lines at CR LF or LF (the last piece too, even without a break).
TkfxLines SplitRequestLines(std::string_view text);

std::string GetGETRequestLine(const TkfxLines& lines);
std::string GetPOSTRequestLine(const TkfxLines& lines);
std::string GetGETPath(const TkfxLines& lines);
std::string GetPOSTPath(const TkfxLines& lines);
bool IsHTTP1Request(const TkfxLines& lines);
bool IsWebSocketUpgradeRequest(const TkfxLines& lines);
bool IsWatchDogMonitorRequest(const TkfxLines& lines, const std::string& secret);
bool IsSessionRequest(const TkfxLines& lines);
bool IsAuthURLRequest(const TkfxLines& lines);
bool IsAuthSessionRequest(const TkfxLines& lines);
bool IsBasicAuthorization(const TkfxLines& lines);
bool HasAuthorizationHeader(const TkfxLines& lines);
// The bearer token of the first "Authorization: Bearer" line, else of the first "authorization=bearer" query
// parameter (one separator after the marker: blank, '+' or "%20"; the token ends at '&' or a blank). Empty if none.
std::string GetBearerToken(const TkfxLines& lines);
// The decoded "user:password" of the first "Authorization: Basic" line; empty if none or not Base64.
std::string GetBasicCredentials(const TkfxLines& lines);
bool IsXHRRequest(const TkfxLines& lines);
bool IsProtocolPostRequest(const TkfxLines& lines);
bool IsHTTP2Preface(std::string_view bufferedText);
bool IsFlashPolicyRequest(const TkfxLines& lines);
bool IsEventSourceRequest(const TkfxLines& lines);

}  // namespace corvane

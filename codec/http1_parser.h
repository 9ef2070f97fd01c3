#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::http1 {

struct HeaderField {
  std::string name;
  std::string value;  // trimmed of leading/trailing SP/HTAB
};

struct RequestHead {
  std::string method;  // as sent, case-sensitive ("GET")
  std::string target;  // request-target as sent ("/a%20b?x=1")
  int versionMajor = 1, versionMinor = 1;
  std::vector<HeaderField> headers;  // in order, duplicates kept
  // The exact head bytes: request line + header lines with their own line endings, without the empty line that
  // ends the head and without any empty lines sent before the request line.
  std::string rawHead;

  const std::string* Find(std::string_view name) const;  // first header, case-insensitive name; nullptr if none
  std::vector<std::string_view> FindAll(std::string_view name) const;
};

enum class BodyKind { None, Length, Chunked };

struct Limits {
  std::size_t maxRequestLine = 8192;     // request line (without its line ending) longer -> 414
  std::size_t maxHeadBytes = 65536;      // rawHead longer -> 431
  std::size_t maxHeaderCount = 100;      // more header fields -> 431; also caps the trailer field count
  std::size_t maxChunkExtBytes = 4096;   // chunk-size line (size + extensions, without CRLF) longer -> 400
  std::size_t maxTrailerBytes = 8192;    // trailer field lines (with line endings) longer -> 431
  std::size_t maxLeadingEmptyLines = 8;  // more empty lines before the request line -> 400
};

// Incremental HTTP/1.1 request decoder. It never touches a socket: the caller hands in whatever bytes it has and
// acts on the returned events.
//
// Usage: keep a buffer of received bytes; call Feed(buffer), drop `consumed` bytes from its front, act on the
// event, and repeat until NeedMore (or Error). Feed may yield an event with no new input (e.g. MessageComplete
// after the last body byte), so keep calling until NeedMore even when the buffer is empty.
//
// Memory: the parser copies head, chunk-size and trailer lines as they arrive, bounded by Limits, so during those
// parts it consumes all it is given and the caller holds at most one read. Body bytes are not copied: BodyData
// points into the input and is valid only until the caller changes that buffer (use it before dropping
// `consumed`).
class RequestParser {
 public:
  enum class Event { NeedMore, HeadComplete, BodyData, MessageComplete, Error };
  struct Result {
    Event event = Event::NeedMore;
    std::size_t consumed = 0;  // bytes of the input used by this step; caller drops them
    std::string_view body;     // for BodyData: a slice of the input (valid until the input changes)
  };

  explicit RequestParser(Limits limits = {});

  // One step. HeadComplete is returned once per request, then BodyData slices (never empty), then
  // MessageComplete. A request without a body gives HeadComplete then MessageComplete. After MessageComplete,
  // further calls return MessageComplete with consumed 0 (pipelined bytes stay with the caller) until Reset.
  // After Error, further calls return Error with consumed 0; the caller answers ErrorStatus and closes.
  Result Feed(std::string_view input);

  const RequestHead& Head() const { return head_; }
  const std::vector<HeaderField>& Trailers() const { return trailers_; }  // complete after MessageComplete
  BodyKind Body() const { return bodyKind_; }
  std::int64_t ContentLength() const { return bodyKind_ == BodyKind::Length ? contentLength_ : -1; }
  int ErrorStatus() const { return errorStatus_; }  // 0 unless in error
  const std::string& ErrorReason() const { return errorReason_; }
  const std::string& ErrorDetail() const { return errorDetail_; }
  void Reset();  // ready for the next request on a keep-alive connection (after MessageComplete)
  bool InBody() const;

 private:
  enum class State { RequestLine, Headers, BodyLength, ChunkSize, ChunkData, ChunkDataEnd, Trailer, Complete, Error };

  // One line pulled from the input, possibly joined with bytes kept from earlier calls.
  struct Line {
    enum class Kind { Partial, TooLong, Complete } kind = Kind::Partial;
    std::size_t used = 0;   // input bytes taken
    std::string_view seen;  // input bytes examined for this line, without the LF
    std::string_view text;  // Complete only: the whole line including its line ending
  };

  // Checks the request line byte by byte so garbage fails at once instead of waiting for a line end.
  struct RequestLineScan {
    int part = 0;  // 0 method, 1 target, 2 version
    std::size_t len = 0;
    bool pendingCr = false;
    const char* Step(unsigned char c);  // nullptr when fine, otherwise what is wrong
  };

  Result FeedHead(std::string_view input);
  Result FeedBody(std::string_view input);
  Line TakeLine(std::string_view input, std::size_t maxLineBytes);
  bool OnRequestLine(std::string_view text);
  bool OnHeaderLine(std::string_view text);
  bool FinishHead();
  bool OnChunkSizeLine(std::string_view text);
  Result Fail(int status, std::string detail);
  bool SetError(int status, std::string detail);

  Limits limits_;
  State state_ = State::RequestLine;
  RequestHead head_;
  std::vector<HeaderField> trailers_;
  BodyKind bodyKind_ = BodyKind::None;
  std::int64_t contentLength_ = -1;
  std::int64_t remaining_ = 0;  // body bytes left in the message (Length) or the current chunk (Chunked)
  std::string lineBuf_;         // start of a line whose end has not arrived yet
  bool lineDone_ = false;       // lineBuf_ holds a finished line that the next TakeLine discards
  RequestLineScan scan_;
  std::size_t emptyLines_ = 0;
  std::size_t trailerBytes_ = 0;
  int crlfSeen_ = 0;  // bytes of the CRLF after chunk data already checked
  int errorStatus_ = 0;
  std::string errorReason_;
  std::string errorDetail_;
};

}  // namespace corvane::http1

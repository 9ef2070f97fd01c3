#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http2/hpack.h"

namespace corvane {

// RFC 9113 5.1 stream states, as the server engine reports them.
enum class Th2StreamState {
  h2ssIdle,
  h2ssReservedLocal,
  h2ssReservedRemote,
  h2ssOpen,
  h2ssHalfClosedLocal,
  h2ssHalfClosedRemote,
  h2ssClosed
};

// How request bodies reach the layer above: the whole body once the request ends, each DATA frame's octets as
// they arrive, or both.
enum class Th2FragmentedData { h2fdOnlyBuffer, h2fdOnlyFragmented, h2fdAll };

using TkfxHTTP2Fields = std::vector<TkfxHTTP2_TableEntry>;

// One stream as the server engine keeps it, from its first HEADERS (or our PUSH_PROMISE) until it is closed both
// ways; then the record is freed.
struct TkfxHTTP2_Stream {
  std::uint32_t StreamIdentifier = 0;
  bool Pushed = false;        // reserved by our PUSH_PROMISE; the peer never sends on it
  bool RemoteClosed = false;  // END_STREAM received (always true for a pushed stream)
  bool LocalClosed = false;   // END_STREAM sent

  // Receiving.
  std::int64_t RecvWindow = 0;    // what the peer may still send on this stream
  std::uint32_t RecvUnacked = 0;  // octets consumed and not yet credited back by WINDOW_UPDATE
  std::uint32_t RecvTarget = 0;   // the receive window kept up for it (0: our SETTINGS_INITIAL_WINDOW_SIZE)
  std::optional<std::uint64_t> ContentLength;
  std::uint64_t BodyReceived = 0;  // DATA octets without padding
  std::string Body;                // h2fdOnlyBuffer and h2fdAll: the body so far, bounded by the engine
  std::size_t HeldBody = 0;        // octets of it counted against the connection's body budget
  bool BodyWindowOpen = false;     // given the larger body window (OpenBodyWindow)
  bool Taken = false;              // its handler runs (TakeStream)

  // Sending.
  std::int64_t SendWindow = 0;  // may go below 0 after the peer lowers SETTINGS_INITIAL_WINDOW_SIZE
  bool HeadersSent = false;
  bool EndQueued = false;  // the caller has handed over the last body octet
  std::string Pending;     // body octets waiting for window, from PendingOffset on
  std::size_t PendingOffset = 0;
  bool Scheduled = false;  // in the engine's round-robin queue

  std::size_t PendingSize() const { return Pending.size() - PendingOffset; }
  Th2StreamState State() const;
};

// RFC 9113 8.2 and 8.3 checks on a decoded request header list. Returns an empty string when the request is
// well-formed, else why it is malformed. ContentLength receives the value of "content-length" when present.
// ":authority" may be absent when "host" is present; any method passes (the layer above routes it).
std::string H2CheckRequestFields(std::span<const TkfxHTTP2_TableEntry> fields, bool connectProtocol,
                                 std::optional<std::uint64_t>& ContentLength);
// Trailers: regular fields only, with the same field rules.
std::string H2CheckTrailerFields(std::span<const TkfxHTTP2_TableEntry> fields);

// Fields to send: names lower-cased, connection-specific fields ("connection", "keep-alive",
// "proxy-connection", "transfer-encoding", "upgrade") dropped, pseudo-header fields moved first in their order.
TkfxHTTP2Fields H2OutgoingFields(std::span<const TkfxHTTP2_TableEntry> fields);
// True when H2OutgoingFields would give the same list back (the usual case), so it need not be made.
bool H2OutgoingFieldsReady(std::span<const TkfxHTTP2_TableEntry> fields);

// The fields as "name=value" lines, the form the server's request handling reads.
std::vector<std::string> H2HeaderLines(std::span<const TkfxHTTP2_TableEntry> fields);

// A field's value by name (the first one), or nullopt.
std::optional<std::string_view> H2FieldValue(std::span<const TkfxHTTP2_TableEntry> fields, std::string_view name);

}  // namespace corvane

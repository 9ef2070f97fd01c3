// Real clients' bytes (fixtures/record_h2_clients.py: curl and nghttp over h2c, Chromium over TLS, decrypted)
// replayed into the server engine under every split: each split must report the same requests, header fields
// in order and body octets alike, and they must be the requests the recording server decoded with another
// HTTP/2 implementation.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "http2/connection_engine.h"
#include "tests/unit/http2/replay.h"

namespace {

using namespace corvane;
using namespace corvane::testing;
using EV = Th2EngineEventType;

struct Request {
  std::uint32_t stream = 0;
  TkfxHTTP2Fields fields;
  std::string body;
  bool complete = false;
};

struct Replay {
  std::vector<Request> requests;  // in the order their headers arrived
  std::string transcript;         // every event, exact: what splits are compared on
  std::string output;             // what the engine wrote back
  bool connectionError = false;
};

std::string FieldValue(const TkfxHTTP2Fields& fields, const std::string& name) {
  for (const auto& f : fields)
    if (f.Name == name) return f.Value;
  return {};
}

Replay Decode(const std::string& input, const std::vector<std::size_t>& cuts) {
  TkfxHTTP2_ServerEngine engine;
  FeedInPieces(engine, input, cuts);
  Replay r;
  auto find = [&r](std::uint32_t stream) -> Request* {
    for (auto& q : r.requests)
      if (q.stream == stream) return &q;
    return nullptr;
  };
  for (const auto& e : engine.TakeEvents()) {
    r.transcript += std::to_string(static_cast<int>(e.Type)) + " " + std::to_string(e.StreamIdentifier) + " " +
                    std::to_string(e.ErrorCode) + " " + std::to_string(e.Status) + " " + e.Message + "\n";
    for (const auto& f : e.Fields) r.transcript += "  " + f.Name + ": " + f.Value + (f.Sensitive ? " (s)\n" : "\n");
    r.transcript += "  [" + std::to_string(e.Data.size()) + "] " + e.Data + "\n";
    if (e.Type == EV::h2evRequestHeaders) r.requests.push_back({e.StreamIdentifier, e.Fields, {}, false});
    if (e.Type == EV::h2evConnectionError) r.connectionError = true;
    Request* q = find(e.StreamIdentifier);
    if (q && e.Type == EV::h2evRequestBody) q->body += e.Data;
    if (q && e.Type == EV::h2evRequestComplete) q->complete = true;
  }
  r.output = engine.TakeOutput();
  return r;
}

// The .txt lines the recorder wrote: "<stream> <method> <path> <body length>".
std::string Summary(const std::vector<Request>& requests) {
  std::ostringstream s;
  for (const auto& q : requests)
    s << q.stream << ' ' << FieldValue(q.fields, ":method") << ' ' << FieldValue(q.fields, ":path") << ' '
      << q.body.size() << '\n';
  return s.str();
}

TEST(H2RecordedClientsTest, EverySplitDecodesToTheRecordedRequests) {
  // The uploads carry their body in one DATA frame, nghttp opens idle streams with PRIORITY first, Chromium
  // interleaves four streams whose later header blocks lean on HPACK's dynamic table.
  for (const char* name :
       {"curl_get", "curl_post_multipart", "nghttp_get_headers", "nghttp_post_data", "chromium_page"}) {
    SCOPED_TRACE(name);
    const std::string input = ReadH2Fixture(std::string(name) + ".bin");
    const std::string want = ReadH2Fixture(std::string(name) + ".txt");
    ASSERT_FALSE(input.empty());
    ASSERT_FALSE(want.empty());

    const Replay whole = Decode(input, {});
    EXPECT_FALSE(whole.connectionError) << whole.transcript;
    EXPECT_EQ(Summary(whole.requests), want) << whole.transcript;
    for (const auto& q : whole.requests) EXPECT_TRUE(q.complete) << "stream " << q.stream << "\n" << whole.transcript;

    for (const auto& cuts : EverySplit(input.size())) {
      const Replay r = Decode(input, cuts);
      ASSERT_EQ(r.transcript, whole.transcript) << DescribeCuts(cuts);
      ASSERT_EQ(r.output, whole.output) << DescribeCuts(cuts);
    }
  }
}

}  // namespace

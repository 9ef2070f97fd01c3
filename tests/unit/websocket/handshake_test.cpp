#include "websocket/handshake.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace corvane {
namespace {

using Lines = std::vector<std::string>;

// The two constants belong together: kAccept is the Base64 SHA-1 of this key text followed by the
// protocol GUID. The key itself is Base64 for 16 bytes, the length a handshake key must have.
const char* const kKey = "dGhlIHNhbXBsZSBub25jZQ==";
const char* const kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// A browser-like upgrade request with extra lines spliced in after the request line.
Lines Request(const Lines& extra, const std::string& requestLine = "GET /chat HTTP/1.1") {
  Lines l{requestLine,
          "Host: server.example.com",
          "Upgrade: websocket",
          "Connection: Upgrade",
          std::string("Sec-WebSocket-Key: ") + kKey,
          "Sec-WebSocket-Version: 13"};
  // Extras are appended at the end, so a header repeated there comes after the base one. The
  // tables rely on the later line winning: an extra "Upgrade: h2c" spoils a request that already
  // holds "Upgrade: websocket".
  l.insert(l.end(), extra.begin(), extra.end());
  return l;
}

// Builds the answer in its fixed line order: middle lines go before Sec-WebSocket-Accept, where a
// sub-protocol line is expected, and tail lines go after Server, where an extensions line is
// expected. The accept value is constant, so the result fits only requests that carry kKey.
std::string Answer101(const Lines& middle, const Lines& tail = {}) {
  std::string s = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  for (const auto& l : middle) s += l + "\r\n";
  s += std::string("Sec-WebSocket-Accept: ") + kAccept + "\r\nServer: Corvane 4.4.9\r\n";
  for (const auto& l : tail) s += l + "\r\n";
  return s + "\r\n";
}

// The answer bytes, or "error: <message>".
std::string Handshake(const Lines& lines, const TkfxWSServerHandshakeConfig& config = {}) {
  // Parsing happens inside the try as well, so a refusal by the constructor and one by
  // DoServerHandshake come back in the same form. An exception of an unrelated type is not turned
  // into text and fails the test.
  try {
    TkfxWSHandShakeServer request(lines);
    return DoServerHandshake(request, config).Answer;
  } catch (const EkfxWSHandshakeError& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(WSHandshake, AcceptValueOfTheRfcExample) {
  EXPECT_EQ(GetWebSocketAccept(kKey), kAccept);
  // The function does not judge the key: empty input still gives a hash. Refusing such a key is
  // left to the handshake, as the "empty key" row of RequestTable shows.
  EXPECT_EQ(GetWebSocketAccept(""), "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w=");  // SHA-1 of the GUID alone
}

TEST(WSHandshake, Hixie76AnswerOfTheDraftExample) {
  // Each key becomes a number: its digits read together, divided by its count of blanks. The first
  // key has digits 4146546015 and 5 blanks, giving 829309203; the second has 1299853100 and 5
  // blanks, giving 259970620. The answer is the MD5 of both numbers and the challenge, which is
  // passed here as hex text.
  EXPECT_EQ(GetHixie76Answer("4 @1  46546xW%0l 1 5", "12998 5 Y3 1  .P00", "5E6E3A64735B3455"), "8jKS'y:G*Co,Wxa-");
  // Each pair takes the blanks out of one key and keeps the other intact, so the refusal is shown
  // for either position. The blank count is the divisor, so a key without blanks yields no number.
  for (auto keys : {std::pair{"4146546015", "12998 5 Y3 1  .P00"}, std::pair{"4 @1  46546xW%0l 1 5", "129985"}}) {
    try {
      GetHixie76Answer(keys.first, keys.second, "5E6E3A64735B3455");
      ADD_FAILURE() << "no blank must fail";
    } catch (const EkfxWSHandshakeError& e) {
      EXPECT_STREQ(e.what(), "Error decoding sec-webSocket-key.");
    }
  }
  // Challenge text that is not whole hex bytes is refused; no challenge at all still yields 16 bytes.
  for (const char* bad : {"5E6E3A64735B345", "ZZ6E3A64735B3455", "5E6E3A64735B34550000"})
    EXPECT_THROW(GetHixie76Answer("1 2", "3 4", bad), EkfxWSHandshakeError) << bad;
  // The digest length does not depend on the challenge, hence 16 bytes even for none. Of the texts
  // refused above, the first has an odd digit count, the second has letters outside hex, and the
  // third decodes to ten bytes where the scheme uses eight.
  EXPECT_EQ(GetHixie76Answer("1 2", "3 4", "").size(), 16u);
}

TEST(WSHandshake, RequestTable) {
  struct Case {
    const char* name;
    Lines lines;
    std::string expected;
  };
  // Request without extras is valid, so a row built with it differs only in what it passes. The
  // second row shows that missing Host, Upgrade, Connection and version lines are tolerated, while
  // an Upgrade or Connection line that is present with an unfit value is an error. The error text
  // names the check that failed. A key without the blank after its colon is not recognised, and
  // kKey with one '=' dropped is refused.
  const Case cases[] = {
      {"browser request", Request({}), Answer101({})},
      {"request line only with a key",
       {"GET /chat HTTP/1.1", std::string("Sec-WebSocket-Key: ") + kKey},
       Answer101({})},
      {"upgrade token in any case", Request({"Upgrade: WebSocket"}), Answer101({})},
      {"trailing blanks are not part of values", Request({std::string("Sec-WebSocket-Key: ") + kKey + " \t"}),
       Answer101({})},
      {"connection list with upgrade", Request({"Connection: keep-alive, Upgrade"}), Answer101({})},
      {"unknown lines ignored", Request({"X-Whatever: 1", "Cookie: a=b"}), Answer101({})},
      {"extensions not enabled", Request({"Sec-WebSocket-Extensions: permessage-deflate"}), Answer101({})},
      {"upgrade with a second token", Request({"Upgrade: websocket, h2c"}), "error: Error Decoding Header: WebSocket"},
      {"upgrade to something else", Request({"Upgrade: h2c"}), "error: Error Decoding Header: WebSocket"},
      {"connection without upgrade", Request({"Connection: keep-alive"}), "error: Error Decoding Header: Upgrade"},
      {"HTTP/1.0", Request({}, "GET /chat HTTP/1.0"), "error: Error Decoding Header: GET"},
      {"no version", Request({}, "GET /chat"), "error: Error Decoding Header: GET"},
      {"no key",
       {"GET /chat HTTP/1.1", "Host: a", "Upgrade: websocket"},
       "error: Error Decoding Header: WebSocket-Key"},
      {"key header without blank is no key",
       {"GET /chat HTTP/1.1", std::string("Sec-WebSocket-Key:") + kKey},
       "error: Error Decoding Header: WebSocket-Key"},
      {"empty key", {"GET /chat HTTP/1.1", "Sec-WebSocket-Key: "}, "error: Error Decoding Header: WebSocket-Key"},
      {"a later key line replaces the first", Request({"Sec-WebSocket-Key: "}),
       "error: Error Decoding Header: WebSocket-Key"},
      {"key of 15 bytes", Request({"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ="}),
       "error: Error Decoding Header: WebSocket-Key"},
      {"key not Base64", Request({"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25j*Q=="}),
       "error: Error Decoding Header: WebSocket-Key"},
      {"oversized key", Request({"Sec-WebSocket-Key: " + std::string(4000, 'A') + "=="}),
       "error: Error Decoding Header: WebSocket-Key"},
  };
  // Handshake runs with a default config here, which is why the permessage-deflate row expects an
  // answer without an extensions line.
  for (const Case& c : cases) EXPECT_EQ(Handshake(c.lines), c.expected) << c.name;
}

TEST(WSHandshake, ParsedFields) {
  TkfxWSHandShakeServer r(Request({"Origin: http://example.com", "Sec-WebSocket-Protocol: chat, superchat",
                                   "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits"},
                                  "GET /chat?room=1 HTTP/1.1"));
  EXPECT_EQ(r.Get(), "/chat?room=1");
  EXPECT_EQ(r.Host(), "server.example.com");
  EXPECT_EQ(r.Origin(), "http://example.com");
  EXPECT_EQ(r.Key(), kKey);
  EXPECT_EQ(r.Version(), "13");
  EXPECT_EQ(r.Protocols(), "chat, superchat");
  EXPECT_EQ(r.Extensions(), "permessage-deflate; client_max_window_bits");
  EXPECT_TRUE(r.IsGET() && r.IsHost() && r.IsUpgrade() && r.IsConnection() && r.IsKey() && r.IsVersion());
  EXPECT_TRUE(r.IsOrigin() && r.IsProtocols() && r.IsExtensions());
  EXPECT_FALSE(r.IsKey1() || r.IsKey2());
  EXPECT_EQ(r.GetSpecification(), TwsSpecification::spRFC6455);
  EXPECT_FALSE(r.WantsKey3());

  TkfxWSHandShakeServer root(Request({}, "GET / HTTP/1.1"));
  EXPECT_EQ(root.Get(), "/");
  TkfxWSHandShakeServer spaced(Request({}, "GET /a b HTTP/1.1"));
  EXPECT_EQ(spaced.Get(), "/a b");
}

TEST(WSHandshake, SubProtocols) {
  struct Case {
    const char* offered;
    const char* supported;
    const char* expected;  // chosen, or "error: ..."
  };
  // Offered entries are tried in the client's order, and the first one that the supported list
  // contains is returned. Case is ignored when matching, but the name keeps the client's spelling,
  // hence "SuperChat". An empty offer gives an empty result whatever is supported. A non-empty
  // offer without a match throws, with each trimmed entry followed by a line break: "a, b" becomes
  // "a\r\nb\r\n" in the message.
  const Case cases[] = {
      {"", "chat", ""},
      {"", "", ""},
      {"chat,superchat", "superchat,chat", "chat"},  // the client's order wins
      {"superchat,chat", "chat,superchat", "superchat"},
      {"chat, superchat", "superchat", "superchat"},  // blanks around entries are not part of them
      {"x ,\tsuperchat ", " superchat", "superchat"},
      {"SuperChat", "superchat", "SuperChat"},
      {"chat", "", "error: Error Protocol: chat\r\n not supported."},
      {"a, b", "c", "error: Error Protocol: a\r\nb\r\n not supported."},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      got = SelectProtocol(c.offered, c.supported);
    } catch (const EkfxWSHandshakeError& e) {
      got = std::string("error: ") + e.what();
    }
    EXPECT_EQ(got, c.expected) << c.offered << " / " << c.supported;
  }

  TkfxWSServerHandshakeConfig config;
  config.Protocols = "superchat,chat";
  EXPECT_EQ(Handshake(Request({"Sec-WebSocket-Protocol: chat, superchat"}), config),
            Answer101({"Sec-WebSocket-Protocol: chat"}));
  // An offer without a supported entry fails the whole handshake; it does not lead to an answer
  // that merely lacks the protocol line.
  EXPECT_EQ(Handshake(Request({"Sec-WebSocket-Protocol: mqtt"}), config),
            "error: Error Protocol: mqtt\r\n not supported.");
}

TEST(WSHandshake, Origins) {
  struct Case {
    const char* origin;
    const char* allowed;
    bool admitted;
  };
  // The allowed list is split at commas into patterns where '*' matches a run of characters and a
  // bracket class matches one of a range. A pattern must cover the whole origin, so a host that
  // merely contains example.com and goes on after it is refused. An empty list admits the origin,
  // and so does an empty origin against a filled list.
  const Case cases[] = {
      {"http://www.example.com", "http://*.example.com", true},
      {"http://chat.EXAMPLE.com", "http://*.example.com", true},
      {"http://evil.com", "http://*.example.com", false},
      {"http://example.com.evil.com", "http://*.example.com", false},
      {"http://evil.com", "http://a.com,http://evil.com", true},
      {"http://evil.com", "http://a.com, http://evil.com", false},  // the configured list is taken as written
      {"http://evil.com", "", true},
      {"", "http://a.com", true},
      {"https://a.com:8443", "https://a.com:[0-9]*", true},
  };
  for (const Case& c : cases) {
    // CheckOrigins signals a refusal by throwing and returns normally otherwise, so the flag
    // starts as true and is cleared in the handler.
    bool admitted = true;
    try {
      CheckOrigins(c.origin, c.allowed);
    } catch (const EkfxWSHandshakeError& e) {
      admitted = false;
      EXPECT_EQ(std::string(e.what()), std::string("Origin ") + c.origin + " not allowed");
    }
    EXPECT_EQ(admitted, c.admitted) << c.origin << " / " << c.allowed;
  }

  TkfxWSServerHandshakeConfig config;
  config.OriginsAllowed = "http://*.example.com";
  EXPECT_EQ(Handshake(Request({"Origin: http://evil.com"}), config), "error: Origin http://evil.com not allowed");
  EXPECT_EQ(Handshake(Request({"Origin: http://www.example.com"}), config), Answer101({}));
  EXPECT_EQ(Handshake(Request({}), config), Answer101({}));
}

TEST(WSHandshake, ExtensionsHandOff) {
  TkfxWSServerHandshakeConfig config;
  config.Extensions.PerMessage_Deflate.Enabled = true;
  config.Extensions.DeflateFrame.Enabled = true;
  TkfxWSHandShakeServer request(
      Request({"Sec-WebSocket-Extensions: x-webkit-deflate-frame, permessage-deflate; "
               "client_max_window_bits"}));
  TkfxWSHandshakeResult r = DoServerHandshake(request, config);
  EXPECT_EQ(r.Answer, Answer101({}, {"Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=15"}));
  EXPECT_TRUE(r.Extensions.ExtensionNegotiated());
  EXPECT_EQ(r.Extensions.List(), std::vector<std::string>{"permessage-deflate"});
  EXPECT_EQ(r.Specification, TwsSpecification::spRFC6455);
  EXPECT_EQ(r.Resource, "/chat");
  EXPECT_EQ(r.Host, "server.example.com");

  // The negotiated state travels with the result and keeps working after a move.
  TkfxWSExtensions moved = std::move(r.Extensions);
  std::string wire;
  ASSERT_TRUE(moved.Active()->Deflater().Compress("Hello", true, wire));
  EXPECT_EQ(wire, std::string("\xf2\x48\xcd\xc9\xc9\x07\x00", 7));
}

TEST(WSHandshake, OnHandshakeEditsTheAnswer) {
  TkfxWSServerHandshakeConfig config;
  // The hook works on the assembled header list before it becomes bytes, so it can take out a line
  // the server had put in. An added line lands at the end, after Sec-WebSocket-Accept.
  config.OnHandshake = [](TkfxHeaderList& h) {
    h.Remove("Server");
    h.Add("X-Room", "7");
  };
  const std::string answer = Handshake(Request({}), config);
  EXPECT_EQ(answer, std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Accept: ") +
                        kAccept + "\r\nX-Room: 7\r\n\r\n");
}

// Other tests edit a copy by position: entry 4 is the protocol line and entry 6 is Key1, so
// reordering these lines breaks them. Key2 stands before Key1 and Upgrade comes late, which also
// shows that parsing does not depend on header order.
const Lines kHixieRequest = {"GET /demo HTTP/1.1",
                             "Host: example.com",
                             "Connection: Upgrade",
                             "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00",
                             "Sec-WebSocket-Protocol: sample",
                             "Upgrade: WebSocket",
                             "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5",
                             "Origin: http://example.com"};

TEST(WSHandshake, Hixie76DraftExample) {
  TkfxWSHandShakeServer request(kHixieRequest, "^n:ds[4U and the first frame");
  EXPECT_EQ(request.GetSpecification(), TwsSpecification::spHixie76);
  EXPECT_EQ(request.Key3(), "5E6E3A64735B3455");
  EXPECT_EQ(request.Key3Consumed(), 8u);
  TkfxWSServerHandshakeConfig config;
  config.Protocols = "sample";
  config.Extensions.PerMessage_Deflate.Enabled = true;
  TkfxWSHandshakeResult r = DoServerHandshake(request, config);
  EXPECT_EQ(r.Answer,
            "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Origin: http://example.com\r\nSec-WebSocket-Location: ws://example.com/demo\r\n"
            "Sec-WebSocket-Protocol: sample\r\nServer: Corvane 4.4.9\r\n\r\n8jKS'y:G*Co,Wxa-");
  EXPECT_FALSE(r.Extensions.Compression());
  EXPECT_EQ(r.Specification, TwsSpecification::spHixie76);

  // Without a selected sub-protocol the answer names "*".
  Lines noProtocol = kHixieRequest;
  noProtocol.erase(noProtocol.begin() + 4);
  const std::string answer = DoServerHandshake(TkfxWSHandShakeServer(noProtocol, "^n:ds[4U"), {}).Answer;
  EXPECT_NE(answer.find("\r\nSec-WebSocket-Protocol: *\r\n"), std::string::npos);
  EXPECT_EQ(answer.substr(answer.size() - 16), "8jKS'y:G*Co,Wxa-");
}

TEST(WSHandshake, Hixie76ChallengeArrivingLate) {
  // Five of the eight challenge bytes are there. None of them is consumed, so the caller has to
  // keep them and later pass all eight together.
  TkfxWSHandShakeServer request(kHixieRequest, "^n:ds");
  EXPECT_TRUE(request.WantsKey3());
  EXPECT_EQ(request.Key3Consumed(), 0u);
  // A partial challenge is a caller error, reported as std::invalid_argument. The request stays
  // usable, as the full call that follows succeeds.
  EXPECT_THROW(request.SetKey3("^n:ds"), std::invalid_argument);
  request.SetKey3("^n:ds[4U");
  EXPECT_FALSE(request.WantsKey3());
  TkfxWSServerHandshakeConfig config;
  config.Protocols = "sample";
  const std::string answer = DoServerHandshake(request, config).Answer;
  EXPECT_EQ(answer.substr(answer.size() - 16), "8jKS'y:G*Co,Wxa-");
}

TEST(WSHandshake, Hixie76KeyWithoutBlanksFailsWhenAnswering) {
  Lines lines = kHixieRequest;
  // These are the digits of the original Key1 with the blanks and other characters removed, so the
  // digits are intact and just the divisor is missing.
  lines[6] = "Sec-WebSocket-Key1: 4146546015";
  TkfxWSHandShakeServer request(lines, "^n:ds[4U");  // parsing accepts it
  TkfxWSServerHandshakeConfig config;
  config.Protocols = "sample";
  bool hookCalled = false;
  // DoServerHandshake is going to throw and return nothing, so the flag set by the hook is the
  // evidence of how far it got.
  config.OnHandshake = [&](TkfxHeaderList&) { hookCalled = true; };
  try {
    DoServerHandshake(request, config);
    ADD_FAILURE() << "must fail";
  } catch (const EkfxWSHandshakeError& e) {
    EXPECT_STREQ(e.what(), "Error decoding sec-webSocket-key.");
  }
  EXPECT_TRUE(hookCalled);  // the answer lines were ready before the body failed
}

}  // namespace
}  // namespace corvane

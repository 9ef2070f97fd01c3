#include "codec/http1_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using corvane::http1::BodyKind;
using corvane::http1::HeaderField;
using corvane::http1::Limits;
using corvane::http1::RequestParser;
using Event = RequestParser::Event;
using namespace std::literals;

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Message {
  std::string method{};
  std::string target{};
  int minor = 1;
  Fields headers{};
  char kind = 'N';  // N none, L Content-Length, C chunked
  std::string body{};
  Fields trailers{};
  std::string rawHead{};
};

struct Outcome {
  std::vector<Message> messages;
  int errorStatus = 0;
  std::string errorDetail;
  bool partial = false;        // input ended inside a message
  std::size_t maxPending = 0;  // most bytes the caller ever had to keep
  std::size_t fed = 0;         // input bytes handed over before parsing stopped
};

std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7F || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// A readable dump, so a mismatch shows in the failure message what differs.
std::string Describe(const Outcome& o, bool withRaw) {
  std::string s;
  for (const Message& m : o.messages) {
    s += "[" + m.method + " " + Escape(m.target) + " 1." + std::to_string(m.minor) + " kind=" + m.kind + "]\n";
    for (const auto& [n, v] : m.headers) s += "  h " + Escape(n) + "=" + Escape(v) + "\n";
    s += "  body=" + Escape(m.body) + "\n";
    for (const auto& [n, v] : m.trailers) s += "  t " + Escape(n) + "=" + Escape(v) + "\n";
    if (withRaw) s += "  raw=" + Escape(m.rawHead) + "\n";
  }
  s += "error=" + std::to_string(o.errorStatus) + " " + o.errorDetail + (o.partial ? " partial" : "") + "\n";
  return s;
}

Fields ToFields(const std::vector<HeaderField>& v) {
  Fields f;
  for (const HeaderField& h : v) f.emplace_back(h.name, h.value);
  return f;
}

// Plays the caller: appends each piece to its buffer, steps until NeedMore, drops what was consumed, and resets
// after each message. Checks the event contract on the way.
Outcome Drive(const std::vector<std::string_view>& pieces, const Limits& limits = {}) {
  RequestParser parser(limits);
  Outcome out;
  std::string pending;
  Message cur;
  bool haveHead = false;
  for (std::string_view piece : pieces) {
    pending.append(piece);
    out.fed += piece.size();
    out.maxPending = std::max(out.maxPending, pending.size());
    for (int steps = 0;; ++steps) {
      if (steps > 1000000) {
        ADD_FAILURE() << "parser stopped making progress";
        return out;
      }
      const RequestParser::Result r = parser.Feed(pending);
      if (r.consumed > pending.size()) {
        ADD_FAILURE() << "consumed " << r.consumed << " of " << pending.size();
        return out;
      }
      switch (r.event) {
        case Event::HeadComplete: {
          EXPECT_FALSE(haveHead) << "second HeadComplete within one request";
          EXPECT_GT(r.consumed, 0u);
          haveHead = true;
          const auto& h = parser.Head();
          EXPECT_EQ(h.versionMajor, 1);
          cur.method = h.method;
          cur.target = h.target;
          cur.minor = h.versionMinor;
          cur.headers = ToFields(h.headers);
          cur.rawHead = h.rawHead;
          cur.kind = parser.Body() == BodyKind::None ? 'N' : parser.Body() == BodyKind::Length ? 'L' : 'C';
          break;
        }
        case Event::BodyData: {
          EXPECT_TRUE(haveHead) << "body before head";
          EXPECT_FALSE(r.body.empty());
          // The slice must lie inside the bytes this step consumed: no copy, and never past what was given.
          const char* begin = pending.data();
          EXPECT_TRUE(r.body.data() >= begin && r.body.data() + r.body.size() <= begin + r.consumed);
          cur.body.append(r.body);
          break;
        }
        case Event::MessageComplete:
          EXPECT_TRUE(haveHead) << "message end before head";
          cur.trailers = ToFields(parser.Trailers());
          out.messages.push_back(std::move(cur));
          cur = Message{};
          haveHead = false;
          parser.Reset();
          break;
        case Event::Error:
          EXPECT_EQ(r.consumed, 0u);
          out.errorStatus = parser.ErrorStatus();
          out.errorDetail = parser.ErrorDetail();
          return out;
        case Event::NeedMore:
          break;
      }
      pending.erase(0, r.consumed);
      if (r.event == Event::NeedMore) break;
    }
  }
  out.partial = haveHead || !pending.empty() || parser.InBody();
  return out;
}

std::vector<std::string_view> SplitAt(std::string_view s, std::size_t k) { return {s.substr(0, k), s.substr(k)}; }

std::vector<std::string_view> Bytewise(std::string_view s) {
  std::vector<std::string_view> v;
  for (std::size_t i = 0; i < s.size(); ++i) v.push_back(s.substr(i, 1));
  return v;
}

// Whole, every two-piece split, and byte by byte must all give the same outcome.
void ExpectSplitInvariant(std::string_view raw, const Outcome& whole, const Limits& limits = {}) {
  const std::string want = Describe(whole, true);
  for (std::size_t k = 0; k <= raw.size(); ++k) {
    const std::string got = Describe(Drive(SplitAt(raw, k), limits), true);
    if (got != want) {
      ADD_FAILURE() << "split at " << k << "\nwant:\n" << want << "got:\n" << got;
      return;
    }
  }
  EXPECT_EQ(Describe(Drive(Bytewise(raw), limits), true), want) << "fed byte by byte";
}

// ---------------------------------------------------------------------------------------------------------------

struct ValidCase {
  const char* name;
  std::string raw;
  std::vector<Message> expected;
};

TEST(Http1ParserValid, SameResultHoweverTheInputIsSplit) {
  const std::vector<ValidCase> cases = {
      {"get_simple",
       "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n",
       {{.method = "GET", .target = "/", .headers = {{"Host", "example.com"}}}}},
      {"get_query_many_headers",
       "GET /search/a%20b?q=x+y&lang=en%2Fus HTTP/1.1\r\nHost: h\r\nUser-Agent: t/1.0\r\nAccept: */*\r\n"
       "accept: text/html\r\nCookie: a=b; c=d\r\nX-Quoted: \"q, r\"\r\nX-Utf8: caf\xc3\xa9\r\n\r\n",
       {{.method = "GET",
         .target = "/search/a%20b?q=x+y&lang=en%2Fus",
         .headers = {{"Host", "h"},
                     {"User-Agent", "t/1.0"},
                     {"Accept", "*/*"},
                     {"accept", "text/html"},
                     {"Cookie", "a=b; c=d"},
                     {"X-Quoted", "\"q, r\""},
                     {"X-Utf8", "caf\xc3\xa9"}}}}},
      {"options_asterisk",
       "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
       {{.method = "OPTIONS", .target = "*", .headers = {{"Host", "h"}}}}},
      {"post_content_length",
       "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world",
       {{.method = "POST",
         .target = "/upload",
         .headers = {{"Host", "h"}, {"Content-Length", "11"}},
         .kind = 'L',
         .body = "hello world"}}},
      {"post_chunked_extensions_trailers",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:  Chunked \r\n\r\n"
       "5;name=value\r\nhello\r\n"
       "A ; q=\"a \\\"b\\\" c\" ;flag\t;x = y\r\n, world!!!\r\n"
       "00001\r\n?\r\n"
       "000\r\nChecksum: abc\r\nX-Trail:  t \r\n\r\n",
       {{.method = "POST",
         .target = "/c",
         .headers = {{"Host", "h"}, {"Transfer-Encoding", "Chunked"}},
         .kind = 'C',
         .body = "hello, world!!!?",
         .trailers = {{"Checksum", "abc"}, {"X-Trail", "t"}}}}},
      {"chunked_binary_data",
       "PUT /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n\r\n\0\n\r\n0\r\n\r\n"s,
       {{.method = "PUT",
         .target = "/b",
         .headers = {{"Transfer-Encoding", "chunked"}},
         .kind = 'C',
         .body = "\r\n\0\n"s}}},
      {"duplicate_identical_content_length",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 3\r\nContent-Length: 3 , 003\r\n\r\nabc",
       {{.method = "POST",
         .target = "/",
         .headers = {{"Content-Length", "3"}, {"content-length", "3"}, {"Content-Length", "3 , 003"}},
         .kind = 'L',
         .body = "abc"}}},
      {"http10",
       "GET /old HTTP/1.0\r\nContent-Length: 1\r\n\r\nx",
       {{.method = "GET",
         .target = "/old",
         .minor = 0,
         .headers = {{"Content-Length", "1"}},
         .kind = 'L',
         .body = "x"}}},
      {"leading_empty_lines",
       "\r\n\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n",
       {{.method = "GET", .target = "/", .headers = {{"Host", "h"}}}}},
      {"bare_lf_head",
       "POST /lf HTTP/1.1\nHost: h\r\nContent-Length: 2\n\nok",
       {{.method = "POST",
         .target = "/lf",
         .headers = {{"Host", "h"}, {"Content-Length", "2"}},
         .kind = 'L',
         .body = "ok"}}},
      {"value_trimmed_at_ends_only",
       "GET / HTTP/1.1\r\nX-A: \t a  b\tc \t\r\nX-B:v\r\n\r\n",
       {{.method = "GET", .target = "/", .headers = {{"X-A", "a  b\tc"}, {"X-B", "v"}}}}},
      {"empty_values",
       "GET / HTTP/1.1\r\nX-Empty:\r\nX-Blank: \t \r\n\r\n",
       {{.method = "GET", .target = "/", .headers = {{"X-Empty", ""}, {"X-Blank", ""}}}}},
      {"zero_length_body",
       "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       {{.method = "POST", .target = "/", .headers = {{"Content-Length", "0"}}, .kind = 'L'}}},
      {"pipelined",
       "POST /1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nT: 1\r\n\r\n"
       "POST /2 HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody"
       "\r\n"  // stray CRLF after a body, as some clients send
       "GET /3 HTTP/1.1\r\nHost: h\r\n\r\n",
       {{.method = "POST",
         .target = "/1",
         .headers = {{"Transfer-Encoding", "chunked"}},
         .kind = 'C',
         .body = "abc",
         .trailers = {{"T", "1"}}},
        {.method = "POST", .target = "/2", .headers = {{"Content-Length", "4"}}, .kind = 'L', .body = "body"},
        {.method = "GET", .target = "/3", .headers = {{"Host", "h"}}}}},
  };
  for (const ValidCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome whole = Drive({c.raw});
    Outcome want;
    want.messages = c.expected;
    EXPECT_EQ(Describe(whole, false), Describe(want, false));
    ExpectSplitInvariant(c.raw, whole);
  }
}

TEST(Http1ParserValid, RawHeadKeepsExactBytesAndLookupIgnoresCase) {
  const std::string raw = "\r\nGET /x HTTP/1.1\r\nHost: h\nX-Dup: one\r\nx-dup:  two \r\n\r\n";
  RequestParser p;
  const auto r = p.Feed(raw);
  ASSERT_EQ(r.event, Event::HeadComplete);
  EXPECT_EQ(r.consumed, raw.size());
  // No leading empty line, no final empty line, line endings as sent.
  EXPECT_EQ(p.Head().rawHead, "GET /x HTTP/1.1\r\nHost: h\nX-Dup: one\r\nx-dup:  two \r\n");
  ASSERT_NE(p.Head().Find("x-DUP"), nullptr);
  EXPECT_EQ(*p.Head().Find("x-DUP"), "one");
  EXPECT_EQ(p.Head().FindAll("X-DUP"), (std::vector<std::string_view>{"one", "two"}));
  EXPECT_EQ(p.Head().Find("X-Du"), nullptr);
  EXPECT_TRUE(p.Head().FindAll("Missing").empty());
}

TEST(Http1ParserValid, LargestContentLengthAccepted) {
  RequestParser p;
  const std::string raw = "POST / HTTP/1.1\r\nContent-Length: 9223372036854775807\r\n\r\nab";
  auto r = p.Feed(raw);
  ASSERT_EQ(r.event, Event::HeadComplete) << p.ErrorDetail();
  EXPECT_EQ(p.ContentLength(), std::numeric_limits<std::int64_t>::max());
  r = p.Feed(std::string_view(raw).substr(r.consumed));
  EXPECT_EQ(r.event, Event::BodyData);
  EXPECT_EQ(r.body, "ab");
}

// ---------------------------------------------------------------------------------------------------------------

TEST(Http1ParserFlow, BodySlicesStopAtFramingAndStateIsReported) {
  const std::string raw =
      "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /next HTTP/1.1\r\n\r\n";
  RequestParser p;
  std::string_view in = raw;
  auto r = p.Feed(in);
  ASSERT_EQ(r.event, Event::HeadComplete);
  EXPECT_EQ(p.Body(), BodyKind::Length);
  EXPECT_EQ(p.ContentLength(), 5);
  EXPECT_TRUE(p.InBody());
  in.remove_prefix(r.consumed);
  r = p.Feed(in);
  ASSERT_EQ(r.event, Event::BodyData);
  EXPECT_EQ(r.body.data(), in.data());  // a view of the input, not a copy
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.consumed, 5u);
  in.remove_prefix(r.consumed);
  // The message is over; the pipelined request stays with the caller however often it asks.
  for (int i = 0; i < 2; ++i) {
    r = p.Feed(in);
    EXPECT_EQ(r.event, Event::MessageComplete);
    EXPECT_EQ(r.consumed, 0u);
    EXPECT_FALSE(p.InBody());
  }
  p.Reset();
  r = p.Feed(in);
  ASSERT_EQ(r.event, Event::HeadComplete);
  EXPECT_EQ(p.Head().target, "/next");
  EXPECT_EQ(p.Body(), BodyKind::None);
  EXPECT_EQ(p.ContentLength(), -1);
  EXPECT_EQ(r.consumed, in.size());
  EXPECT_EQ(p.Feed("").event, Event::MessageComplete);
}

TEST(Http1ParserFlow, ChunkSlicesNeverSpanChunks) {
  const std::string raw =
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\nNEXT";
  RequestParser p;
  std::string_view in = raw;
  std::vector<std::string> events;
  for (;;) {
    const auto r = p.Feed(in);
    if (r.event == Event::BodyData) {
      EXPECT_TRUE(r.body.data() >= in.data() && r.body.data() + r.body.size() <= in.data() + r.consumed);
      events.emplace_back(r.body);
    } else {
      events.push_back("#" + std::to_string(static_cast<int>(r.event)));
    }
    in.remove_prefix(r.consumed);
    if (r.event != Event::HeadComplete && r.event != Event::BodyData) break;
  }
  EXPECT_EQ(events, (std::vector<std::string>{"#1", "hello", " world", "#3"}));
  EXPECT_EQ(in, "NEXT");
  EXPECT_EQ(p.Body(), BodyKind::Chunked);
  EXPECT_EQ(p.ContentLength(), -1);
}

TEST(Http1ParserFlow, ErrorIsStickyAndExplained) {
  RequestParser p;
  auto r = p.Feed("GET / HTTP/1.1\r\nBad Name: x\r\n\r\n");
  ASSERT_EQ(r.event, Event::Error);
  EXPECT_EQ(p.ErrorStatus(), 400);
  EXPECT_EQ(p.ErrorReason(), "Bad Request");
  EXPECT_FALSE(p.ErrorDetail().empty());
  r = p.Feed("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.event, Event::Error);
  EXPECT_EQ(r.consumed, 0u);
}

TEST(Http1ParserFlow, NonHttpBytesFailWithoutWaitingForALineEnd) {
  // A TLS handshake sent to a plain port, and random binary: both must be refused on the first bytes.
  for (std::string_view start : {"\x16\x03\x01\x02\x00"sv, "\xff\xfe\x00\x01"sv, "GET /\x01"sv}) {
    RequestParser p;
    EXPECT_EQ(p.Feed(start).event, Event::Error) << Escape(start);
    EXPECT_EQ(p.ErrorStatus(), 400);
  }
}

// ---------------------------------------------------------------------------------------------------------------

struct BadCase {
  const char* name;
  std::string raw;
  int status;
  Limits limits = {};
};

const Limits kSmall{.maxRequestLine = 40,
                    .maxHeadBytes = 120,
                    .maxHeaderCount = 3,
                    .maxChunkExtBytes = 16,
                    .maxTrailerBytes = 24,
                    .maxLeadingEmptyLines = 2};

std::string Post(std::string_view headers, std::string_view body) {
  return "POST / HTTP/1.1\r\nHost: h\r\n" + std::string(headers) + "\r\n" + std::string(body);
}
std::string Chunked(std::string_view body) { return Post("Transfer-Encoding: chunked\r\n", body); }
std::string Get(std::string_view headers) { return "GET / HTTP/1.1\r\n" + std::string(headers) + "\r\n"; }

TEST(Http1ParserMalformed, RefusedWithTheSameStatusHoweverSplit) {
  const std::vector<BadCase> cases = {
      // Framing
      {"te_and_cl", Post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"), 400},
      {"cl_and_te", Post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400},
      {"te_gzip", Post("Transfer-Encoding: gzip\r\n", "x"), 400},
      {"te_gzip_chunked", Post("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"), 400},
      {"te_chunked_chunked", Post("Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n"), 400},
      {"te_twice", Post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400},
      {"te_identity", Post("Transfer-Encoding: identity\r\n", ""), 400},
      {"te_empty", Post("Transfer-Encoding:\r\n", ""), 400},
      {"te_http10", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"cl_differing", Post("Content-Length: 1\r\nContent-Length: 2\r\n", "ab"), 400},
      {"cl_list_differing", Post("Content-Length: 1,2\r\n", "ab"), 400},
      {"cl_negative", Post("Content-Length: -1\r\n", ""), 400},
      {"cl_plus", Post("Content-Length: +5\r\n", "hello"), 400},
      {"cl_overflow", Post("Content-Length: 99999999999999999999\r\n", ""), 400},
      {"cl_just_past_int64", Post("Content-Length: 9223372036854775808\r\n", ""), 400},
      {"cl_inner_space", Post("Content-Length: 1 2\r\n", ""), 400},
      {"cl_empty", Post("Content-Length:\r\n", ""), 400},
      {"cl_hex", Post("Content-Length: 0x5\r\n", "hello"), 400},
      // Field lines
      {"space_before_colon", Get("Host : h\r\n"), 400},
      {"tab_before_colon", Get("Host\t: h\r\n"), 400},
      {"obs_fold", Get("X-A: a\r\n  b\r\n"), 400},
      {"obs_fold_first_field", Get("\tX-A: a\r\n"), 400},
      {"nul_in_value", Get("X-A: a\0b\r\n"s), 400},
      {"del_in_value", Get("X-A: a\x7f\r\n"), 400},
      {"bare_cr_in_value", Get("X-A: a\rb\r\n"), 400},
      {"cr_cr_lf", Get("X-A: a\r\r\n"), 400},
      {"no_colon", Get("Just a line\r\n"), 400},
      {"empty_name", Get(": v\r\n"), 400},
      {"bad_name_char", Get("X/Y: v\r\n"), 400},
      // Request line
      {"bare_cr_request_line", "GET / HTTP/1.1\rHost: h\r\n\r\n", 400},
      {"bare_cr_in_target", "GET /a\rb HTTP/1.1\r\n\r\n", 400},
      {"http2_version", "GET / HTTP/2.0\r\n\r\n", 505},
      {"http09_version", "GET / HTTP/0.9\r\n\r\n", 505},
      {"http12_version", "GET / HTTP/1.2\r\n\r\n", 505},
      {"two_digit_minor", "GET / HTTP/1.10\r\n\r\n", 400},
      {"lowercase_http", "GET / http/1.1\r\n\r\n", 400},
      {"short_version", "GET / HTTP/1\r\n\r\n", 400},
      {"trailing_space", "GET / HTTP/1.1 \r\n\r\n", 400},
      {"no_version", "GET /\r\n\r\n", 400},
      {"no_target", "GET HTTP/1.1\r\n\r\n", 400},
      {"double_space", "GET  / HTTP/1.1\r\n\r\n", 400},
      {"leading_space", " GET / HTTP/1.1\r\n\r\n", 400},
      {"tab_separator", "GET\t/ HTTP/1.1\r\n\r\n", 400},
      {"ctl_in_target", "GET /a\x01z HTTP/1.1\r\n\r\n", 400},
      {"bad_method_char", "GE@T / HTTP/1.1\r\n\r\n", 400},
      {"garbage_binary", "\x8f\x00\xff\x13\r\n\xde\xad\xbe\xef\r\n\r\n"s, 400},
      {"too_many_empty_lines", "\r\n\r\n\r\nGET / HTTP/1.1\r\n\r\n", 400, kSmall},
      // Chunked body
      {"chunk_size_zz", Chunked("zz\r\n\r\n"), 400},
      {"chunk_size_empty", Chunked("\r\nhello\r\n0\r\n\r\n"), 400},
      {"chunk_size_0x", Chunked("0x10\r\n0123456789abcdef\r\n0\r\n\r\n"), 400},
      {"chunk_size_negative", Chunked("-1\r\n\r\n"), 400},
      {"chunk_size_leading_space", Chunked(" 5\r\nhello\r\n0\r\n\r\n"), 400},
      {"chunk_size_two_numbers", Chunked("5 5\r\nhello\r\n0\r\n\r\n"), 400},
      {"chunk_size_trailing_space", Chunked("5 \r\nhello\r\n0\r\n\r\n"), 400},
      {"chunk_size_overflow", Chunked("fffffffffffffffffff\r\n"), 400},
      {"chunk_size_just_past_int64", Chunked("8000000000000000\r\n"), 400},
      {"chunk_size_bare_lf", Chunked("5\nhello\r\n0\r\n\r\n"), 400},
      {"chunk_ext_empty_name", Chunked("5;\r\nhello\r\n0\r\n\r\n"), 400},
      {"chunk_ext_empty_value", Chunked("5;a=\r\nhello\r\n0\r\n\r\n"), 400},
      {"chunk_ext_ctl_in_quotes", Chunked("5;a=\"x\x01y\"\r\nhello\r\n0\r\n\r\n"), 400},
      {"chunk_ext_open_quote", Chunked("5;a=\"x\r\nhello\r\n0\r\n\r\n"), 400},
      {"chunk_ext_too_long", Chunked("5;aaaaaaaaaaaaaaa\r\nhello\r\n0\r\n\r\n"), 400, kSmall},
      {"chunk_data_then_garbage", Chunked("5\r\nhelloX\r\n0\r\n\r\n"), 400},
      {"chunk_data_bare_lf", Chunked("5\r\nhello\n0\r\n\r\n"), 400},
      {"chunk_data_then_two_bytes", Chunked("5\r\nhelloXY0\r\n\r\n"), 400},
      {"chunk_data_too_long", Chunked("5\r\nhello!\r\n0\r\n\r\n"), 400},
      {"trailer_space_before_colon", Chunked("0\r\nX-T : v\r\n\r\n"), 400},
      {"trailer_obs_fold", Chunked("0\r\nX-T: v\r\n w\r\n\r\n"), 400},
      {"trailer_bare_lf", Chunked("0\r\nX-T: v\n\r\n"), 400},
      {"trailer_end_bare_lf", Chunked("0\r\n\n"), 400},
      // Limits (small ones, so every split stays cheap)
      {"request_line_too_long", "GET /" + std::string(40, 'a') + " HTTP/1.1\r\n\r\n", 414, kSmall},
      {"too_many_headers", Get("A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n"), 431, kSmall},
      {"head_too_large", Get("A: " + std::string(50, 'a') + "\r\nB: " + std::string(50, 'b') + "\r\n"), 431, kSmall},
      {"trailer_too_large", Chunked("0\r\nX: " + std::string(30, 't') + "\r\n\r\n"), 431, kSmall},
      {"too_many_trailers", Chunked("0\r\nA:1\r\nB:2\r\nC:3\r\nD:4\r\n\r\n"), 431, kSmall},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome whole = Drive({c.raw}, c.limits);
    EXPECT_EQ(whole.errorStatus, c.status) << whole.errorDetail;
    EXPECT_TRUE(whole.messages.empty());
    ExpectSplitInvariant(c.raw, whole, c.limits);
  }
}

// Each limit: the largest allowed input passes and one byte (or item) more is refused, with either line ending.
TEST(Http1ParserLimits, ExactBoundaries) {
  const std::string line40 = "GET /" + std::string(26, 'a') + " HTTP/1.1";  // 40 bytes
  ASSERT_EQ(line40.size(), kSmall.maxRequestLine);
  const std::string head120 = "GET / HTTP/1.1\r\nA: " + std::string(99, 'a') + "\r\n";
  ASSERT_EQ(head120.size(), kSmall.maxHeadBytes);
  const std::string chunk16 = "1;" + std::string(14, 'e');
  const std::string trailer24 = "T: " + std::string(19, 't') + "\r\n";
  ASSERT_EQ(trailer24.size(), kSmall.maxTrailerBytes);
  const std::string chunkedHead = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string raw;
    int status;
  } cases[] = {
      {"request_line_at_limit", line40 + "\r\n\r\n", 0},
      {"request_line_at_limit_lf", line40 + "\n\n", 0},
      {"request_line_over", "GET /" + std::string(27, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"request_line_over_lf", "GET /" + std::string(27, 'a') + " HTTP/1.1\n\n", 414},
      {"head_at_limit", head120 + "\r\n", 0},
      {"head_over", "GET / HTTP/1.1\r\nA: " + std::string(100, 'a') + "\r\n\r\n", 431},
      {"head_over_lf", "GET / HTTP/1.1\r\nA: " + std::string(101, 'a') + "\n\n", 431},
      {"header_count_at_limit", Get("A: 1\r\nB: 2\r\nC: 3\r\n"), 0},
      {"chunk_line_at_limit", chunkedHead + chunk16 + "\r\nx\r\n0\r\n\r\n", 0},
      {"chunk_line_over", chunkedHead + chunk16 + "e\r\nx\r\n0\r\n\r\n", 400},
      {"trailer_at_limit", chunkedHead + "0\r\n" + trailer24 + "\r\n", 0},
      {"trailer_over", chunkedHead + "0\r\nT: " + std::string(20, 't') + "\r\n\r\n", 431},
      {"trailers_sum_at_limit", chunkedHead + "0\r\nA: 1234567\r\nB: 1234567\r\n\r\n", 0},
      {"trailers_sum_over", chunkedHead + "0\r\nA: 1234567\r\nB: 12345678\r\n\r\n", 431},
      {"trailer_count_at_limit", chunkedHead + "0\r\nA:1\r\nB:2\r\nC:3\r\n\r\n", 0},
      {"empty_lines_at_limit", "\r\n\n" + Get(""), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome whole = Drive({c.raw}, kSmall);
    EXPECT_EQ(whole.errorStatus, c.status) << whole.errorDetail;
    if (c.status == 0) {
      EXPECT_EQ(whole.messages.size(), 1u);
    }
    ExpectSplitInvariant(c.raw, whole, kSmall);
  }
}

// Budgets are per request: a keep-alive connection must not run out of them after a few requests.
TEST(Http1ParserLimits, EachRequestGetsFreshBudgets) {
  const std::string one = "\r\n\r\nPOST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX: 1\r\nY: 2\r\n\r\n"
                          "1\r\nz\r\n0\r\nT: " + std::string(11, 't') + "\r\nU:\r\nV:\r\n\r\n";
  const std::string raw = one + one + one;
  const Outcome whole = Drive({raw}, kSmall);
  EXPECT_EQ(whole.errorStatus, 0) << whole.errorDetail;
  EXPECT_EQ(whole.messages.size(), 3u);
  ExpectSplitInvariant(raw, whole, kSmall);
}

TEST(Http1ParserLimits, DefaultLimits) {
  const Limits d;
  const auto headers = [](std::size_t n) {
    std::string h;
    for (std::size_t i = 0; i < n; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
    return h;
  };
  const struct {
    const char* name;
    std::string raw;
    int status;
  } cases[] = {
      {"line_at_limit", "GET /" + std::string(d.maxRequestLine - 14, 'a') + " HTTP/1.1\r\n\r\n", 0},
      {"line_over", "GET /" + std::string(d.maxRequestLine - 13, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"count_at_limit", Get(headers(d.maxHeaderCount)), 0},
      {"count_over", Get(headers(d.maxHeaderCount + 1)), 431},
      {"head_over", Get("A: " + std::string(d.maxHeadBytes, 'a') + "\r\n"), 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome whole = Drive({c.raw});
    EXPECT_EQ(whole.errorStatus, c.status) << whole.errorDetail;
    const Outcome bytewise = Drive(Bytewise(c.raw));
    EXPECT_EQ(Describe(bytewise, true), Describe(whole, true));
  }
}

// A peer that never ends its head must be refused once the limit is passed, with the caller never holding more
// than the limit plus one read, and the parser not asking for more.
TEST(Http1ParserLimits, EndlessHeadIsRefusedWithBoundedMemory) {
  constexpr std::size_t kRead = 4096;
  constexpr std::size_t kTotal = 1 << 20;
  const Limits d;
  std::string lines = "GET / HTTP/1.1\r\n";
  while (lines.size() < kTotal) lines += "X-Fill: " + std::string(90, 'f') + "\r\n";
  Limits manyHeaders;
  manyHeaders.maxHeaderCount = 1000000;  // so the byte limit, not the count, is what stops it
  const struct {
    const char* name;
    std::string raw;
    Limits limits;
    int status;
    std::size_t limit;
  } cases[] = {
      {"one_endless_field", "GET / HTTP/1.1\r\nX-Fill: " + std::string(kTotal, 'f'), d, 431, d.maxHeadBytes},
      {"endless_field_lines", lines, manyHeaders, 431, d.maxHeadBytes},
      {"endless_request_line", "GET /" + std::string(kTotal, 'a'), d, 414, d.maxRequestLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string_view> reads;
    for (std::size_t i = 0; i < c.raw.size(); i += kRead) reads.push_back(std::string_view(c.raw).substr(i, kRead));
    const Outcome o = Drive(reads, c.limits);
    EXPECT_EQ(o.errorStatus, c.status) << o.errorDetail;
    EXPECT_LE(o.maxPending, c.limit + kRead);
    EXPECT_LE(o.fed, c.limit + 2 + kRead) << "kept asking for more after the limit";

    // Handed everything at once, the parser must refuse instead of asking for more.
    RequestParser p(c.limits);
    EXPECT_EQ(p.Feed(c.raw).event, Event::Error);
    EXPECT_EQ(p.ErrorStatus(), c.status);
  }
}

TEST(Http1ParserLimits, EndlessChunkLinesAreRefused) {
  constexpr std::size_t kTotal = 1 << 20;
  const std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string raw;
    int status;
  } cases[] = {
      {"chunk_extension", head + "5;" + std::string(kTotal, 'e'), 400},
      {"trailer", head + "0\r\nX: " + std::string(kTotal, 't'), 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string_view> reads;
    for (std::size_t i = 0; i < c.raw.size(); i += 4096) reads.push_back(std::string_view(c.raw).substr(i, 4096));
    const Outcome o = Drive(reads);
    EXPECT_EQ(o.errorStatus, c.status) << o.errorDetail;
    EXPECT_LE(o.fed, head.size() + Limits{}.maxTrailerBytes + 2 * 4096);
  }
}

}  // namespace

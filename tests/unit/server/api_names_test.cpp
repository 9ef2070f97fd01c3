// The names applications program against, with their defaults: this file stops compiling when one goes.
#include <type_traits>

#include "tests/unit/server/server_fixture.h"

namespace corvane::testing {
namespace {

TEST(ApiNames, OptionGroupsAndTheirDefaults) {
  TkfxWebSocketHTTPServer s;
  // The WebSocket specifications the server speaks; the earlier names stay, for the same group.
  EXPECT_TRUE(s.Specifications.RFC6455);
  EXPECT_TRUE(s.Specifications.Drafts.Hixie76);
  EXPECT_FALSE(s.Specifications.RFC8441);
  static_assert(std::is_same_v<decltype(s.Specifications), TkfxWSSpecifications_Options>);
  static_assert(std::is_same_v<TkfxWSProtocolVersions_Options, TkfxWSSpecifications_Options>);
  s.ProtocolVersions.Drafts.Hixie76 = false;
  EXPECT_FALSE(s.Specifications.Drafts.Hixie76);
  s.Specifications.Drafts.Hixie76 = true;
  // What the HTTP/2 and I/O groups start with.
  EXPECT_EQ(s.HTTP2Options.FragmentedData, Th2FragmentedData::h2fdOnlyBuffer);
  EXPECT_FALSE(s.HTTP2Options.Settings.EnableConnectProtocol);
  EXPECT_FALSE(s.LoadBalancer.Enabled);
  EXPECT_EQ(s.IOHandlerOptions.IOCP.TimeOut, 10000);
  // Outgoing queues: the server's group is the connection's kind of group.
  static_assert(std::is_same_v<decltype(s.QueueOptions), TkfxWSQueueServer_Options>);
  static_assert(std::is_same_v<decltype(s.QueueOptions.Text), TkfxWSQueue>);
  TkfxWSQueueOptions copy = s.QueueOptions;
  EXPECT_EQ(copy.Text.Level, TwsQueueMsgLevels::qmNone);
  EXPECT_EQ(copy.Binary.Level, TwsQueueMsgLevels::qmNone);
  EXPECT_EQ(copy.Ping.Level, TwsQueueMsgLevels::qmNone);
  // The user table is name=value lines.
  s.Authentication.AuthUsers.Add("Alice=secret");
  s.Authentication.AuthUsers.Add("bob=pw=with=equals");
  EXPECT_EQ(s.Authentication.AuthUsers.Values("alice"), "secret");
  EXPECT_EQ(s.Authentication.AuthUsers.Values("bob"), "pw=with=equals");
  EXPECT_TRUE(s.CheckAuthUser("ALICE", "secret"));
  EXPECT_TRUE(s.CheckAuthUser("bob", "pw=with=equals"));
  EXPECT_FALSE(s.CheckAuthUser("alice", "Secret"));
  EXPECT_EQ(s.Options.CloseTimeOut, 5000);
  EXPECT_EQ(s.Version(), "4.4.9");
}

TEST(ApiNames, ConnectionMembers) {
  TkfxWSConnectionServer c;
  EXPECT_EQ(c.Specification, TwsSpecification::spRFC6455);
  static_assert(std::is_same_v<TwsProtocolVersion, TwsSpecification>);
  c.ProtocolVersion = TwsSpecification::spHixie76;  // the earlier name of the same member
  EXPECT_EQ(c.Specification, TwsSpecification::spHixie76);
  EXPECT_EQ(c.MsgError, "");
  EXPECT_EQ(c.CloseCode, 0);
  EXPECT_TRUE(c.NotifyConnection);
  EXPECT_TRUE(c.NotifyDisconnection);
  EXPECT_EQ(c.TCPEndOfFrameScanBuffer, TtcpEOFScanBuffer::eofScanNone);
  c.AddTCPEndOfFrame('\r');
  c.AddTCPEndOfFrame('\n');
  EXPECT_EQ(c.TCPEndOfFrame(), "\r\n");
  c.ClearTCPEndOfFrame();
  EXPECT_EQ(c.TCPEndOfFrame(), "");
  EXPECT_FALSE(c.Active());  // no socket
  EXPECT_EQ(c.RecBytes(), 0);
  EXPECT_EQ(c.SendBytes(), 0);
  EXPECT_EQ(c.HandShake(), nullptr);
  EXPECT_EQ(c.LastPing(), TkfxWSConnection::TDateTime{});
  EXPECT_EQ(c.WriteAndWaitData("x", 0), "");  // not enabled: nothing is sent, nothing waited for
  EXPECT_FALSE(c.Ping("x", 0));
  c.EnterCS(5);  // the six numbered locks, 0 to 5
  c.LeaveCS(5);
  EXPECT_THROW(c.EnterCS(6), std::out_of_range);
  // Fragments carry their opcode as a TOpcode.
  TkfxWebSocketHTTPServer s;
  s.OnFragmented = [](TkfxWSConnection&, TkfxMemoryStream&, TOpcode op, bool) { EXPECT_NE(op, TOpcode::opNone); };
}

}  // namespace
}  // namespace corvane::testing

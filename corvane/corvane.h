#pragma once
// Everything an application uses: include this one header.
//
//   TkfxWebSocketHTTPServer    the server: one port for HTTP/1.1, WebSocket, HTTP/2, event streams, TLS
//   TkfxWSConnection(Server)   a live connection, as the events hand it over (WriteData, Guid, DoSubscribe)
//   TkfxHTTPRequestInfo/...    the request and response records of the HTTP handlers
//   TkfxWSProtocol, TkfxWSAPI  sub-protocol and API objects that take a connection's events
//   TkfxJSON                   the JSON document model
//   TkfxMainLoop, SetMainThreadDispatcher   where events run in the synchronised notification modes
//   TkfxJWT...                 JSON Web Tokens
//
// The other headers under this directory are the library's own layers (the platform, the codecs); their types
// may change between versions.
#include "json/json.h"
#include "security/jwt.h"
#include "server/ws_server.h"
#include "support/dispatcher.h"
#include "support/streams.h"
#include "support/text.h"

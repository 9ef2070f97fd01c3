#pragma once

namespace corvane {

// How an event loop serves its connections: epoll readiness with a socket call per receive and send, or an
// io_uring completion ring, where one kernel entry carries the receives and sends of many connections. Where
// the kernel refuses rings (too old, or switched off), the ring choice runs on epoll.
enum class TkfxEventLoopEngine { eleEpoll, eleIoUring };

}  // namespace corvane

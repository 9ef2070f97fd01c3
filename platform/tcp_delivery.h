#pragma once

#include <cstdint>
#include <optional>

namespace corvane {

// Octets of our output the peer has acknowledged on this TCP socket (the kernel's count), or nothing for a
// socket that does not tell. Unlike what we hand the kernel, this moves whenever the peer takes anything, even
// while our own send waits for room in a large send buffer.
std::optional<std::uint64_t> TcpBytesAcked(int fd);

}  // namespace corvane

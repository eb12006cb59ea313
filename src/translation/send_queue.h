// How much of our outgoing audio the kernel may hold for a stream socket.
//
// Bytes in the kernel are out of our hands: when the connection drops they
// are gone, and only an answered probe tells which of them the service read.
// Left alone, Linux grows a socket's send buffer to megabytes (over a minute
// of 20 ms frames on loopback) while the peer does not read, so a stalled
// service strands far more than the replay ring can send again. The limits
// keep about a second of audio in our kernel; frames beyond it wait in the
// connection's own queue, where a drop leaves them unsent and counted.
#pragma once

#include <cstddef>
#include <string>

#include "core/result.h"

namespace omvi::translation {

struct SendQueueLimits {
  // SO_SNDBUF as asked for; Linux doubles it for its bookkeeping. 32 KiB
  // still covers the audio's 49 kB/s over a round trip of half a second.
  std::size_t send_buffer_bytes = 32u << 10;
  // TCP_NOTSENT_LOWAT: the socket reports writable only while fewer bytes
  // than this wait unsent, so a waiting writer keeps its frames.
  std::size_t unsent_low_water_bytes = 16u << 10;
};

// Applies the limits to a connected TCP socket (plain, or under TLS: the TLS
// records go through the same socket), and sends each write at once
// (TCP_NODELAY): a frame must not wait for the acknowledgement of the one
// before, which a peer may hold back for tens of milliseconds. An error
// names the option that failed; the socket still works without it. Any
// thread.
Result<void, std::string> limit_send_queue(int socket_fd, const SendQueueLimits& limits);

}  // namespace omvi::translation

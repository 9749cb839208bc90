// The process's one ZeroMQ context. Sockets are made per exchange or per listener thread.
#pragma once

#include <zmq.hpp>

namespace kestrane::messaging {

// The context shared by every socket of the process; thread-safe, lives until exit.
zmq::context_t& process_context();

}  // namespace kestrane::messaging

#include "messaging/zmq_context.hpp"

#include <memory>

namespace kestrane::messaging {

zmq::context_t& process_context() {
    // Deliberately never destroyed: terminating a context at exit blocks until every socket is
    // closed, and a thread that is still winding down at exit may hold one.
    static zmq::context_t& context = *std::make_unique<zmq::context_t>(1).release();
    return context;
}

}  // namespace kestrane::messaging

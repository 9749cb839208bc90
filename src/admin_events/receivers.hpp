// The record handlers this module connects to model signals, kept by name so that they can be
// switched off and on again (a benchmark measures saves without them).
//
// Handlers are connected at start-up from one thread; disconnect_receivers and
// reconnect_receivers may run from any thread (one at a time) but switch the handlers off for
// the whole process.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "framework/db/model.hpp"

namespace kestrane::admin_events {

namespace db = framework::db;

enum class ReceiverSignal { PreSave, PostSave, PostDelete };
// "pre_save", "post_save", "post_delete".
const char* signal_name(ReceiverSignal s);

// One connected handler: the signal, the handler's name and the model it listens to.
struct ReceiverRow {
    ReceiverSignal signal;
    std::string receiver;
    const db::ModelMeta* sender = nullptr;
};

// Connects fn to the signal of meta under the name receiver and keeps it in the table.
void connect_receiver(const db::ModelMeta& meta, ReceiverSignal signal, std::string receiver,
                      std::function<void(const void*)> fn);
void connect_receiver(const db::ModelMeta& meta, std::string receiver,
                      std::function<void(const void*, bool)> fn);

template <class T>
void on_pre_save(std::string receiver, std::function<void(const T&)> fn) {
    connect_receiver(T::meta(), ReceiverSignal::PreSave, std::move(receiver),
                     [fn](const void* p) { fn(*static_cast<const T*>(p)); });
}
template <class T>
void on_post_save(std::string receiver, std::function<void(const T&, bool)> fn) {
    connect_receiver(T::meta(), std::move(receiver),
                     [fn](const void* p, bool created) { fn(*static_cast<const T*>(p), created); });
}
template <class T>
void on_post_delete(std::string receiver, std::function<void(const T&)> fn) {
    connect_receiver(T::meta(), ReceiverSignal::PostDelete, std::move(receiver),
                     [fn](const void* p) { fn(*static_cast<const T*>(p)); });
}

// Every handler this module connected, in connection order (whether or not it is connected
// at the moment).
std::vector<ReceiverRow> registered_receivers();

// Disconnects every handler of the table that is connected; returns how many. Handlers stay in
// the table, so reconnect_receivers can connect them again.
std::size_t disconnect_receivers();
// Connects again every handler of the table that is disconnected, in their first connection
// order (each goes behind handlers other modules connected in the meantime); returns how many.
std::size_t reconnect_receivers();

// Disconnects the module's handlers for its lifetime and connects them again when it ends,
// also when it ends by an exception.
class ReceiversOff {
  public:
    ReceiversOff() { disconnect_receivers(); }
    ~ReceiversOff() { reconnect_receivers(); }
    ReceiversOff(const ReceiversOff&) = delete;
    ReceiversOff& operator=(const ReceiversOff&) = delete;
};

}  // namespace kestrane::admin_events

/*
 * Keeps a process-wide table of connected signal handlers, so that they can be switched off and on
 * again together. connect_receiver connects a handler and appends its entry; disconnect_receivers
 * and reconnect_receivers walk the table and move each entry's id between 0 and a live connection
 * number. One mutex guards the table in all of them.
 */
#include "admin_events/receivers.hpp"

#include <mutex>

namespace kestrane::admin_events {

namespace {

// One of the two functions is set: saved for PostSave, unary for the other signals.
struct Entry {
    ReceiverRow row;
    std::function<void(const void*)> unary;
    std::function<void(const void*, bool)> saved;
    int id = 0;  // 0 while disconnected
};

std::mutex& table_mutex() {
    static std::mutex m;
    return m;
}
std::vector<Entry>& table() {
    static std::vector<Entry> t;
    return t;
}

// Whatever is not PreSave yields post_delete, so callers must deal with PostSave first.
db::Signal<const void*>& unary_signal(const db::ModelMeta& m, ReceiverSignal s) {
    return s == ReceiverSignal::PreSave ? m.signals.pre_save : m.signals.post_delete;
}

void connect(Entry& e) {
    if (e.row.signal == ReceiverSignal::PostSave)
        e.id = e.row.sender->signals.post_save.connect(e.saved);
    else
        e.id = unary_signal(*e.row.sender, e.row.signal).connect(e.unary);
}

}  // namespace

const char* signal_name(ReceiverSignal s) {
    switch (s) {
        case ReceiverSignal::PreSave:
            return "pre_save";
        case ReceiverSignal::PostSave:
            return "post_save";
        case ReceiverSignal::PostDelete:
            return "post_delete";
    }
    return "";
}

void connect_receiver(const db::ModelMeta& meta, ReceiverSignal signal, std::string receiver,
                      std::function<void(const void*)> fn) {
    if (signal == ReceiverSignal::PostSave)
        throw std::logic_error("an after-save handler takes the created flag");
    std::lock_guard lk(table_mutex());
    Entry e{{signal, std::move(receiver), &meta}, std::move(fn), {}, 0};
    // Connecting comes before the move, so the stored entry carries its id, and a connect that
    // throws leaves no entry behind.
    connect(e);
    table().push_back(std::move(e));
}

void connect_receiver(const db::ModelMeta& meta, std::string receiver,
                      std::function<void(const void*, bool)> fn) {
    std::lock_guard lk(table_mutex());
    Entry e{{ReceiverSignal::PostSave, std::move(receiver), &meta}, {}, std::move(fn), 0};
    connect(e);
    table().push_back(std::move(e));
}

std::vector<ReceiverRow> registered_receivers() {
    std::lock_guard lk(table_mutex());
    std::vector<ReceiverRow> out;
    for (const auto& e : table()) out.push_back(e.row);
    return out;
}

std::size_t disconnect_receivers() {
    std::lock_guard lk(table_mutex());
    std::size_t n = 0;
    for (auto& e : table()) {
        // Id 0 marks an entry that is already off, so a second call in a row returns 0.
        if (!e.id) continue;
        if (e.row.signal == ReceiverSignal::PostSave)
            e.row.sender->signals.post_save.disconnect(e.id);
        else
            unary_signal(*e.row.sender, e.row.signal).disconnect(e.id);
        e.id = 0;
        ++n;
    }
    return n;
}

std::size_t reconnect_receivers() {
    std::lock_guard lk(table_mutex());
    std::size_t n = 0;
    for (auto& e : table()) {
        if (e.id) continue;
        // Stores a new id; the one from before the disconnect is no longer valid.
        connect(e);
        ++n;
    }
    return n;
}

}  // namespace kestrane::admin_events

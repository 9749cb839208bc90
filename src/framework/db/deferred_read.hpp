// Reads sent later. Code that knows what a read answered the last time may run on that answer
// and leave the read itself pending on this thread's database session: it then goes out with
// the next queries (on PostgreSQL outside a transaction, in the same pipelined send) and its
// answer is checked when it comes, before anything else is done with the session.
//
// Everything here works on the calling thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/db/value.hpp"

namespace kestrane::framework::db {

class Database;

// One query as this thread sent it: its database, its text and values, and its answer.
struct RecordedRead {
    Database* database = nullptr;
    // Tells the database from one made later at the same address.
    std::uint64_t serial = 0;
    std::string sql;
    std::vector<Value> params;
    std::vector<std::vector<Value>> rows;
};

// Records what the calling thread sends through the data layer while it lives (recorders do not
// nest: the innermost records).
class ReadRecorder {
  public:
    ReadRecorder();
    ~ReadRecorder();
    ReadRecorder(const ReadRecorder&) = delete;
    ReadRecorder& operator=(const ReadRecorder&) = delete;
    // The query, when exactly one statement went out and it was a query run as a kept
    // statement (Lease::run_prepared and the calls built on it); nullopt otherwise.
    std::optional<RecordedRead> read() const;

    // Called by the data layer for each kept query it runs.
    void note(Database& db, const std::string& sql, const std::vector<Value>& params);
    void note_row(const std::vector<Value>& row);
    static ReadRecorder* current();

  private:
    ReadRecorder* outer_;
    std::uint64_t start_;
    int queries_ = 0;
    RecordedRead read_;
};

// Whether the database `read` went to still exists.
bool database_alive(const RecordedRead& read);

// The rows of a pending read's answer.
using ReadCheck = std::function<void(const std::vector<std::vector<Value>>&)>;

// Leaves the query of `read` pending on this thread's session of its database (which must be
// alive), in place of any read pending already. It goes out with the next query or batch of
// queries sent on that session, first among them: in the same send on PostgreSQL outside a
// transaction, by itself before them otherwise. Anything else sent on the session (a change, a
// transaction's start, a direct use of the SOCI session) sends it by itself first. `check` gets
// its rows before any other answer of the same send is handed on; what it throws leaves the
// call that sent the read. When sending the read fails, that failure leaves the call and
// `check` is never called.
void defer_read(const RecordedRead& read, ReadCheck check);
// Whether a read is pending on this thread.
bool read_pending();
// Sends the pending read by itself now (nothing when none is pending).
void send_pending_read();
// Forgets the pending read without sending it.
void drop_pending_read();

// Statements any thread of the process sent in one send after another statement, their answers
// read behind that one's (counted in statements_sent_total() as well): the total less this is
// how often the process waited for the database.
std::uint64_t statements_sent_along_total();

}  // namespace kestrane::framework::db

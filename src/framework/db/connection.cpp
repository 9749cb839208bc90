#include "framework/db/connection.hpp"
#include "framework/db/deferred_read.hpp"
#include "framework/db/statement_log.hpp"

#include <libpq-fe.h>
#include <soci/postgresql/soci-postgresql.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <charconv>
#include <ctime>
#include <deque>
#include <exception>
#include <list>
#include <stdexcept>
#include <unordered_map>

namespace kestrane::framework::db {

namespace {
thread_local StatementLog* t_statement_log = nullptr;

// Times one statement into the thread's open statement log, if any.
class StatementTimer {
  public:
    explicit StatementTimer(const std::string& sql) : sql_(sql), on_(t_statement_log != nullptr) {
        if (on_) start_ = std::chrono::steady_clock::now();
    }
    ~StatementTimer() {
        ProcessStatementLog::note(sql_);
        if (on_)
            StatementLog::note(
                sql_,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
    }

  private:
    const std::string& sql_;
    bool on_;
    std::chrono::steady_clock::time_point start_;
};
}  // namespace

DatabaseConfig database_config_from_url(const std::string& url) {
    auto sep = url.find("://");
    if (sep == std::string::npos)
        throw std::invalid_argument("a database is named as backend://connection");
    DatabaseConfig cfg;
    cfg.backend = url.substr(0, sep);
    cfg.connection_string = url.substr(sep + 3);
    cfg.engine = engine_from_name(cfg.backend);
    return cfg;
}

namespace {
struct Holder {
    long long i = 0;
    double d = 0;
    std::string s;
    soci::indicator ind = soci::i_ok;
};

// A statement prepared once on its session and run again with new values in its holders.
struct PreparedStatement {
    std::deque<Holder> store;
    soci::row row;
    std::unique_ptr<soci::statement> st;
    // Running now (a row callback of it is under way): a nested use runs once on its own.
    bool busy = false;
};
}  // namespace

namespace {
// Raised by every schema change sent through the data layer: kept statements of a connection
// prepared before it are dropped at their next use.
std::atomic<std::uint64_t> g_schema_generation{0};
// A schema change ran inside this thread's open transaction: its end (commit or rollback)
// changes the schema others see, so it counts as a change again.
thread_local bool t_schema_changed_in_transaction = false;

bool changes_schema(const std::string& sql) {
    std::size_t i = sql.find_first_not_of(" \t\r\n(");
    if (i == std::string::npos) return false;
    auto starts = [&](const char* word) {
        std::size_t n = std::char_traits<char>::length(word);
        if (sql.size() - i < n) return false;
        for (std::size_t k = 0; k < n; ++k)
            if (std::toupper(static_cast<unsigned char>(sql[i + k])) != word[k]) return false;
        return sql.size() - i == n || !std::isalnum(static_cast<unsigned char>(sql[i + n]));
    };
    return starts("CREATE") || starts("ALTER") || starts("DROP") || starts("TRUNCATE") ||
           starts("RENAME");
}
}  // namespace

struct Database::Slot {
    std::recursive_mutex m;
    std::unique_ptr<soci::session> session;
    // Statements of `session`, by text and the kinds of their values, most recently used
    // first; destroyed before it. At most kKept of them.
    static constexpr std::size_t kKept = 256;
    std::list<std::pair<std::string, std::unique_ptr<PreparedStatement>>> kept;
    std::unordered_map<std::string, decltype(kept)::iterator> prepared;
    std::uint64_t generation = 0;
    // Kept statements running now (their row callbacks may run further statements).
    int running = 0;
    // Statements let go while one of them was running, or while a PostgreSQL transaction was
    // open (destroying one there sends DEALLOCATE, which a failed transaction refuses): they
    // go once neither holds.
    std::vector<std::unique_ptr<PreparedStatement>> retired;
    void let_go(std::unique_ptr<PreparedStatement> p, bool defer) {
        if (p && (defer || running > 0)) retired.push_back(std::move(p));
    }
    void drop_kept(bool defer) {
        for (auto& entry : kept) let_go(std::move(entry.second), defer);
        prepared.clear();
        kept.clear();
    }
    void reset() {
        prepared.clear();
        kept.clear();
        retired.clear();
        session.reset();
    }
    std::chrono::steady_clock::time_point last_used = std::chrono::steady_clock::now();
    int depth = 0;
    std::vector<std::function<void()>> on_commit;
};

namespace {
std::mutex g_default_mutex;
std::shared_ptr<Database> g_default;

// The databases alive now, each with the serial it got when made.
std::mutex g_live_mutex;
std::unordered_map<const Database*, std::uint64_t> g_live;
std::uint64_t g_last_serial = 0;

std::uint64_t serial_of(const Database* db) {
    std::lock_guard<std::mutex> lk(g_live_mutex);
    auto it = g_live.find(db);
    return it == g_live.end() ? 0 : it->second;
}

// The read this thread left for the next statements of one database.
struct PendingRead {
    Database* db;
    std::string sql;
    std::vector<Value> params;
    ReadCheck check;
};
thread_local std::optional<PendingRead> t_pending;
std::atomic<std::uint64_t> g_sent_along{0};
thread_local ReadRecorder* t_recorder = nullptr;

bool is_select(const std::string& sql);

bool pending_on(const Database& db) {
    return t_pending && t_pending->db == &db;
}

std::optional<PendingRead> take_pending() {
    std::optional<PendingRead> p = std::move(t_pending);
    t_pending.reset();
    return p;
}
}  // namespace

ReadRecorder::ReadRecorder() : outer_(t_recorder), start_(statements_sent()) {
    t_recorder = this;
}

ReadRecorder::~ReadRecorder() {
    t_recorder = outer_;
}

ReadRecorder* ReadRecorder::current() {
    return t_recorder;
}

void ReadRecorder::note(Database& db, const std::string& sql, const std::vector<Value>& params) {
    // Only a SELECT may be sent later: anything else counts as more than one read.
    if (!is_select(sql)) ++queries_;
    if (++queries_ > 1) return;
    read_.database = &db;
    read_.sql = sql;
    read_.params = params;
    read_.rows.clear();
}

void ReadRecorder::note_row(const std::vector<Value>& row) {
    if (queries_ == 1) read_.rows.push_back(row);
}

std::optional<RecordedRead> ReadRecorder::read() const {
    if (queries_ != 1 || statements_sent() - start_ != 1) return std::nullopt;
    RecordedRead r = read_;
    r.serial = serial_of(r.database);
    if (r.serial == 0) return std::nullopt;
    return r;
}

bool database_alive(const RecordedRead& read) {
    return read.serial != 0 && serial_of(read.database) == read.serial;
}

void defer_read(const RecordedRead& read, ReadCheck check) {
    t_pending = PendingRead{read.database, read.sql, read.params, std::move(check)};
}

std::uint64_t statements_sent_along_total() {
    return g_sent_along.load(std::memory_order_relaxed);
}

bool read_pending() {
    return t_pending.has_value();
}

void send_pending_read() {
    if (!t_pending) return;
    Database::Lease lease(*t_pending->db);
    // Asking for the session sends it.
    (void)lease.session();
}

void drop_pending_read() {
    t_pending.reset();
}

Database::Database(DatabaseConfig config, std::shared_ptr<spdlog::logger> logger)
    : config_(std::move(config)),
      dialect_(Dialect::create(config_.engine)),
      logger_(logger ? std::move(logger) : spdlog::default_logger()) {
    {
        std::lock_guard<std::mutex> lk(g_live_mutex);
        g_live[this] = ++g_last_serial;
    }
    reaper_ = std::thread([this] { reaper(); });
}

Database::~Database() {
    {
        std::lock_guard<std::mutex> lk(g_live_mutex);
        g_live.erase(this);
    }
    {
        std::lock_guard<std::mutex> lk(mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    if (reaper_.joinable()) reaper_.join();
}

void Database::set_default(std::shared_ptr<Database> db) {
    std::lock_guard<std::mutex> lk(g_default_mutex);
    g_default = std::move(db);
}

std::shared_ptr<Database> Database::default_database() {
    std::lock_guard<std::mutex> lk(g_default_mutex);
    return g_default;
}

Database& Database::get() {
    std::lock_guard<std::mutex> lk(g_default_mutex);
    if (!g_default) throw DatabaseError("no database is configured");
    return *g_default;
}

std::shared_ptr<Database::Slot> Database::slot_for_this_thread() {
    // The slots this thread found, by database, so that a lease takes no lock shared with the
    // other threads. A database keeps its slots while it lives, so a slot let go belongs to a
    // database gone, whatever has been made at its address since.
    struct Found {
        const Database* db;
        std::weak_ptr<Slot> slot;
    };
    thread_local std::vector<Found> found;
    for (auto& f : found)
        if (f.db == this) {
            if (auto s = f.slot.lock()) return s;
            break;
        }
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        auto& s = slots_[std::this_thread::get_id()];
        if (!s) s = std::make_shared<Slot>();
        slot = s;
    }
    std::erase_if(found, [this](const Found& f) { return f.db == this || f.slot.expired(); });
    found.push_back({this, slot});
    return slot;
}

void Database::open(Slot& s) {
    s.reset();
    s.generation = g_schema_generation.load();
    s.session = std::make_unique<soci::session>(config_.backend, config_.connection_string);
    attach_statement_logger(*s.session);
    for (auto& sql : dialect_->connection_setup()) *s.session << sql;
}

Database::Lease::Lease(Database& db)
    : db_(db), slot_(db.slot_for_this_thread()), uncaught_(std::uncaught_exceptions()) {
    slot_->m.lock();
    try {
        if (!slot_->session) db_.open(*slot_);
    } catch (...) {
        slot_->reset();
        slot_->m.unlock();
        throw;
    }
}

Database::Lease::~Lease() {
    slot_->last_used = std::chrono::steady_clock::now();
    // A failure outside a transaction may have been a lost connection: drop the session then,
    // so that the next use of this thread connects afresh.
    if (std::uncaught_exceptions() > uncaught_ && slot_->depth == 0 && slot_->session) {
        bool connected = false;
        try {
            connected = slot_->session->is_connected();
        } catch (...) {
        }
        if (!connected) slot_->reset();
    }
    slot_->m.unlock();
}

soci::session& Database::Lease::session() {
    // Whatever the caller sends directly goes after the pending read, which goes by itself.
    if (pending_on(db_)) {
        auto p = take_pending();
        auto rows = run_prepared(p->sql, p->params, true);
        p->check(rows);
    }
    return *slot_->session;
}
void Database::Lease::forget_prepared() {
    // Never equal to a generation in use: the kept statements go at their next use.
    slot_->generation = ~std::uint64_t{0};
}
int& Database::Lease::depth() {
    return slot_->depth;
}
std::vector<std::function<void()>>& Database::Lease::on_commit() {
    return slot_->on_commit;
}

std::vector<std::vector<Value>> Database::Lease::run_prepared(const std::string& sql,
                                                              const std::vector<Value>& params,
                                                              bool rows) {
    std::vector<std::vector<Value>> out;
    run_kept(sql, params, rows, [&](const std::vector<Value>& r) { out.push_back(r); });
    return out;
}

void Database::Lease::for_each_prepared(const std::string& sql, const std::vector<Value>& params,
                                        const std::function<void(const std::vector<Value>&)>& fn) {
    run_kept(sql, params, true, fn);
}

std::vector<std::vector<Value>> Database::Lease::query_prepared(const std::string& sql,
                                                                const std::vector<Value>& params) {
    return run_prepared(sql, params, true);
}

void Database::Lease::run_kept(const std::string& sql, const std::vector<Value>& params, bool rows,
                               const std::function<void(const std::vector<Value>&)>& fn) {
    if (pending_on(db_)) {
        // A query goes out with the pending read; anything else (a change that answers rows,
        // such as an INSERT ... RETURNING, included) after it and its check.
        if (rows && is_select(sql)) {
            for_each_prepared_batch({Batched{&sql, &params, fn}});
            return;
        }
        (void)session();
    }
    ReadRecorder* recorder = ReadRecorder::current();
    if (recorder && rows) recorder->note(db_, sql, params);
    // Bound variables keep their type for the life of a prepared statement: the kinds of the
    // values are part of the key.
    bool delivered = false;
    auto counting = [&](const std::vector<Value>& r) {
        delivered = true;
        if (recorder) recorder->note_row(r);
        fn(r);
    };
    try {
        run_kept_once(sql, params, rows, counting);
    } catch (const soci::soci_error& e) {
        // A table changed under a kept statement (a schema step of another connection):
        // outside a transaction, and before any row went out, it is prepared afresh once;
        // inside one the error stands.
        if (delivered || slot_->depth > 0 ||
            std::string(e.what()).find("cached plan must not change result type") ==
                std::string::npos)
            throw;
        run_kept_once(sql, params, rows, counting);
    }
}

namespace {
// A kept statement's key: bound variables keep their type for the life of a prepared
// statement, so the kinds of the values are part of it.
std::string kept_key(const std::string& sql, const std::vector<Value>& params, bool rows) {
    std::string key;
    key.reserve(params.size() + sql.size() + 2);
    key += rows ? 'r' : 'x';
    for (auto& v : params)
        key += std::holds_alternative<bool>(v) || std::holds_alternative<std::int64_t>(v) ? 'i'
               : std::holds_alternative<double>(v)                                        ? 'd'
                                                                                          : 's';
    key += ':';
    key += sql;
    return key;
}

// A column of an answer read straight from the client library, converted as the row of a kept
// statement converts it. False for a type that conversion treats in its own way (dates,
// truth values, unknown types): the query then runs the usual way.
enum class PipedKind { Integer, Real, Text, Other };
PipedKind piped_kind(Oid type) {
    switch (type) {
        case 20:  // int8
        case 21:  // int2
        case 23:  // int4
        case 26:  // oid
            return PipedKind::Integer;
        case 700:   // float4
        case 701:   // float8
        case 1700:  // numeric
            return PipedKind::Real;
        case 17:    // bytea
        case 18:    // char
        case 25:    // text
        case 114:   // json
        case 142:   // xml
        case 1042:  // bpchar
        case 1043:  // varchar
        case 2275:  // cstring
        case 2950:  // uuid
            return PipedKind::Text;
        default:
            return PipedKind::Other;
    }
}

// True when every column of an answer of this form can be read straight.
bool piped_columns(const PGresult* r) {
    for (int c = 0; c < PQnfields(r); ++c)
        if (piped_kind(PQftype(r, c)) == PipedKind::Other) return false;
    return true;
}

bool piped_value(const PGresult* r, int row, int col, Value& out) {
    if (PQgetisnull(r, row, col)) {
        out = std::monostate{};
        return true;
    }
    const char* text = PQgetvalue(r, row, col);
    const int length = PQgetlength(r, row, col);
    switch (piped_kind(PQftype(r, col))) {
        case PipedKind::Integer: {
            std::int64_t n = 0;
            auto [end, ec] = std::from_chars(text, text + length, n);
            if (ec != std::errc() || end != text + length) return false;
            out = n;
            return true;
        }
        case PipedKind::Real: {
            double d = 0;
            auto [end, ec] = std::from_chars(text, text + length, d);
            if (ec != std::errc() || end != text + length) return false;
            out = d;
            return true;
        }
        case PipedKind::Text:
            out = std::string(text, static_cast<std::size_t>(length));
            return true;
        case PipedKind::Other:
            break;
    }
    return false;
}

// The value of a bound variable as text, as a kept statement sends it; nullopt for a kind it
// writes in its own way (floating point) and for NULL (`null` set).
std::optional<std::string> piped_parameter(const Value& v, bool& null) {
    null = is_null(v);
    if (null) return std::string();
    if (auto b = std::get_if<bool>(&v)) return std::string(*b ? "1" : "0");
    if (auto n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
    if (auto t = std::get_if<std::string>(&v)) return *t;
    if (auto dt = std::get_if<DateTime>(&v)) return format_datetime(*dt, true);
    if (auto bl = std::get_if<Blob>(&v)) return std::string(bl->begin(), bl->end());
    return std::nullopt;
}

// The client library's connection under a PostgreSQL session with no transaction open, or null.
PGconn* idle_connection(soci::session& session) {
    // The library's own classes carry no type information of their own: the backend's name
    // tells them apart.
    if (session.get_backend_name() != "postgresql") return nullptr;
    auto* backend = static_cast<soci::postgresql_session_backend*>(session.get_backend());
    PGconn* conn = backend ? backend->conn_ : nullptr;
    if (!conn || PQstatus(conn) != CONNECTION_OK || PQtransactionStatus(conn) != PQTRANS_IDLE ||
        PQpipelineStatus(conn) != PQ_PIPELINE_OFF)
        return nullptr;
    return conn;
}

// The name a kept statement has on the server, when its last answer was one of a form read
// straight; null otherwise.
const std::string* straight_name(PreparedStatement& p) {
    auto* st = static_cast<soci::postgresql_statement_backend*>(p.st->get_backend());
    const PGresult* last = st ? st->result_.get_result() : nullptr;
    if (!st || st->statementName_.empty() || !last || !piped_columns(last)) return nullptr;
    return &st->statementName_;
}

// The values of a statement as the client library takes them; false when one is of a kind
// written another way.
bool piped_parameters(const std::vector<Value>& params, std::vector<std::string>& text,
                      std::vector<const char*>& values) {
    // Reserved, so that the texts stay where `values` points.
    text.reserve(params.size());
    for (const auto& v : params) {
        bool null = false;
        auto t = piped_parameter(v, null);
        if (!t) return false;
        text.push_back(std::move(*t));
        values.push_back(null ? nullptr : text.back().c_str());
    }
    return true;
}

bool is_select(const std::string& sql) {
    std::size_t i = sql.find_first_not_of(" \t\r\n(");
    if (i == std::string::npos || sql.size() - i < 7) return false;
    for (std::size_t k = 0; k < 6; ++k)
        if (std::toupper(static_cast<unsigned char>(sql[i + k])) != "SELECT"[k]) return false;
    return std::isspace(static_cast<unsigned char>(sql[i + 6])) != 0;
}

struct ResultGuard {
    PGresult* r;
    ~ResultGuard() { PQclear(r); }
};

// Runs a kept query on PostgreSQL outside a transaction and reads its rows from the client
// library's answer, without the session's own row conversion. False when it took another way
// (a failure included): the caller then runs it the usual way, which reports a failure as it
// always does. Only queries: running one again has no effect.
bool run_straight(soci::session& session, PreparedStatement& p, const std::string& sql,
                  const std::vector<Value>& params,
                  const std::function<void(const std::vector<Value>&)>& fn) {
    if (!is_select(sql)) return false;
    PGconn* conn = idle_connection(session);
    const std::string* name = conn ? straight_name(p) : nullptr;
    std::vector<std::string> text;
    std::vector<const char*> values;
    if (!name || !piped_parameters(params, text, values)) return false;
    note_statement();
    StatementTimer timer(sql);
    ResultGuard answer{PQexecPrepared(conn, name->c_str(), static_cast<int>(values.size()),
                                      values.data(), nullptr, nullptr, 0)};
    if (PQresultStatus(answer.r) != PGRES_TUPLES_OK || !piped_columns(answer.r)) return false;
    const int n = PQntuples(answer.r), cols = PQnfields(answer.r);
    std::vector<Value> row(static_cast<std::size_t>(cols));
    for (int i = 0; i < n; ++i) {
        for (int c = 0; c < cols; ++c)
            if (!piped_value(answer.r, i, c, row[static_cast<std::size_t>(c)]))
                throw DatabaseError("unreadable value in column " +
                                    std::string(PQfname(answer.r, c)) + " of a query's answer");
        fn(row);
    }
    return true;
}
}  // namespace

void Database::Lease::for_each_prepared_batch(const std::vector<Batched>& batch) {
    // Hands each query's rows on in order (a query not sent together runs by itself here), and
    // calls `after` with its position once its rows are handed on.
    auto hand_on = [this](const std::vector<Batched>& queries,
                          const std::function<void(std::size_t)>& after) {
        auto piped = send_together(queries);
        for (std::size_t i = 0; i < queries.size(); ++i) {
            if (piped[i]) {
                for (const auto& r : *piped[i]) queries[i].fn(r);
            } else {
                run_kept(*queries[i].sql, *queries[i].params, true, queries[i].fn);
            }
            if (after) after(i);
        }
    };
    if (!pending_on(db_)) {
        hand_on(batch, {});
        return;
    }
    // The pending read goes first in the batch; its answer is checked before any other answer
    // is handed on.
    auto p = take_pending();
    std::vector<std::vector<Value>> answer;
    std::vector<Batched> all;
    all.reserve(batch.size() + 1);
    all.push_back(
        {&p->sql, &p->params, [&answer](const std::vector<Value>& row) { answer.push_back(row); }});
    all.insert(all.end(), batch.begin(), batch.end());
    hand_on(all, [&](std::size_t i) {
        if (i == 0) p->check(answer);
    });
}

std::vector<std::optional<std::vector<std::vector<Value>>>> Database::Lease::send_together(
    const std::vector<Batched>& batch) {
    std::vector<std::optional<std::vector<std::vector<Value>>>> out(batch.size());
    Slot& slot = *slot_;
    // Inside a transaction a failure would end it, and a statement running now may still be
    // reading its answer: both go the usual way. So do statements prepared before a schema
    // change.
    if (batch.size() < 2 || db_.engine() != Engine::PostgreSQL || slot.depth > 0 ||
        slot.running > 0 || slot.generation != g_schema_generation.load())
        return out;
    PGconn* conn = idle_connection(session());
    if (!conn) return out;

    struct Sent {
        std::size_t index;
        const std::string* name;
        std::vector<std::string> text;
        std::vector<const char*> values;
    };
    std::vector<Sent> sent;
    // What goes out before the first answer is read stays small, so that it fits the socket's
    // buffers while the server may be blocked writing that answer.
    constexpr std::size_t kMaxBytes = 16 * 1024;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        auto found = slot.prepared.find(kept_key(*batch[i].sql, *batch[i].params, true));
        if (found == slot.prepared.end() || found->second->second->busy) continue;
        // Its last answer tells the form of the next: one with a column read another way
        // goes by itself.
        const std::string* name = straight_name(*found->second->second);
        if (!name || !is_select(*batch[i].sql)) continue;
        Sent s{i, name, {}, {}};
        if (!piped_parameters(*batch[i].params, s.text, s.values)) continue;
        std::size_t size = name->size();
        for (const auto& t : s.text) size += t.size() + 8;
        if (bytes + size > kMaxBytes) continue;
        bytes += size;
        sent.push_back(std::move(s));
    }
    if (sent.size() < 2 || PQenterPipelineMode(conn) != 1) return out;

    std::vector<std::vector<std::vector<Value>>> rows(sent.size());
    // Answers with a column read another way are run again by themselves.
    std::vector<bool> readable(sent.size(), true);
    bool whole = true;
    std::size_t queued = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto& s : sent) {
        if (PQsendQueryPrepared(conn, s.name->c_str(), static_cast<int>(s.values.size()),
                                s.values.data(), nullptr, nullptr, 0) != 1) {
            whole = false;
            break;
        }
        ++queued;
    }
    const bool synced = PQpipelineSync(conn) == 1;
    // Every answer is read up to the end of the batch, even after a failure, so that the
    // session leaves this mode with nothing pending.
    std::size_t answered = 0;
    int empty = 0;
    while (synced) {
        PGresult* r = PQgetResult(conn);
        if (!r) {
            if (++empty > 1) break;
            continue;
        }
        empty = 0;
        const ExecStatusType status = PQresultStatus(r);
        if (status == PGRES_PIPELINE_SYNC) {
            PQclear(r);
            break;
        }
        if (answered < queued && status == PGRES_TUPLES_OK && whole) {
            auto& into = rows[answered];
            const int n = PQntuples(r), cols = PQnfields(r);
            into.reserve(static_cast<std::size_t>(n));
            bool ok = true;
            for (int row = 0; row < n && ok; ++row) {
                auto& values = into.emplace_back(static_cast<std::size_t>(cols));
                for (int c = 0; c < cols && ok; ++c)
                    ok = piped_value(r, row, c, values[static_cast<std::size_t>(c)]);
            }
            readable[answered] = ok;
        } else {
            whole = false;
        }
        ++answered;
        PQclear(r);
    }
    PQexitPipelineMode(conn);
    // A failure: every query of the batch runs the usual way, which reports what went wrong
    // as it always does.
    if (!whole || !synced || answered != sent.size()) {
        for (std::size_t k = 0; k < std::min(answered, sent.size()); ++k) note_statement();
        return out;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_sent_along.fetch_add(sent.size() - 1, std::memory_order_relaxed);
    for (std::size_t k = 0; k < sent.size(); ++k) {
        note_statement();
        if (!readable[k]) continue;
        ProcessStatementLog::note(*batch[sent[k].index].sql);
        if (StatementLog::open_on_this_thread())
            StatementLog::note(*batch[sent[k].index].sql,
                               seconds / static_cast<double>(sent.size()));
        out[sent[k].index] = std::move(rows[k]);
    }
    return out;
}

void Database::Lease::run_kept_once(const std::string& sql, const std::vector<Value>& params,
                                    bool rows,
                                    const std::function<void(const std::vector<Value>&)>& fn) {
    Slot& slot = *slot_;
    const bool defer = slot.depth > 0 && db_.engine() == Engine::PostgreSQL;
    if (!defer && slot.running == 0 && !slot.retired.empty()) slot.retired.clear();
    // A schema change since these statements were prepared: prepare them afresh.
    const std::uint64_t generation = g_schema_generation.load();
    if (slot.generation != generation) {
        slot.drop_kept(defer);
        slot.generation = generation;
    }
    const std::string key = kept_key(sql, params, rows);
    auto found = slot.prepared.find(key);
    if (found != slot.prepared.end() && found->second->second->busy) {
        // The same statement from inside one of its own row callbacks: run this one once.
        BoundStatement once(session(), sql, params);
        if (rows)
            once.for_each(fn);
        else
            once.execute();
        return;
    }
    struct Running {
        Slot& slot;
        PreparedStatement& p;
        Running(Slot& s, PreparedStatement& st) : slot(s), p(st) {
            p.busy = true;
            ++slot.running;
        }
        ~Running() {
            p.busy = false;
            --slot.running;
        }
    };
    const bool fresh = found == slot.prepared.end();
    if (fresh) {
        if (slot.kept.size() >= Slot::kKept) {
            auto& last = slot.kept.back();
            slot.prepared.erase(last.first);
            slot.let_go(std::move(last.second), defer);
            slot.kept.pop_back();
        }
        auto p = std::make_unique<PreparedStatement>();
        p->st = std::make_unique<soci::statement>(session());
        for (auto& v : params) {
            auto& h = p->store.emplace_back();
            if (std::holds_alternative<bool>(v) || std::holds_alternative<std::int64_t>(v))
                p->st->exchange(soci::use(h.i, h.ind));
            else if (std::holds_alternative<double>(v))
                p->st->exchange(soci::use(h.d, h.ind));
            else
                p->st->exchange(soci::use(h.s, h.ind));
        }
        if (rows) p->st->exchange(soci::into(p->row));
        p->st->alloc();
        p->st->prepare(sql, soci::details::st_repeatable_query);
        p->st->define_and_bind();
        slot.kept.emplace_front(key, std::move(p));
        found = slot.prepared.emplace(key, slot.kept.begin()).first;
    } else if (found->second != slot.kept.begin()) {
        slot.kept.splice(slot.kept.begin(), slot.kept, found->second);
    }
    PreparedStatement& p = *found->second->second;
    if (!fresh && rows && slot.depth == 0 && slot.running == 0 &&
        db_.engine() == Engine::PostgreSQL) {
        Running running(slot, p);
        if (run_straight(session(), p, sql, params, fn)) return;
    }
    std::size_t k = 0;
    for (auto& v : params) {
        Holder& h = p.store[k++];
        h.ind = is_null(v) ? soci::i_null : soci::i_ok;
        if (auto b = std::get_if<bool>(&v))
            h.i = *b ? 1 : 0;
        else if (auto n = std::get_if<std::int64_t>(&v))
            h.i = *n;
        else if (auto dd = std::get_if<double>(&v))
            h.d = *dd;
        else if (auto t = std::get_if<std::string>(&v))
            h.s = *t;
        else if (auto dt = std::get_if<DateTime>(&v))
            h.s = format_datetime(*dt, true);
        else if (auto bl = std::get_if<Blob>(&v))
            h.s.assign(bl->begin(), bl->end());
        else
            h.s.clear();
    }
    try {
        note_statement();
        StatementTimer timer(sql);
        Running running(slot, p);
        bool got = p.st->execute(true);
        if (rows && got) {
            std::vector<Value> r;
            do {
                r.clear();
                for (std::size_t i = 0; i < p.row.size(); ++i) r.push_back(row_value(p.row, i));
                fn(r);
            } while (p.st->fetch());
        }
    } catch (...) {
        // A failed statement (or one left half-read) may be unusable: prepare it afresh
        // next time.
        auto at = slot.prepared.find(key);
        if (at != slot.prepared.end() && at->second->second.get() == &p) {
            auto it = at->second;
            slot.prepared.erase(at);
            slot.let_go(std::move(it->second), defer);
            slot.kept.erase(it);
        }
        throw;
    }
}

void Database::discard_session() {
    auto slot = slot_for_this_thread();
    std::lock_guard<std::recursive_mutex> lk(slot->m);
    if (slot->depth == 0) slot->reset();
}

bool Database::in_transaction() {
    auto slot = slot_for_this_thread();
    std::lock_guard<std::recursive_mutex> lk(slot->m);
    return slot->depth > 0;
}

int Database::close_idle() {
    std::vector<std::shared_ptr<Slot>> slots;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        for (auto& [id, s] : slots_) slots.push_back(s);
    }
    int closed = 0;
    auto now = std::chrono::steady_clock::now();
    for (auto& s : slots) {
        std::unique_lock<std::recursive_mutex> lk(s->m, std::try_to_lock);
        if (!lk.owns_lock() || !s->session || s->depth > 0) continue;
        if (now - s->last_used >= config_.idle_timeout) {
            s->reset();
            ++closed;
        }
    }
    return closed;
}

int Database::reset_sessions() {
    std::vector<std::shared_ptr<Slot>> slots;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        for (auto& [id, s] : slots_) slots.push_back(s);
    }
    int closed = 0;
    for (auto& s : slots) {
        std::unique_lock<std::recursive_mutex> lk(s->m, std::try_to_lock);
        if (!lk.owns_lock() || !s->session) continue;
        try {
            s->session->rollback();
        } catch (...) {
            // Nothing was open, or the server is gone: either way the session is closed next.
        }
        // Its statements go before it.
        s->reset();
        s->depth = 0;
        s->on_commit.clear();
        ++closed;
    }
    return closed;
}

int Database::open_sessions() const {
    std::lock_guard<std::mutex> lk(mutex_);
    int n = 0;
    for (auto& [id, s] : slots_) {
        std::unique_lock<std::recursive_mutex> slk(s->m, std::try_to_lock);
        if (!slk.owns_lock() || s->session) ++n;
    }
    return n;
}

void Database::reaper() {
    auto step = std::min<std::chrono::milliseconds>(config_.idle_timeout / 4,
                                                    std::chrono::milliseconds(1000));
    if (step.count() <= 0) step = std::chrono::milliseconds(10);
    std::unique_lock<std::mutex> lk(mutex_);
    while (!stopping_) {
        stop_cv_.wait_for(lk, step);
        if (stopping_) break;
        lk.unlock();
        try {
            close_idle();
        } catch (const std::exception& e) {
            logger_->warn("closing idle database sessions failed: {}", e.what());
        }
        lk.lock();
    }
}

long long Database::execute(const std::string& sql, const std::vector<Value>& params) {
    Lease l(*this);
    return BoundStatement(l.session(), sql, params).execute();
}

std::vector<std::vector<Value>> Database::query(const std::string& sql,
                                                const std::vector<Value>& params) {
    Lease l(*this);
    return BoundStatement(l.session(), sql, params).fetch_all();
}

bool Database::table_exists(const std::string& table) {
    // Read before asking: a change while the question is under way leaves the answer stale.
    const std::uint64_t generation = g_schema_generation.load();
    {
        std::lock_guard lk(mutex_);
        auto it = tables_.find(table);
        if (it != tables_.end() && it->second == generation) return true;
    }
    auto rows = query(dialect_->table_exists_sql(), {table});
    const bool exists = !rows.empty() && value_to_int(rows[0][0]) > 0;
    // Only a table that is there is kept: another process (the installer) may create one at
    // any time, and a dropped table is a schema change of this process or a rare upgrade.
    if (exists) {
        std::lock_guard lk(mutex_);
        tables_[table] = generation;
    }
    return exists;
}

// ---- BoundStatement ----

namespace {
thread_local std::uint64_t t_statements = 0;
std::atomic<std::uint64_t> g_statements{0};
void count_statement() {
    ++t_statements;
    g_statements.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

void note_statement() {
    count_statement();
}

StatementLog::StatementLog() : outer_(t_statement_log) {
    t_statement_log = this;
}
StatementLog::~StatementLog() {
    t_statement_log = outer_;
}
void StatementLog::note(const std::string& sql, double seconds) {
    if (t_statement_log) t_statement_log->statements_.push_back({sql, seconds});
}
bool StatementLog::open_on_this_thread() {
    return t_statement_log != nullptr;
}
namespace {
std::mutex g_process_log_mutex;
std::atomic<ProcessStatementLog*> g_process_log{nullptr};
}  // namespace

ProcessStatementLog::ProcessStatementLog() {
    std::lock_guard lk(g_process_log_mutex);
    if (g_process_log.load()) throw std::logic_error("a process statement log is open already");
    g_process_log.store(this);
}
ProcessStatementLog::~ProcessStatementLog() {
    std::lock_guard lk(g_process_log_mutex);
    g_process_log.store(nullptr);
}
std::vector<std::string> ProcessStatementLog::statements() const {
    std::lock_guard lk(m_);
    return statements_;
}
void ProcessStatementLog::clear() {
    std::lock_guard lk(m_);
    statements_.clear();
}
void ProcessStatementLog::note(const std::string& sql) {
    if (!g_process_log.load(std::memory_order_relaxed)) return;
    std::lock_guard lk(g_process_log_mutex);
    if (auto* log = g_process_log.load()) {
        std::lock_guard inner(log->m_);
        log->statements_.push_back(sql);
    }
}

std::uint64_t statements_sent() {
    return t_statements;
}
std::uint64_t statements_sent_total() {
    return g_statements.load(std::memory_order_relaxed);
}

namespace {

void bind_values(soci::statement& st, std::deque<Holder>& store, const std::vector<Value>& params) {
    for (auto& v : params) {
        auto& h = store.emplace_back();
        if (is_null(v)) {
            h.ind = soci::i_null;
            st.exchange(soci::use(h.s, h.ind));
        } else if (auto p = std::get_if<bool>(&v)) {
            h.i = *p ? 1 : 0;
            st.exchange(soci::use(h.i, h.ind));
        } else if (auto p = std::get_if<std::int64_t>(&v)) {
            h.i = *p;
            st.exchange(soci::use(h.i, h.ind));
        } else if (auto p = std::get_if<double>(&v)) {
            h.d = *p;
            st.exchange(soci::use(h.d, h.ind));
        } else if (auto p = std::get_if<std::string>(&v)) {
            // The statement owns its values until it has run: bind the text in place.
            st.exchange(soci::use(*p, h.ind));
        } else if (auto p = std::get_if<DateTime>(&v)) {
            h.s = format_datetime(*p, true);
            st.exchange(soci::use(h.s, h.ind));
        } else if (auto p = std::get_if<Blob>(&v)) {
            h.s = std::string(p->begin(), p->end());
            st.exchange(soci::use(h.s, h.ind));
        }
    }
}
}  // namespace

Value row_value(const soci::row& r, std::size_t i) {
    if (r.get_indicator(i) == soci::i_null) return std::monostate{};
    switch (r.get_properties(i).get_data_type()) {
        case soci::dt_string:
        case soci::dt_xml:
        case soci::dt_blob:
            return r.get<std::string>(i);
        case soci::dt_double:
            return r.get<double>(i);
        case soci::dt_integer:
            return static_cast<std::int64_t>(r.get<int>(i));
        case soci::dt_long_long:
            return static_cast<std::int64_t>(r.get<long long>(i));
        case soci::dt_unsigned_long_long:
            return static_cast<std::int64_t>(r.get<unsigned long long>(i));
        case soci::dt_date: {
            std::tm tm = r.get<std::tm>(i);
            using namespace std::chrono;
            auto d = sys_days{year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday};
            return DateTime(d + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec});
        }
    }
    return std::monostate{};
}

BoundStatement::BoundStatement(soci::session& s, std::string sql, std::vector<Value> params)
    : session_(s), sql_(std::move(sql)), params_(std::move(params)) {
    if (changes_schema(sql_)) {
        g_schema_generation.fetch_add(1);
        t_schema_changed_in_transaction = true;
    }
}

long long BoundStatement::execute() {
    std::deque<Holder> store;
    soci::statement st(session_);
    bind_values(st, store, params_);
    st.alloc();
    st.prepare(sql_, soci::details::st_one_time_query);
    st.define_and_bind();
    count_statement();
    StatementTimer timer(sql_);
    st.execute(true);
    return st.get_affected_rows();
}

void BoundStatement::for_each(const std::function<void(const std::vector<Value>&)>& fn) {
    std::deque<Holder> store;
    soci::row r;
    soci::statement st(session_);
    bind_values(st, store, params_);
    st.exchange(soci::into(r));
    st.alloc();
    st.prepare(sql_, soci::details::st_one_time_query);
    st.define_and_bind();
    std::vector<Value> out;
    count_statement();
    StatementTimer timer(sql_);
    if (!st.execute(true)) return;
    do {
        out.clear();
        for (std::size_t i = 0; i < r.size(); ++i) out.push_back(row_value(r, i));
        fn(out);
    } while (st.fetch());
}

std::vector<std::vector<Value>> BoundStatement::fetch_all() {
    std::vector<std::vector<Value>> rows;
    for_each([&](const std::vector<Value>& r) { rows.push_back(r); });
    return rows;
}

// ---- Atomic ----

Atomic::Atomic(Database& db)
    : lease_(db), level_(lease_.depth()), uncaught_(std::uncaught_exceptions()) {
    if (level_ == 0) {
        // On SQLite a deferred transaction that reads and then writes cannot wait for the write
        // lock (it is answered "database is locked" at once, to avoid a deadlock, and under
        // write-ahead logging whenever another writer committed since its read); taking the
        // write lock at the start makes it wait its turn within the busy time-out.
        if (lease_.database().engine() == Engine::SQLite)
            lease_.session() << "BEGIN IMMEDIATE";
        else
            lease_.session().begin();
    } else
        lease_.session() << ("SAVEPOINT kn_sp" + std::to_string(level_));
    if (level_ == 0) t_schema_changed_in_transaction = false;
    ++lease_.depth();
}

namespace {
// What the ending transaction changed in the schema is what every other session sees now.
void schema_settled(int level) {
    if (!t_schema_changed_in_transaction) return;
    g_schema_generation.fetch_add(1);
    if (level == 0) t_schema_changed_in_transaction = false;
}
}  // namespace

void Atomic::commit() {
    if (done_) return;
    done_ = true;
    --lease_.depth();
    if (level_ == 0) {
        try {
            lease_.session().commit();
        } catch (...) {
            // A refused commit (a deferred constraint) leaves SQLite's transaction open: end it,
            // so that the session does not carry the refused changes into its next statements,
            // and drop what was to run after this transaction, which never committed.
            lease_.on_commit().clear();
            lease_.forget_prepared();
            // PostgreSQL ends the transaction with the failed commit itself.
            if (lease_.database().engine() != Engine::PostgreSQL) {
                try {
                    lease_.session().rollback();
                } catch (const std::exception&) {
                    // Nothing was left open to end.
                }
            }
            schema_settled(level_);
            throw;
        }
        schema_settled(level_);
        auto callbacks = std::move(lease_.on_commit());
        lease_.on_commit().clear();
        for (auto& fn : callbacks) fn();
    } else if (lease_.database().engine() != Engine::SQLServer) {
        lease_.session() << ("RELEASE SAVEPOINT kn_sp" + std::to_string(level_));
    }
}

void Atomic::rollback() {
    if (done_) return;
    done_ = true;
    --lease_.depth();
    // Statements prepared inside may refer to tables the rollback took back.
    lease_.forget_prepared();
    if (level_ == 0) {
        lease_.on_commit().clear();
        lease_.session().rollback();
    } else {
        lease_.session() << ("ROLLBACK TO SAVEPOINT kn_sp" + std::to_string(level_));
    }
    schema_settled(level_);
}

Atomic::~Atomic() noexcept(false) {
    if (done_) return;
    if (std::uncaught_exceptions() > uncaught_) {
        try {
            rollback();
        } catch (const std::exception& e) {
            lease_.database().logger()->error("rollback failed: {}", e.what());
        }
    } else {
        commit();
    }
}

void on_commit(std::function<void()> fn, Database& db) {
    Database::Lease l(db);
    if (l.depth() == 0)
        fn();
    else
        l.on_commit().push_back(std::move(fn));
}

}  // namespace kestrane::framework::db

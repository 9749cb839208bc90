// rest_bench [seconds] [connections]: serves one 100 000-row table (2 000 in a smoke run) two ways
// in one process, a REST viewset ("/api/rows/") and a hand-written handler that runs the same count
// and page queries with raw SOCI and writes the same JSON ("/raw/rows/"), checks that both answer
// the same bytes, then measures each with wrk on loopback and prints both rates.
//
// SQLite in a temporary file by default; with KN_BENCH_PG (a SOCI PostgreSQL connection string)
// the table lives there instead.
#include <soci/soci.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>

#include "framework/http/application.hpp"
#include "framework/http/server.hpp"
#include "framework/rest/router.hpp"
#include "framework/scope/scope.hpp"
#include "support/smoke.hpp"

namespace db = kestrane::framework::db;
namespace http = kestrane::framework::http;
namespace rest = kestrane::framework::rest;
// Members in the order the viewset writes them: the serializer's declared order.
using json = nlohmann::ordered_json;

// The table both handlers read. The raw handler spells out the table and column names in its own
// SQL, so a change here has to be repeated there, or the byte comparison in main fails.
struct BenchRow {
    std::int32_t id = 0;
    std::string title;
    std::int32_t pages = 0;
    double rating = 0;
    bool in_print = true;
    db::DateTime created{};
    static const db::ModelMeta& meta() {
        // A function-local static is built once, on the first call, even when several threads
        // arrive together; later calls return the same object.
        static auto m = db::ModelBuilder<BenchRow>("bench", "Row")
                            .table("bench_rest_row")
                            .auto_id(&BenchRow::id)
                            .char_field(&BenchRow::title, "title", 100)
                            .field(&BenchRow::pages, "pages", db::FieldKind::Int32)
                            .field(&BenchRow::rating, "rating", db::FieldKind::Double)
                            .field(&BenchRow::in_print, "in_print", db::FieldKind::Bool)
                            .field(&BenchRow::created, "created", db::FieldKind::DateTime)
                            .build();
        return *m;
    }
};

namespace {

// main fills these two before the server starts, and the request threads only read them, so they
// need no lock.
std::string g_connect;  // SOCI connection string of the raw handler
std::string g_backend;

soci::session& raw_session() {
    // One session per thread, because a SOCI session must not be used by two threads at once. It
    // is opened on the thread's first request and kept, so the cost of connecting is not paid on
    // each request.
    thread_local std::unique_ptr<soci::session> s;
    if (!s) s = std::make_unique<soci::session>(g_backend, g_connect);
    return *s;
}

std::string iso(const std::tm& t, const std::string& text_fallback) {
    char buf[32];
    // strftime returns 0 when the result does not fit; this format needs 20 characters and the
    // terminator.
    if (std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &t)) return buf;
    return text_fallback;
}

// The offset from which the viewset reads a page's keys first and then just those rows (the
// engine would otherwise convert every skipped row); the hand-written handler does the same.
constexpr long long kKeysFirstOffset = 1000;

// The hand-written handler: the same queries (the count, then the page, or from
// kKeysFirstOffset on the page's keys and their rows) and the same JSON as the viewset.
http::Response raw_handler(http::Request& req) {
    long long limit = 100, offset = 0;
    // A missing limit stays 100, "0" or plain text becomes 1, and 5000 becomes 1000. The SQL below
    // receives the parsed integer, never the query string's text.
    if (auto l = req.GET.get("limit")) limit = std::clamp(std::atoll(l->c_str()), 1LL, 1000LL);
    if (auto o = req.GET.get("offset")) offset = std::max(0LL, std::atoll(o->c_str()));
    soci::session& s = raw_session();
    long long count = 0;
    s << "SELECT COUNT(*) FROM bench_rest_row", soci::into(count);
    json results = json::array();
    const std::string columns =
        "SELECT id, title, pages, rating, in_print, created FROM bench_rest_row ";
    std::string page_sql = columns + "ORDER BY id LIMIT " + std::to_string(limit) + " OFFSET " +
                           std::to_string(offset);
    // Maps a row's id to its place on the page. It stays empty below kKeysFirstOffset, which later
    // tells that the rows are already in order.
    std::map<long long, std::size_t> position;
    if (offset >= kKeysFirstOffset) {
        std::vector<long long> keys;
        soci::rowset<soci::row> ids =
            s.prepare << "SELECT id FROM bench_rest_row ORDER BY id LIMIT " +
                             std::to_string(limit) + " OFFSET " + std::to_string(offset);
        std::string in;
        for (const auto& r : ids) {
            // SOCI's get throws when the requested type is not the one the backend reported, so
            // the column's type is asked for first.
            const long long id = r.get_properties(0).get_data_type() == soci::dt_integer
                                     ? r.get<int>(0)
                                     : r.get<long long>(0);
            // The size before the push is the key's zero-based place: ids 50001 and 50002 as the
            // first two keys get 0 and 1.
            position[id] = keys.size();
            keys.push_back(id);
            in += (in.empty() ? "" : ", ") + std::to_string(id);
        }
        // An offset past the end yields no keys. An empty IN list is an error in PostgreSQL, while
        // IN (NULL) matches no row. This query has no ORDER BY, so its rows may come in any order.
        page_sql = columns + "WHERE id IN (" + (in.empty() ? "NULL" : in) + ")";
    }
    soci::rowset<soci::row> rows = s.prepare << page_sql;
    for (const auto& r : rows) {
        json o = json::object();
        // Reads a numeric column whichever type the backend reports for it, falling back to
        // parsing text.
        auto num = [&](std::size_t i) -> long long {
            switch (r.get_properties(i).get_data_type()) {
                case soci::dt_integer:
                    return r.get<int>(i);
                case soci::dt_long_long:
                    return r.get<long long>(i);
                case soci::dt_unsigned_long_long:
                    return static_cast<long long>(r.get<unsigned long long>(i));
                case soci::dt_double:
                    return static_cast<long long>(r.get<double>(i));
                default:
                    return std::atoll(r.get<std::string>(i).c_str());
            }
        };
        o["id"] = num(0);
        o["title"] = r.get<std::string>(1);
        o["pages"] = num(2);
        o["rating"] = r.get_properties(3).get_data_type() == soci::dt_double
                          ? r.get<double>(3)
                          : static_cast<double>(num(3));
        o["in_print"] = num(4) != 0;
        if (r.get_properties(5).get_data_type() == soci::dt_date) {
            o["created"] = iso(r.get<std::tm>(5), "");
        } else {
            // For a date delivered as text, position 10 is the gap between date and time, and the
            // cut at 19 characters drops whatever follows the seconds: "2024-01-02
            // 03:04:05.000000" becomes "2024-01-02T03:04:05Z".
            std::string t = r.get<std::string>(5);
            t[10] = 'T';
            o["created"] = t.substr(0, 19) + "Z";
        }
        results.push_back(std::move(o));
    }
    if (!position.empty()) {  // the rows of the keys, in the keys' order
        json ordered = json::array();
        std::vector<json> slots(position.size());
        for (auto& o : results) {
            // The place is read before the move, which leaves the object without its id. A row
            // whose id was not among the keys would make at() throw.
            const std::size_t at = position.at(o["id"].get<long long>());
            slots[at] = std::move(o);
        }
        for (auto& o : slots) ordered.push_back(std::move(o));
        results = std::move(ordered);
    }
    auto link = [&](long long off, bool with_offset) {
        // The link carries the clamped limit, so a request with limit=5000 gets links with
        // limit=1000.
        std::string u = req.absolute_uri(req.path) + "?limit=" + std::to_string(limit);
        if (with_offset) u += "&offset=" + std::to_string(off);
        return json(u);
    };
    // With 100000 rows and a limit of 100, offset 50000 links to 50100, while offset 99900 gives
    // null because 100000 is not below the count.
    json next = offset + limit < count ? link(offset + limit, true) : json(nullptr);
    // The offset is left out when the previous page starts at or before 0. With a limit of 100,
    // offset 50000 links to 49900, but offsets 100 and 50 both link to the plain first page.
    json previous = offset > 0 ? link(offset - limit, offset - limit > 0) : json(nullptr);
    return http::Response::json({{"count", count},
                                 {"next", next},
                                 {"previous", previous},
                                 {"results", std::move(results)}});
}

double wrk_rate(std::uint16_t port, const std::string& path, int seconds, int connections) {
    // The quotes keep the shell from reading the & in the query as a command separator. Joining
    // stderr to stdout puts wrk's own error text into the exceptions below.
    std::string cmd = "wrk -t2 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
                      "s 'http://127.0.0.1:" + std::to_string(port) + path + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run wrk");
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    std::smatch m;
    // popen succeeds even when wrk is not installed, since the shell still starts; the missing
    // rate line is what reveals the failure.
    if (!std::regex_search(out, m, std::regex("Requests/sec:\\s+([0-9.]+)")))
        throw std::runtime_error("wrk said: " + out);
    // wrk prints this line only when some replies were errors, and a rate that counts error
    // replies would say nothing about the handlers.
    if (out.find("Non-2xx") != std::string::npos)
        throw std::runtime_error("errors during the run: " + out);
    return std::stod(m[1]);
}

// Returns an empty string when curl cannot run or connect; the size check in main turns that into
// a failure.
std::string fetch(std::uint16_t port, const std::string& path) {
    std::string cmd = "curl -s 'http://127.0.0.1:" + std::to_string(port) + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    std::size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) pclose(p);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int connections = argc > 2 ? std::atoi(argv[2]) : 8;
    // Half of the smoke table is 1000, exactly kKeysFirstOffset, so even a smoke run takes the
    // keys-first path.
    const int table_rows = kestrane::bench::sized(100000, 2000);
    auto logger =
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());

    // The process id keeps runs going on at the same time in separate folders.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kn_rest_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    db::DatabaseConfig cfg;
    if (const char* pg = std::getenv("KN_BENCH_PG")) {
        cfg = {"postgresql", pg, db::Engine::PostgreSQL};
    } else {
        cfg = {"sqlite3", "db=" + (dir / "bench.db").string(), db::Engine::SQLite};
    }
    g_backend = cfg.backend;
    g_connect = cfg.connection_string;
    auto database = std::make_shared<db::Database>(cfg, logger);
    db::Database::set_default(database);
    // A PostgreSQL table outlives the run, so one left by an earlier run is dropped before the
    // table is created.
    if (database->table_exists("bench_rest_row")) database->execute("DROP TABLE bench_rest_row");
    for (const auto& sql : database->dialect().create_table(BenchRow::meta().table_def()))
        database->execute(sql);
    {
        std::vector<BenchRow> rows(table_rows);
        // Whole seconds, because the raw handler writes no fraction and the two answers must match
        // byte for byte.
        const db::DateTime base = std::chrono::floor<std::chrono::seconds>(db::now());
        // The values follow from the index alone: row 1234 gets 237 pages, a rating of 3.65 and
        // in_print true.
        for (std::size_t i = 0; i < rows.size(); ++i) {
            rows[i].title = "row number " + std::to_string(i);
            rows[i].pages = static_cast<int>(i % 997);
            rows[i].rating = static_cast<double>(i % 50) / 10.0 + 0.25;
            rows[i].in_print = i % 3 != 0;
            rows[i].created = base - std::chrono::seconds(i);
        }
        db::atomic([&] { db::bulk_create(rows, 1000); });
    }

    auto engine = std::make_shared<kestrane::framework::templates::Engine>(
        kestrane::framework::templates::EngineOptions{});
    http::Application app(http::AppOptions{}, logger, engine);
    rest::ApiRouter api("api/");
    api.settings().logger = logger;
    // One table that every request may read whole: the raw handler narrows nothing either.
    kestrane::framework::scope::declare_unscoped(BenchRow::meta(), "benchmark table");
    auto vs = std::make_shared<rest::DynamicFieldsReadOnlyModelViewSet<BenchRow>>("RowViewSet");
    // curl and wrk send no credentials, so the viewset has to answer anonymous requests.
    vs->permissions = {rest::AllowAny()};
    api.register_viewset("rows", vs);
    api.install(app.router());
    app.router().add("raw/rows/", raw_handler, "raw-rows");

    http::ServerOptions so;
    so.address = "127.0.0.1";
    so.max_threads = 8;
    http::HttpServer server(app.handler_factory(false), so);
    server.start();

    // Failures are kept in status instead of returned at once, so the cleanup at the end still
    // runs.
    int status = 0;
    try {
        // One page from the start of the table and one from its middle, to cover both ways of
        // reading a page.
        for (const std::string& query :
             {std::string("?limit=100"), "?limit=100&offset=" + std::to_string(table_rows / 2)}) {
            std::string a = fetch(server.port(), "/api/rows/" + query);
            std::string b = fetch(server.port(), "/raw/rows/" + query);
            // The pages name their own paths in next/previous; everything else must match.
            std::string b_as_api = std::regex_replace(b, std::regex("/raw/rows/"), "/api/rows/");
            // Equality alone is not enough: two empty or short error replies would also match,
            // hence the minimum size.
            if (a != b_as_api || a.size() < 1000) {
                std::cerr << "answers differ for " << query << ":\n"
                          << a.substr(0, 400) << "\n"
                          << b.substr(0, 400) << "\n";
                status = 1;
                break;
            }
            // The two runs follow each other, so they do not compete for the processor.
            double rest_rate = wrk_rate(server.port(), "/api/rows/" + query, seconds, connections);
            double raw_rate = wrk_rate(server.port(), "/raw/rows/" + query, seconds, connections);
            std::printf("%-26s engine=%s bytes=%zu rest=%.0f req/s raw=%.0f req/s ratio=%.1f%%\n",
                        query.c_str(), g_backend.c_str(), a.size(), rest_rate, raw_rate,
                        100.0 * rest_rate / raw_rate);
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        status = 1;
    }
    // The server stops first, because its handlers still use the database; the folder holding the
    // SQLite file goes last.
    server.stop();
    db::Database::set_default(nullptr);
    std::filesystem::remove_all(dir);
    return status;
}

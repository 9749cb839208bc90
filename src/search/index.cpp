/*
 * Stores the search documents in Xapian databases, each in its own subfolder, with a small text
 * file naming the live one. Writers take the folder lock first, write into the live or a fresh
 * subfolder, close the database and only then switch the name if the subfolder is new. Readers
 * take no lock: they follow the name, and query() retries when the database changes under it. A
 * query first matches terms in the index and then loads the matching records, so documents whose
 * record has gone drop out. The term helpers are shared by writing and querying, so changing one
 * requires a rebuild of existing indexes.
 */
#include "search/index.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <xapian.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "settings/environment.hpp"

namespace kestrane::search {

namespace fs = std::filesystem;
namespace fsearch = framework::search;

namespace {

constexpr const char* CURRENT_FILE = "CURRENT";
constexpr const char* LOCK_FILE = "write.lock";
// Leading parts of a word longer than this are not indexed on their own (the whole word is).
constexpr std::size_t MAX_PREFIX = 20;

// The capital prefixes keep these filter terms apart from words of the text, which Xapian's term
// generator lower-cases. Kind "server.Server" becomes "XKserver.Server".
std::string kind_term(const std::string& kind) {
    return "XK" + kind;
}
std::string group_term(std::int64_t group) {
    return "XG" + std::to_string(group);
}
// Identifies one document, as in "Qserver.Server:7". Writers replace by this term, so writing a
// record again does not add a second document.
std::string unique_term(const std::string& kind, std::int64_t pk) {
    return "Q" + kind + ":" + std::to_string(pk);
}

// The leading parts of a term, cut on character boundaries, the term itself last.
std::vector<std::string> prefixes(const std::string& term) {
    // "server" gives s, se, ser, serv, serve and finally server.
    std::vector<std::string> out;
    std::size_t chars = 0;
    for (std::size_t i = 1; i < term.size() && chars < MAX_PREFIX; ++i) {
        // A byte of the form 10xxxxxx continues a UTF-8 character. Skipping it means a cut is made
        // only where a new character starts, so no broken character becomes a term.
        if ((static_cast<unsigned char>(term[i]) & 0xC0) == 0x80) continue;
        ++chars;
        if (chars < MAX_PREFIX) out.push_back(term.substr(0, i));
    }
    out.push_back(term);
    return out;
}

Xapian::Document make_document(const Document& doc) {
    // The words of the text as the query parser will see them, then every leading part of
    // each at the word's positions, so that phrases of word beginnings still match.
    Xapian::Document words;
    // No stemmer is set here or on the parser in query(), so both sides compare the words as
    // written, apart from case.
    Xapian::TermGenerator generator;
    generator.set_document(words);
    generator.index_text(doc.text);

    Xapian::Document out;
    // parse_data reads this back, so the two must agree on the format: the kind, a newline, then
    // the key in decimal.
    out.set_data(doc.kind + "\n" + std::to_string(doc.pk));
    // Boolean terms carry no weight, so these three select documents without affecting the
    // ranking.
    out.add_boolean_term(unique_term(doc.kind, doc.pk));
    out.add_boolean_term(kind_term(doc.kind));
    out.add_boolean_term(group_term(doc.group_id));
    for (auto t = words.termlist_begin(); t != words.termlist_end(); ++t) {
        const std::string term = *t;
        std::vector<Xapian::termpos> positions(t.positionlist_begin(), t.positionlist_end());
        for (const auto& p : prefixes(term)) {
            // A term without positions would be lost in the posting loop, so it is added plainly.
            // With "server service" at positions 1 and 2, "serv" is posted at both, and the phrase
            // "serv serv" can match.
            if (positions.empty()) out.add_term(p);
            for (auto pos : positions) out.add_posting(p, pos);
        }
    }
    return out;
}

std::optional<std::pair<std::string, std::int64_t>> parse_data(const std::string& data) {
    auto nl = data.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    // std::stoll throws both for text that is no number and for one out of range; either way the
    // document counts as unreadable and the caller decides what to do with it.
    try {
        return std::make_pair(data.substr(0, nl), std::stoll(data.substr(nl + 1)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<IndexDefinition> definitions_of(const std::vector<std::string>& apps) {
    std::vector<IndexDefinition> out;
    for (auto& d : fsearch::indexes())
        if (apps.empty() || std::find(apps.begin(), apps.end(), d.app) != apps.end())
            out.push_back(std::move(d));
    return out;
}

db::QueryCore with_keys(const IndexDefinition& def, const std::vector<std::int64_t>& keys) {
    // Starting from full() means a key whose record has left the kind's indexed set yields no row,
    // even if the record still exists.
    db::QueryCore rows = def.full();
    std::vector<db::Value> list(keys.begin(), keys.end());
    rows.add(db::Q(def.get_model().pk().name + "__in", list));
    return rows;
}

void write_kind(Xapian::WritableDatabase& xdb, const IndexDefinition& def,
                const std::vector<std::int64_t>& keys, std::size_t batch_size,
                const framework::templates::Engine& engine) {
    // A batch size of zero would never advance the loop below.
    if (batch_size == 0) batch_size = 1;
    for (std::size_t from = 0; from < keys.size(); from += batch_size) {
        // With 250 keys and a batch size of 100 the slices hold 100, 100 and 50 keys; std::min
        // keeps the last one inside the list.
        std::vector<std::int64_t> batch(
            keys.begin() + static_cast<std::ptrdiff_t>(from),
            keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), from + batch_size)));
        for (const auto& doc : fsearch::documents(def, with_keys(def, batch), engine))
            xdb.replace_document(unique_term(doc.kind, doc.pk), make_document(doc));
        // Committing per batch limits the pending changes, but when the live index is written,
        // readers can see the earlier batches before the later ones are done.
        xdb.commit();
    }
}

void remove_missing_of(Xapian::WritableDatabase& xdb, const IndexDefinition& def) {
    const std::string kind = def.get_model().key();
    auto live_ids = def.full().ids();
    std::set<std::int64_t> live(live_ids.begin(), live_ids.end());
    // The ids are gathered first and deleted afterwards, so the posting list is not changed while
    // it is being walked. Documents whose data cannot be parsed are removed as well, since no
    // record can be matched to them.
    std::vector<Xapian::docid> gone;
    const std::string term = kind_term(kind);
    for (auto p = xdb.postlist_begin(term); p != xdb.postlist_end(term); ++p) {
        auto parsed = parse_data(xdb.get_document(*p).get_data());
        if (!parsed || !live.count(parsed->second)) gone.push_back(*p);
    }
    for (auto id : gone) xdb.delete_document(id);
    xdb.commit();
}

}  // namespace

fs::path default_index_folder() {
    return settings::site_root() / SEARCH_INDEX_FOLDER;
}

std::chrono::seconds lock_timeout() {
    if (const char* v = std::getenv("_KN_SEARCH_LOCK_TIMEOUT_SECONDS")) {
        try {
            std::size_t used = 0;
            long long n = std::stoll(v, &used);
            // The whole value must be a number: "30s" stops after two of three characters and
            // falls through to the default, as do 0 and 86401.
            if (used == std::string(v).size() && n >= 1 && n <= 86400)
                return std::chrono::seconds(n);
        } catch (const std::exception&) {
        }
    }
    return std::chrono::seconds(300);
}

WriterLock::WriterLock(const fs::path& folder, std::chrono::milliseconds timeout,
                       const std::function<void()>& on_busy) {
    // The lock file lives inside the index folder, so the folder has to exist before the very
    // first write.
    fs::create_directories(folder);
    const auto path = folder / LOCK_FILE;
    // O_CLOEXEC keeps the descriptor out of programs this process starts; an inherited copy would
    // hold the lock after this object is gone.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::runtime_error("cannot open the search index lock " + path.string());
    // The steady clock keeps the wait right when the system time is changed. The lock is tried
    // before the deadline is checked, so a zero timeout still makes one attempt.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool told = false;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (!told && on_busy) on_busy();
        told = true;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd_);
            // A constructor that throws gets no destructor call, so the descriptor is closed here
            // and not left to ~WriterLock.
            fd_ = -1;
            throw IndexLockTimeout("another process kept the search index locked");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

WriterLock::~WriterLock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

std::optional<IndexDefinition> definition_of_kind(const std::string& kind) {
    for (auto& d : fsearch::indexes())
        if (d.model && d.model->key() == kind) return std::move(d);
    return std::nullopt;
}

// Options{} calls search::lock_timeout() through its member default, so the environment variable
// is read each time an index is made this way.
XapianIndex::XapianIndex(fs::path folder,
                         std::shared_ptr<const framework::templates::Engine> engine)
    : XapianIndex(std::move(folder), std::move(engine), Options{}) {}

XapianIndex::XapianIndex(fs::path folder,
                         std::shared_ptr<const framework::templates::Engine> engine,
                         Options options)
    : folder_(std::move(folder)), engine_(std::move(engine)), options_(std::move(options)) {}

// The name is read from disk on each call, which is how a switch made by another process is
// noticed. An empty path means that no index has been made live yet.
fs::path XapianIndex::live_path() const {
    std::ifstream in(folder_ / CURRENT_FILE);
    std::string name;
    if (!in || !std::getline(in, name) || name.empty()) return {};
    return folder_ / name;
}

// The "index-" start is required: the clean-up in switch_live recognises index folders by it. The
// clock value and process id keep names from different writers apart.
std::string XapianIndex::fresh_name() const {
    const auto stamp = std::chrono::system_clock::now().time_since_epoch().count();
    return "index-" + std::to_string(stamp) + "-" + std::to_string(::getpid());
}

// The caller must hold the WriterLock and have closed the new database, because readers may open
// it as soon as the rename is done.
void XapianIndex::switch_live(const std::string& name) {
    // Has to be read before the rename, after which live_path() would give the new name.
    const fs::path previous = live_path();
    // Writing a temporary file and renaming it within the same folder replaces CURRENT in one
    // step, so a reader sees the old name or the new one, never a half-written line.
    const auto tmp = folder_ / (std::string(CURRENT_FILE) + ".tmp");
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << name << "\n";
        out.flush();
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, folder_ / CURRENT_FILE);
    // The index before the previous one goes: a reader that opened the previous one just
    // before the switch still finds it.
    for (const auto& entry : fs::directory_iterator(folder_)) {
        // With A and B present and B live, switching to C removes A and keeps B and C. Unfinished
        // folders of earlier failed writes go too. A removal that fails is ignored and tried again
        // at the next switch.
        const auto n = entry.path().filename().string();
        if (entry.is_directory() && n.rfind("index-", 0) == 0 && n != name &&
            entry.path() != previous) {
            std::error_code ec;
            fs::remove_all(entry.path(), ec);
        }
    }
}

void XapianIndex::clear() {
    WriterLock lock(folder_, options_.lock_timeout, options_.on_lock_busy);
    // An empty database is made and switched to, so the old documents stay readable for searches
    // already running on them.
    const auto name = fresh_name();
    {
        Xapian::WritableDatabase xdb((folder_ / name).string(), Xapian::DB_CREATE_OR_OVERWRITE);
        xdb.commit();
    }
    switch_live(name);
}

void XapianIndex::update(const std::vector<std::string>& apps, std::optional<db::DateTime> start,
                         std::size_t batch_size, bool remove_missing) {
    // Held to the end of the method, so the live index cannot be switched by another writer
    // between reading its name and writing into it.
    WriterLock lock(folder_, options_.lock_timeout, options_.on_lock_busy);
    fs::path live = live_path();
    std::string created;
    // On a first write the new folder stays unnamed in CURRENT until the end, so searches find
    // nothing rather than part of the index. An existing live index is changed in place and needs
    // no switch.
    if (live.empty()) {
        created = fresh_name();
        live = folder_ / created;
    }
    {
        Xapian::WritableDatabase xdb(live.string(), Xapian::DB_CREATE_OR_OPEN);
        for (const auto& def : definitions_of(apps)) {
            // Rendering needs the engine, so the index must have been made with one. The start
            // narrows only what is written; the removal that follows compares every document of
            // the kind with its records.
            write_kind(xdb, def, def.updated_since(start).ids(), batch_size, *engine_);
            if (remove_missing) remove_missing_of(xdb, def);
        }
        xdb.commit();
    }
    if (!created.empty()) switch_live(created);
}

void XapianIndex::rebuild(std::size_t batch_size) {
    WriterLock lock(folder_, options_.lock_timeout, options_.on_lock_busy);
    const auto name = fresh_name();
    const auto path = folder_ / name;
    try {
        {
            Xapian::WritableDatabase xdb(path.string(), Xapian::DB_CREATE_OR_OVERWRITE);
            for (const auto& def : definitions_of({}))
                write_kind(xdb, def, def.full().ids(), batch_size, *engine_);
            xdb.commit();
        }
        switch_live(name);
    } catch (...) {
        // The error code form does not throw, so a failed removal of the partial folder cannot
        // replace the exception that is passed on.
        std::error_code ec;
        fs::remove_all(path, ec);
        throw;
    }
}

// Takes texts that are already rendered, so unlike update() it works without an engine. As there,
// a first write becomes visible once the switch is made.
void XapianIndex::write_documents(const std::vector<Document>& docs) {
    WriterLock lock(folder_, options_.lock_timeout, options_.on_lock_busy);
    fs::path live = live_path();
    std::string created;
    if (live.empty()) {
        created = fresh_name();
        live = folder_ / created;
    }
    {
        Xapian::WritableDatabase xdb(live.string(), Xapian::DB_CREATE_OR_OPEN);
        for (const auto& doc : docs)
            xdb.replace_document(unique_term(doc.kind, doc.pk), make_document(doc));
        xdb.commit();
    }
    if (!created.empty()) switch_live(created);
}

long long XapianIndex::document_count() const {
    const auto live = live_path();
    // Before the first write there is no database to open, so the count is zero.
    if (live.empty()) return 0;
    return static_cast<long long>(Xapian::Database(live.string()).get_doccount());
}

SearchPage XapianIndex::query(const std::vector<std::string>& kinds, const std::string& text,
                              const std::vector<std::int64_t>& group_ids, long long offset,
                              long long limit, const Restriction& restriction,
                              const RecordLoader& load) const {
    SearchPage page;
    if (text.find_first_not_of(" \t\r\n") == std::string::npos || group_ids.empty() || limit <= 0)
        return page;
    std::vector<std::pair<std::string, std::int64_t>> raw;
    // A rebuild that switches between reading the name and opening the index: read it again.
    for (int attempt = 0;; ++attempt) {
        // The name is read inside the loop so that each retry follows the latest switch.
        const auto live = live_path();
        if (live.empty()) return page;
        try {
            Xapian::Database xdb(live.string());
            Xapian::QueryParser parser;
            parser.set_database(xdb);
            parser.set_default_op(Xapian::Query::OP_AND);
            Xapian::Query parsed;
            // Text that the parser rejects as query syntax is parsed again with no flags, so
            // quotes and minus signs lose their special meaning and the user gets a plain word
            // search instead of an error.
            try {
                parsed = parser.parse_query(text, Xapian::QueryParser::FLAG_PHRASE |
                                                      Xapian::QueryParser::FLAG_LOVEHATE |
                                                      Xapian::QueryParser::FLAG_PURE_NOT);
            } catch (const Xapian::QueryParserError&) {
                parsed = parser.parse_query(text, 0);
            }
            std::vector<Xapian::Query> groups;
            for (auto g : group_ids) groups.emplace_back(group_term(g));
            // Groups 3 and 5 with kind server.Server give (XG3 OR XG5) AND XKserver.Server.
            // OP_FILTER then applies this without adding weight, so the ranking comes from the
            // text alone.
            Xapian::Query filter(Xapian::Query::OP_OR, groups.begin(), groups.end());
            if (!kinds.empty()) {
                std::vector<Xapian::Query> ks;
                for (const auto& k : kinds) ks.emplace_back(kind_term(k));
                filter = Xapian::Query(Xapian::Query::OP_AND, filter,
                                       Xapian::Query(Xapian::Query::OP_OR, ks.begin(), ks.end()));
            }
            Xapian::Enquire enquire(xdb);
            enquire.set_query(Xapian::Query(Xapian::Query::OP_FILTER, parsed, filter));
            // A negative offset would wrap round in the unsigned type, hence the clamp to zero.
            // Passing the document count as the third argument makes Xapian check every candidate,
            // so the match "estimate" used for page.count is exact.
            auto mset = enquire.get_mset(static_cast<Xapian::doccount>(std::max(0LL, offset)),
                                         static_cast<Xapian::doccount>(limit), xdb.get_doccount());
            page.count = static_cast<long long>(mset.get_matches_estimated());
            // A failed attempt may have collected some hits before it threw; without this they
            // would be listed twice.
            raw.clear();
            for (auto m = mset.begin(); m != mset.end(); ++m)
                if (auto parsed_data = parse_data(m.get_document().get_data()))
                    raw.push_back(*parsed_data);
            break;
        } catch (const Xapian::DatabaseError&) {
            // Gives up on the third failure. The retry also covers a reader whose revision was
            // overwritten by later commits, as opening the database again gets the current one.
            if (attempt >= 2) throw;
        }
    }
    // The records of the slice, one statement per kind.
    std::map<std::string, std::vector<std::int64_t>> by_kind;
    for (const auto& [kind, pk] : raw) by_kind[kind].push_back(pk);
    std::map<std::string, std::set<std::int64_t>> present;
    for (const auto& [kind, keys] : by_kind) {
        auto def = definition_of_kind(kind);
        // Hits of a kind that has no definition any more get no entry in present and are dropped
        // below.
        if (!def) continue;
        db::QueryCore rows = with_keys(*def, keys);
        if (restriction) restriction(*def, rows);
        // The loader's returned keys are taken as the records that exist and may be shown, so a
        // key it leaves out removes that hit from the page.
        auto ids = load ? load(*def, std::move(rows)) : rows.ids();
        present[kind] = {ids.begin(), ids.end()};
    }
    // Grouping by kind lost the ranking, so raw is walked again. If raw is server 7, camera 2,
    // server 3 and server 7 was not loaded, the hits are camera 2, then server 3.
    for (const auto& [kind, pk] : raw)
        if (present[kind].count(pk)) page.hits.push_back({kind, pk});
    return page;
}

}  // namespace kestrane::search

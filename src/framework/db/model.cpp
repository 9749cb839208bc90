/*
 * Turns model metadata (fields, keys, relations) into parameterised SQL and moves values between
 * database rows and untyped record objects. ModelMeta::finish prepares the metadata, ModelRegistry
 * connects models by key, and each Dialect supplies the quoting, placeholders and ways of
 * returning identifiers that the statements are built from. Saving reads fields through FieldMeta,
 * applies defaults, automatic times and truncation, writes the stored values back into the object
 * and sends signals around the statement. Deleting walks the registry for referring rows first and
 * runs inside one Atomic. An identifier of 0 means "not stored yet" throughout. The validators and
 * HostList near the top are independent of the database.
 */
#include "framework/db/model.hpp"
#include "framework/db/hosts.hpp"

#include "framework/db/save_context.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <set>
#include <stdexcept>

namespace kestrane::framework::db {

namespace {

// Relations start out as 32-bit integers here, because the target model may not be registered yet
// when this runs; table_def picks the real width later. The return after the switch only serves a
// value outside the enumerators.
ColumnKind column_kind_of(FieldKind k) {
    switch (k) {
        case FieldKind::AutoId:
            return ColumnKind::AutoId;
        case FieldKind::BigAutoId:
            return ColumnKind::BigAutoId;
        case FieldKind::Char:
            return ColumnKind::Char;
        case FieldKind::Text:
            return ColumnKind::Text;
        case FieldKind::Int32:
            return ColumnKind::Int32;
        case FieldKind::Int64:
            return ColumnKind::Int64;
        case FieldKind::Bool:
            return ColumnKind::Bool;
        case FieldKind::DateTime:
            return ColumnKind::DateTime;
        case FieldKind::Double:
            return ColumnKind::Double;
        case FieldKind::Json:
            return ColumnKind::Json;
        case FieldKind::Binary:
            return ColumnKind::Binary;
        case FieldKind::ForeignKey:
        case FieldKind::OneToOne:
            return ColumnKind::Int32;
    }
    return ColumnKind::Text;
}

// The counter n is shared with the caller and raised before each use, so numbering goes on from
// whatever is already bound. With n = 1 and count = 3 it yields placeholders 2, 3 and 4 and leaves
// n at 4. The caller must push its values in the same order.
std::string placeholders(const Dialect& d, int& n, std::size_t count) {
    std::string s;
    for (std::size_t i = 0; i < count; ++i) s += (i ? ", " : "") + d.placeholder(++n);
    return s;
}

// Carries over only what describes the value itself. Uniqueness, indexes and references are left
// at their defaults, and table_def adds them, since casts in statements have no use for them.
ColumnDef column_of(const FieldMeta& f) {
    ColumnDef c;
    c.name = f.column;
    c.kind = f.column_kind;
    c.max_length = f.options.max_length;
    c.null = f.options.null;
    c.primary_key = f.primary_key;
    return c;
}

// Keeps an IN list within the number of values the engine can bind: 2500 ids with a size of 1000
// give calls with 1000, 1000 and 500. An empty list makes no call at all, so no statement with an
// empty IN () is produced. The size must be above 0, or the loop would not advance.
template <class F>
void in_chunks(const std::vector<std::int64_t>& ids, std::size_t size, F&& fn) {
    for (std::size_t i = 0; i < ids.size(); i += size) {
        std::vector<std::int64_t> part(ids.begin() + i,
                                       ids.begin() + std::min(ids.size(), i + size));
        fn(part);
    }
}

std::vector<Value> as_values(const std::vector<std::int64_t>& ids) {
    return std::vector<Value>(ids.begin(), ids.end());
}

}  // namespace

// ---- metadata ----

const ModelMeta& FieldMeta::target_meta() const {
    // The target is kept as a key and looked up on each call, so models that refer to each other
    // can be registered in either order. Only using the relation before its target is registered
    // throws.
    const ModelMeta* m = ModelRegistry::instance().find(target);
    if (!m) throw DatabaseError("model " + target + " is not registered");
    return *m;
}

FieldValidator no_control_characters() {
    // Tab and newline count as control characters too. The bytes are read as unsigned, so the
    // bytes of multi-byte UTF-8 text (0x80 and up) pass; as signed chars they would be negative
    // and fail the 0x20 test. Values other than strings pass.
    return [](const Value& v) -> std::optional<std::string> {
        if (auto s = std::get_if<std::string>(&v))
            for (unsigned char c : *s)
                if (c < 0x20 || c == 0x7f) return "Control characters are not allowed.";
        return std::nullopt;
    };
}

// A shape test rather than a full grammar: exactly one '@' with something on both sides and no
// white space, so "a@b" passes while "@b", "a@" and "a@b@c" do not. Empty strings and values that
// are not strings pass, which leaves the question of required input to others.
FieldValidator email_address() {
    return [](const Value& v) -> std::optional<std::string> {
        auto s = std::get_if<std::string>(&v);
        if (!s || s->empty()) return std::nullopt;
        auto at = s->find('@');
        bool ok = at != std::string::npos && at > 0 && at + 1 < s->size() &&
                  s->find('@', at + 1) == std::string::npos &&
                  s->find_first_of(" \t\r\n") == std::string::npos;
        if (ok) return std::nullopt;
        return "Enter a valid email address.";
    };
}

namespace {

// One part of a host name between dots: 1 to 63 letters, digits or hyphens, with no hyphen at
// either end. An underscore is refused.
bool host_label(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
        return false;
    for (unsigned char c : label)
        if (!std::isalnum(c) && c != '-') return false;
    return true;
}

}  // namespace

bool is_url_host(std::string_view host) {
    // The bracketed form is judged by its characters only: at least one colon, and otherwise hex
    // digits and dots. Anything that needs the address itself goes through ip_literal.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        std::string_view inner = host.substr(1, host.size() - 2);
        if (inner.find(':') == std::string_view::npos) return false;
        for (unsigned char c : inner)
            if (!std::isxdigit(c) && c != ':' && c != '.') return false;
        return true;
    }
    if (host.empty() || host.size() > 253) return false;
    for (std::size_t start = 0;;) {
        // For the last label dot is npos, and the oversized count dot - start makes substr run to
        // the end. An empty label fails, so "a..b" and a name with a trailing dot are refused
        // here; lower_name drops that dot for callers that accept it.
        const std::size_t dot = host.find('.', start);
        if (!host_label(host.substr(start, dot - start))) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

namespace {

// Brings names to one spelling for comparison: "Example.COM." becomes "example.com". Just one
// trailing dot goes, so "a.." still ends in a dot and is refused by is_url_host.
std::string lower_name(std::string_view name) {
    std::string out(name);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

// The address of an IP literal (IPv6 with or without brackets); an IPv4 address written as
// IPv6 becomes the IPv4 address.
std::optional<std::pair<bool, std::array<unsigned char, 16>>> ip_literal(std::string_view text) {
    // The flag in the result is true for IPv6. An IPv4 address fills the first four bytes and
    // leaves the rest zero, so both families share one array type and the flag has to be compared
    // before the bytes.
    std::array<unsigned char, 16> bytes{};
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string plain(text);
    if (inet_pton(AF_INET, plain.c_str(), bytes.data()) == 1) return std::pair{false, bytes};
    std::string inner = plain;
    if (inner.size() > 2 && inner.front() == '[' && inner.back() == ']')
        inner = inner.substr(1, inner.size() - 2);
    if (inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return std::nullopt;
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(kMapped), std::end(kMapped), bytes.begin())) {
        std::array<unsigned char, 16> v4{};
        std::copy(bytes.begin() + 12, bytes.end(), v4.begin());
        return std::pair{false, v4};
    }
    return std::pair{true, bytes};
}

}  // namespace

// Entries are separated by commas or white space in any mix, and the empty pieces between two
// separators are skipped. One bad entry throws std::invalid_argument for the whole text, so a
// caller gets either a complete list or none. Empty text gives a list that contains nothing.
HostList HostList::parse(std::string_view text) {
    HostList out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find_first_of(", \t\r\n", at);
        const std::string_view entry = text.substr(at, end - at);
        at = end == std::string_view::npos ? text.size() : end + 1;
        if (entry.empty()) continue;
        auto refuse = [&] {
            return std::invalid_argument("'" + std::string(entry) +
                                         "' is no host name, domain (*.example.com), IP "
                                         "address or IP network (10.0.0.0/8)");
        };
        if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
            const auto ip = ip_literal(entry.substr(0, slash));
            const std::string_view bits = entry.substr(slash + 1);
            // At most three characters, all of them digits, so the stoi below can neither throw
            // nor overflow. The range is checked after that: up to 32 for IPv4 and 128 for IPv6.
            if (!ip || bits.empty() || bits.size() > 3 ||
                !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; }))
                throw refuse();
            const int prefix = std::stoi(std::string(bits));
            if (prefix > (ip->first ? 128 : 32)) throw refuse();
            out.networks_.push_back({ip->first, ip->second, prefix});
        } else if (const auto ip = ip_literal(entry)) {
            // A single address is stored as a network with a full-length prefix, which leaves
            // contains with one kind of comparison for addresses.
            out.networks_.push_back({ip->first, ip->second, ip->first ? 128 : 32});
        } else if (entry.starts_with("*.")) {
            const std::string domain = lower_name(entry.substr(2));
            if (!is_url_host(domain)) throw refuse();
            // The leading dot stays in the stored text, so "*.example.com" covers "a.example.com"
            // but neither "example.com" itself nor "badexample.com".
            out.domains_.push_back("." + domain);
        } else {
            const std::string name = lower_name(entry);
            if (!is_url_host(name)) throw refuse();
            out.names_.push_back(name);
        }
    }
    return out;
}

// Expects a bare host without a port. An address is matched against the networks and nothing else;
// any other text is matched against the exact names first and then the domain endings.
bool HostList::contains(std::string_view host) const {
    if (const auto ip = ip_literal(host)) {
        for (const auto& n : networks_) {
            if (n.v6 != ip->first) continue;
            const int whole = n.prefix / 8, rest = n.prefix % 8;
            if (!std::equal(n.bytes.begin(), n.bytes.begin() + whole, ip->second.begin())) continue;
            const unsigned char mask = static_cast<unsigned char>(0xff00 >> rest);
            // Testing rest == 0 first is needed as well as quick: for a /128 network whole is 16,
            // one past the end of the byte array.
            if (rest == 0 || (n.bytes[whole] & mask) == (ip->second[whole] & mask)) return true;
        }
        return false;
    }
    const std::string name = lower_name(host);
    if (name.empty()) return false;
    if (std::find(names_.begin(), names_.end(), name) != names_.end()) return true;
    return std::any_of(domains_.begin(), domains_.end(), [&](const std::string& d) {
        // The name must be longer than the ending, so at least one character stands before the
        // dot.
        return name.size() > d.size() && name.ends_with(d);
    });
}

// Accepts an empty string or an absolute http or https address with a plausible host and port.
// Path, query and fragment are not looked at beyond the ban on white space and control characters.
// User information before the host is refused, since '@' is valid neither in a host label nor in a
// port.
FieldValidator web_address() {
    return [](const Value& v) -> std::optional<std::string> {
        static const char* kRefusal = "Enter a valid URL.";
        auto s = std::get_if<std::string>(&v);
        if (!s) return kRefusal;
        if (s->empty()) return std::nullopt;
        for (unsigned char c : *s)
            if (c <= 0x20 || c == 0x7f) return kRefusal;
        std::string lower;
        for (unsigned char c : s->substr(0, 8)) lower += static_cast<char>(std::tolower(c));
        // The number is both the test and the offset of the host: 7 or 8 after a known scheme, 0
        // for anything else.
        std::size_t at = lower.rfind("http://", 0) == 0    ? 7
                         : lower.rfind("https://", 0) == 0 ? 8
                                                           : 0;
        if (!at) return kRefusal;
        std::string_view authority(*s);
        authority = authority.substr(at, authority.find_first_of("/?#", at) - at);
        std::string_view host = authority;
        // A port after the host's last colon (after the brackets of an IPv6 address).
        const std::size_t bracket = authority.rfind(']');
        const std::size_t colon = authority.rfind(':');
        // In "[::1]" the last colon lies inside the brackets and is part of the address; in
        // "[::1]:80" it comes after them and starts a port.
        if (colon != std::string_view::npos &&
            (bracket == std::string_view::npos || colon > bracket)) {
            std::string_view port = authority.substr(colon + 1);
            // A colon with nothing after it is refused. The limit of five characters, with the
            // digit test below, keeps stoul from throwing before the range is compared.
            if (port.empty() || port.size() > 5) return kRefusal;
            for (unsigned char c : port)
                if (!std::isdigit(c)) return kRefusal;
            if (std::stoul(std::string(port)) > 65535) return kRefusal;
            host = authority.substr(0, colon);
        }
        if (!is_url_host(host)) return kRefusal;
        return std::nullopt;
    };
}

FieldValidator comma_separated_integers() {
    return [](const Value& v) -> std::optional<std::string> {
        static const char* kRefusal = "Enter only digits separated by commas.";
        auto s = std::get_if<std::string>(&v);
        if (!s) return kRefusal;
        if (s->empty()) return std::nullopt;
        // One or more whole numbers, each with an optional leading minus, joined by single
        // commas.
        bool digits = false;
        for (std::size_t i = 0; i < s->size(); ++i) {
            const char c = (*s)[i];
            if (c >= '0' && c <= '9') {
                // A minus is taken only at the start of a number and leaves digits false, so a
                // digit has to follow it. "1,-2" passes; "--1", "1-2" and "1,,2" do not.
                digits = true;
            } else if (c == '-' && (i == 0 || (*s)[i - 1] == ',')) {
            } else if (c == ',' && digits) {
                digits = false;
            } else {
                return kRefusal;
            }
        }
        // Catches text that stops before a number is complete, such as "1," or "-".
        if (!digits) return kRefusal;
        return std::nullopt;
    };
}

const FieldMeta& ModelMeta::removal_field() const {
    if (soft_delete_field.empty()) throw DatabaseError("model " + key() + " has no soft delete");
    return field_or_throw(soft_delete_field);
}

// Null passes, so whether a value is required is not decided here. The bounds apply to integers
// only; a value of another type goes straight to the validators. They run in their listed order
// and the first error is returned, with bounds_error, if set, replacing both range messages.
std::optional<std::string> FieldMeta::check(const Value& v) const {
    if (is_null(v)) return std::nullopt;
    if (options.min_value || options.max_value) {
        std::optional<std::int64_t> n;
        if (auto i = std::get_if<std::int64_t>(&v)) n = *i;
        if (n && options.min_value && *n < *options.min_value)
            return options.bounds_error.empty() ? "Ensure this value is greater than or equal to " +
                                                      std::to_string(*options.min_value) + "."
                                                : options.bounds_error;
        if (n && options.max_value && *n > *options.max_value)
            return options.bounds_error.empty() ? "Ensure this value is less than or equal to " +
                                                      std::to_string(*options.max_value) + "."
                                                : options.bounds_error;
    }
    for (const auto& validate : options.validators)
        if (auto err = validate(v)) return err;
    return std::nullopt;
}

// Changes a value only when truncation is on and max_length is above 0. The length counts
// characters, not bytes, as the loop below steps over whole UTF-8 sequences.
Value FieldMeta::prepare(const Value& v) const {
    if (options.truncate && options.max_length > 0) {
        if (auto s = std::get_if<std::string>(&v)) {
            // Cut at a character boundary so that UTF-8 text stays valid.
            std::size_t chars = 0, i = 0;
            while (i < s->size()) {
                unsigned char c = static_cast<unsigned char>((*s)[i]);
                // The first byte of a character gives its length in bytes. With max_length 3,
                // "héllo" advances by 1, 2 and 1, so the cut comes at byte 4 and leaves "hél".
                // Text of exactly three characters ends the loop first and is returned whole.
                std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
                if (chars == static_cast<std::size_t>(options.max_length)) return s->substr(0, i);
                i += len;
                ++chars;
            }
        }
    }
    return v;
}

// "pk" is reserved for the identifier, whatever its real name. Field names are searched completely
// before column names, so a column that shares the name of another field cannot hide that field.
// The pointer refers into fields and is good only while that vector is left unchanged.
const FieldMeta* ModelMeta::field(const std::string& name) const {
    if (name == "pk") return &pk();
    for (auto& f : fields)
        if (f.name == name) return &f;
    for (auto& f : fields)
        if (f.column == name) return &f;
    return nullptr;
}

const FieldMeta& ModelMeta::field_or_throw(const std::string& name) const {
    const FieldMeta* f = field(name);
    if (!f) throw DatabaseError("Could not find field name " + name + " on model " + model_name);
    return *f;
}

const ManyToManyMeta* ModelMeta::m2m(const std::string& name) const {
    for (auto& m : many_to_many)
        if (m.name == name) return &m;
    return nullptr;
}

// Has to run once the fields are complete, and again if they change: it derives the column kinds
// and the position of the identifier that the other methods rely on. If several fields are marked
// as primary key, the last one counts.
void ModelMeta::finish() {
    bool found = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        fields[i].column_kind = column_kind_of(fields[i].kind);
        if (fields[i].primary_key) {
            pk_index_ = i;
            found = true;
        }
    }
    if (!found) throw DatabaseError("model " + key() + " has no identity field");
    finished_ = true;
    // Lists built from earlier fields would no longer match the positions fill_record expects.
    std::lock_guard lk(select_lists_.m);
    select_lists_.lists.clear();
}

// Returns a copy, so a later entry that makes the vector grow cannot invalidate a caller's text.
// The engine is part of the key because quoting and select expressions come from the dialect.
std::string ModelMeta::cached_select_list(const Dialect& d, const std::string& alias) const {
    // Before finish the fields may still change, so the list is built afresh and not kept.
    if (!finished_) return select_list(*this, d, alias);
    const Engine engine = d.engine();
    std::lock_guard lk(select_lists_.m);
    for (const auto& [e, a, text] : select_lists_.lists)
        if (e == engine && a == alias) return text;
    // Aliases are the query layer's own ("t0", "t1", …): a handful per model.
    std::string text = select_list(*this, d, alias);
    select_lists_.lists.emplace_back(engine, alias, text);
    return text;
}

TableDef ModelMeta::table_def() const {
    TableDef t;
    t.name = table;
    for (auto& f : fields) {
        ColumnDef c = column_of(f);
        if (f.is_relation()) {
            const ModelMeta* target_meta = ModelRegistry::instance().find(f.target);
            // A referring column has to be as wide as the identifier it points to. A target that
            // is not registered gets the 32-bit kind and no constraint.
            c.kind = target_meta && target_meta->pk().kind == FieldKind::BigAutoId
                         ? ColumnKind::Int64
                         : ColumnKind::Int32;
            // A key whose rule is "do nothing" may keep naming a removed row by design: no
            // database constraint for it.
            c.references =
                target_meta && f.on_delete != OnDelete::DoNothing ? target_meta->table : "";
            // A non-empty reference implies that target_meta was found, so the pointer can be used
            // here without another test.
            if (!c.references.empty() && target_meta->pk().column != "id")
                c.references_column = target_meta->pk().column;
        }
        c.unique = f.options.unique;
        // A unique column already has an index through its constraint, so a second one would only
        // cost writes.
        c.index = f.options.index && !f.options.unique;
        t.columns.push_back(c);
    }
    t.indexes = indexes;
    return t;
}

ModelRegistry& ModelRegistry::instance() {
    // Built on first use, so registration from static initialisers in other source files works
    // whatever order they run in. The language makes this initialisation thread-safe.
    static ModelRegistry r;
    return r;
}

// Only the pointer is kept, so the metadata must outlive its use through the registry. A model
// with the same key replaces the earlier one. Every remembered reverse lookup is dropped, since a
// new model can turn a miss into a hit.
void ModelRegistry::add(const ModelMeta* m) {
    std::unique_lock lk(m_);
    models_[m->key()] = m;
    reverse_.clear();
    reverse_misses_ = 0;
}

const ModelMeta* ModelRegistry::find(const std::string& key) const {
    std::shared_lock lk(m_);
    auto it = models_.find(key);
    return it == models_.end() ? nullptr : it->second;
}

// A snapshot: callers walk it without holding the lock, and may therefore call back into the
// registry as they go.
std::vector<const ModelMeta*> ModelRegistry::all() const {
    std::shared_lock lk(m_);
    std::vector<const ModelMeta*> out;
    for (auto& [k, m] : models_) out.push_back(m);
    return out;
}

// Finds the relation on another model that points at m and is reached from m by the given name.
// Returns a pair of null pointers when there is none, and remembers either outcome.
std::pair<const ModelMeta*, const FieldMeta*> ModelRegistry::reverse_relation(
    const ModelMeta& m, const std::string& name) const {
    std::string key = m.key();
    const std::size_t target_size = key.size();
    key += '\n';
    key += name;
    {
        // A shared lock cannot be turned into an exclusive one, so it is released before the
        // search. Two threads may then search for the same name; the second emplace leaves the
        // first entry as it is.
        std::shared_lock lk(m_);
        if (auto it = reverse_.find(key); it != reverse_.end()) return it->second;
    }
    std::unique_lock lk(m_);
    // The part of the key before the newline is the target's own key, viewed here instead of being
    // built again. The view ends its use before key is moved away below.
    const std::string_view target(key.data(), target_size);
    std::pair<const ModelMeta*, const FieldMeta*> found{nullptr, nullptr};
    for (const auto& [k, other] : models_) {
        for (auto& f : other->fields) {
            if (!f.is_relation() || f.target != target) continue;
            if (f.options.related_name == name) {
                found = {other, &f};
                break;
            }
            // A relation with a related_name is reached by that name alone. One without it answers
            // to its model's name in lower case: "orderitem" finds OrderItem, but "OrderItem" does
            // not. Equal sizes are also what keeps the comparison below within both strings.
            if (!f.options.related_name.empty() || other->model_name.size() != name.size())
                continue;
            if (std::equal(name.begin(), name.end(), other->model_name.begin(),
                           [](char n, char c) { return n == std::tolower(c); })) {
                found = {other, &f};
                break;
            }
        }
        if (found.first) break;
    }
    // Names looked up in vain may come from a request: only so many of them are kept.
    constexpr std::size_t kMissesKept = 1024;
    // Hits are limited by the relations that exist, so they are kept without counting. A miss
    // beyond the limit is still answered correctly, at the price of a new search each time.
    if (found.first || reverse_misses_ < kMissesKept) {
        if (!found.first) ++reverse_misses_;
        reverse_.emplace(std::move(key), found);
    }
    return found;
}

// ---- rows ----

std::int64_t record_id(const ModelMeta& meta, const void* obj) {
    // A null identifier and 0 both come out as 0, the value that saving takes to mean a new
    // record.
    Value v = meta.pk().get(obj);
    return is_null(v) ? 0 : value_to_int(v);
}

// Columns come in the order of meta.fields, and fill_record assigns them back by position, so the
// two must stay in step. An empty alias gives bare column names.
std::string select_list(const ModelMeta& meta, const Dialect& d, const std::string& alias) {
    std::string s;
    s.reserve(meta.fields.size() * (alias.size() + 24));
    std::string col;
    for (auto& f : meta.fields) {
        if (!s.empty()) s += ", ";
        col.assign(alias);
        if (!alias.empty()) col += '.';
        col += d.quote(f.column);
        s += d.select_expr(f.column_kind, col);
    }
    return s;
}

void fill_field(const FieldMeta& f, void* obj, const Value& v) {
    if (f.column_kind == ColumnKind::Binary && !is_null(v)) {
        // Bytes come back as hex text on every engine.
        const std::string& hex = std::get<std::string>(v);
        Blob b;
        b.reserve(hex.size() / 2);
        // Two hex digits make one byte, so "0aff" becomes 0x0a, 0xff. An odd digit at the end is
        // ignored, and a pair that does not start with a hex digit makes stoi throw.
        for (std::size_t j = 0; j + 1 < hex.size(); j += 2)
            b.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(j, 2), nullptr, 16)));
        f.set(obj, b);
    } else {
        f.set(obj, v);
    }
}

void fill_record(const ModelMeta& meta, void* obj, const std::vector<Value>& row) {
    // A row shorter than the field list fills the leading fields and leaves the others as they
    // were.
    for (std::size_t i = 0; i < meta.fields.size() && i < row.size(); ++i)
        fill_field(meta.fields[i], obj, row[i]);
}

// Rows arrive in whatever order the engine gives them, and identifiers without a row are simply
// absent, so results must be matched by identifier and not by position in ids.
std::vector<std::shared_ptr<void>> load_records(const ModelMeta& meta,
                                                const std::vector<std::int64_t>& ids,
                                                Database& db) {
    std::vector<std::shared_ptr<void>> out;
    const Dialect& d = db.dialect();
    in_chunks(ids, d.max_bound_values(), [&](const std::vector<std::int64_t>& part) {
        int n = 0;
        std::string sql = "SELECT " + meta.cached_select_list(d, "") + " FROM " +
                          d.quote(meta.table) + " WHERE " + d.quote(meta.pk().column) + " IN (" +
                          placeholders(d, n, part.size()) + ")";
        for (auto& row : db.query(sql, as_values(part))) {
            auto obj = meta.make();
            fill_record(meta, obj.get(), row);
            out.push_back(obj);
        }
    });
    return out;
}

namespace {

// Applies defaults, automatic times and truncation; writes the stored values back into obj.
std::vector<std::pair<const FieldMeta*, Value>> insert_values(const ModelMeta& meta, void* obj,
                                                              bool with_pk, DateTime t) {
    std::vector<std::pair<const FieldMeta*, Value>> out;
    out.reserve(meta.fields.size());
    for (auto& f : meta.fields) {
        // Leaving the identifier out lets the database assign it. Apart from this the result holds
        // every field in the order of meta.fields, so all records treated with the same with_pk
        // share one column list.
        if (f.primary_key && !with_pk) continue;
        if (f.options.auto_now_add || f.options.auto_now) f.set(obj, t);
        Value v = f.get(obj);
        if (f.options.default_factory) {
            auto s = std::get_if<std::string>(&v);
            // A default replaces null and the empty string. A 0 or false is a real value and
            // stays.
            if (is_null(v) || (s && s->empty())) {
                v = f.options.default_factory();
                f.set(obj, v);
            }
        }
        if (f.options.truncate) {
            Value p = f.prepare(v);
            if (!(p == v)) {
                f.set(obj, p);
                v = std::move(p);
            }
        }
        out.emplace_back(&f, std::move(v));
    }
    return out;
}

}  // namespace

namespace {

// A forced insert keeps the identifier as set, 0 included (fixed rows numbered from 0).
std::int64_t insert_one(const ModelMeta& meta, void* obj, Database& db, bool force) {
    const Dialect& d = db.dialect();
    // A record that already has an identifier is inserted with it; otherwise the column is left
    // out and the new value is read back below.
    bool with_pk = record_id(meta, obj) != 0 || force;
    auto values = insert_values(meta, obj, with_pk, now());
    std::string cols, vals;
    std::vector<Value> params;
    int n = 0;
    for (auto& [f, v] : values) {
        cols += (cols.empty() ? "" : ", ") + d.quote(f->column);
        vals += (vals.empty() ? "" : ", ") + d.bind_expr(f->column_kind, d.placeholder(++n));
        params.push_back(d.bind_value(f->column_kind, v));
    }
    const std::string& pkc = meta.pk().column;
    // Engines return a new identifier in different places: some through a clause between the
    // column list and VALUES, others through one appended at the end. The dialect gives an empty
    // string for a form it lacks.
    std::string sql = "INSERT INTO " + d.quote(meta.table) + " (" + cols + ")" +
                      (with_pk ? "" : d.output_inserted_id(pkc)) + " VALUES (" + vals + ")";
    Database::Lease lease(db);
    if (with_pk) {
        BoundStatement(lease.session(), sql, params).execute();
        return record_id(meta, obj);
    }
    std::int64_t id = 0;
    if (!d.returning_id(pkc).empty()) {
        auto rows = BoundStatement(lease.session(), sql + d.returning_id(pkc), params).fetch_all();
        id = value_to_int(rows.at(0).at(0));
    } else {
        // The last identifier belongs to the connection, so both statements have to run on the
        // same lease; on another connection the answer would concern some other insert.
        BoundStatement(lease.session(), sql, params).execute();
        auto rows = BoundStatement(lease.session(), d.last_insert_id_sql(), {}).fetch_all();
        id = value_to_int(rows.at(0).at(0));
    }
    meta.pk().set(obj, id);
    return id;
}

// Separates "nothing changed" from "no such row" after an update that reports 0 rows.
bool row_exists(const ModelMeta& meta, std::int64_t id, Database& db) {
    const Dialect& d = db.dialect();
    auto rows = db.query("SELECT COUNT(*) FROM " + d.quote(meta.table) + " WHERE " +
                             d.quote(meta.pk().column) + " = :p1",
                         {id});
    return value_to_int(rows.at(0).at(0)) > 0;
}

}  // namespace

// Takes the record's identifier from a new row in the generator's table instead of from its own
// column. On both paths pre_save goes out before the new identifier is set, and post_save after
// the insert reports the record as created.
void insert_with_generated_id(const ModelMeta& meta, void* obj, const ModelMeta& generator,
                              Database& db) {
    if (db.engine() != Engine::PostgreSQL) {
        meta.signals.pre_save.send(obj);
        meta.pk().set(obj, Value(insert_generator_row(generator, db)));
        // Forced, so that the identifier just drawn is written as it stands.
        insert_one(meta, obj, db, true);
        meta.signals.post_save.send(obj, true);
        return;
    }
    // One statement: the generator row and the record, so one round trip and one commit.
    meta.signals.pre_save.send(obj);
    const Dialect& d = db.dialect();
    // The identifier is left out of the values because it comes from the generator row, as g.id.
    // Both lists start with it, so each further column can add its comma without a test.
    auto values = insert_values(meta, obj, false, now());
    std::string cols = d.quote(meta.pk().column), vals = "g.id";
    std::vector<Value> params;
    int n = 0;
    for (auto& [f, v] : values) {
        cols += ", " + d.quote(f->column);
        // Typed, since a SELECT list gives the parameters no column to take their type from;
        // bounded text as unbounded, so that a cast never cuts a value silently.
        ColumnDef c = column_of(*f);
        if (c.kind == ColumnKind::Char) c.kind = ColumnKind::Text;
        vals += ", " + d.typed_bind(c, d.placeholder(++n));
        params.push_back(d.bind_value(f->column_kind, v));
    }
    // For a table t with one more column, name, this reads: WITH g AS (insert into the generator,
    // returning its id) INSERT INTO t (id, name) SELECT g.id, and the first placeholder, FROM g
    // RETURNING id. If the second insert fails, the generator row goes with it.
    std::string sql = "WITH g AS (INSERT INTO " + d.quote(generator.table) +
                      " DEFAULT VALUES RETURNING " + d.quote(generator.pk().column) +
                      " AS id) INSERT INTO " + d.quote(meta.table) + " (" + cols + ") SELECT " +
                      vals + " FROM g RETURNING " + d.quote(meta.pk().column);
    Database::Lease lease(db);
    auto rows = lease.run_prepared(sql, params, true);
    meta.pk().set(obj, rows.at(0).at(0));
    meta.signals.post_save.send(obj, true);
}

// Adds a row made only of defaults and returns its identifier. The branches follow what the
// dialect offers: a returning clause, an output clause, or a second query on the same connection.
std::int64_t insert_generator_row(const ModelMeta& generator, Database& db) {
    const Dialect& d = db.dialect();
    const std::string& pk = generator.pk().column;
    std::string sql = "INSERT INTO " + d.quote(generator.table) + d.output_inserted_id(pk) +
                      (db.engine() == Engine::MySQL ? " () VALUES ()" : " DEFAULT VALUES");
    Database::Lease lease(db);
    // Drawn over and over: prepared once per connection where the engine plans statements.
    if (db.engine() == Engine::PostgreSQL)
        return value_to_int(lease.run_prepared(sql + d.returning_id(pk), {}, true).at(0).at(0));
    if (!d.returning_id(pk).empty())
        return value_to_int(
            BoundStatement(lease.session(), sql + d.returning_id(pk), {}).fetch_all().at(0).at(0));
    if (!d.output_inserted_id(pk).empty())
        return value_to_int(BoundStatement(lease.session(), sql, {}).fetch_all().at(0).at(0));
    BoundStatement(lease.session(), sql, {}).execute();
    return value_to_int(
        BoundStatement(lease.session(), d.last_insert_id_sql(), {}).fetch_all().at(0).at(0));
}

// Draws n identifiers, in one statement where the engine allows it, and returns them in ascending
// order or throws if their number is wrong. For n = 0 no statement is run.
std::vector<std::int64_t> insert_generator_rows(const ModelMeta& generator, std::size_t n,
                                                Database& db) {
    std::vector<std::int64_t> out;
    if (n == 0) return out;
    const Dialect& d = db.dialect();
    const std::string& pk = generator.pk().column;
    if (!d.output_inserted_id(pk).empty()) {
        // An identity column takes no explicit value there: one draw each.
        for (std::size_t i = 0; i < n; ++i) out.push_back(insert_generator_row(generator, db));
        return out;
    }
    // The two spellings ask for the same thing, a generated value in each row: PostgreSQL takes
    // DEFAULT, while the other engines that get here replace a NULL in such a column.
    const std::string row = db.engine() == Engine::PostgreSQL ? "(DEFAULT)" : "(NULL)";
    std::string sql = "INSERT INTO " + d.quote(generator.table) + " (" + d.quote(pk) + ") VALUES ";
    sql.reserve(sql.size() + n * (row.size() + 2));
    for (std::size_t i = 0; i < n; ++i) sql += (i ? ", " : "") + row;
    Database::Lease lease(db);
    if (!d.returning_id(pk).empty()) {
        for (auto& r : BoundStatement(lease.session(), sql + d.returning_id(pk), {}).fetch_all())
            out.push_back(value_to_int(r.at(0)));
        // SQL promises no order for returned rows, so sorting gives callers the same ascending
        // list as the other branch.
        std::sort(out.begin(), out.end());
    } else {
        // One multi-row INSERT gets consecutive identifiers from the first one on.
        BoundStatement(lease.session(), sql, {}).execute();
        const auto first = value_to_int(
            BoundStatement(lease.session(), d.last_insert_id_sql(), {}).fetch_all().at(0).at(0));
        // With n = 3 and a first identifier of 41 the result is 41, 42, 43.
        for (std::size_t i = 0; i < n; ++i) out.push_back(first + static_cast<std::int64_t>(i));
    }
    if (out.size() != n) throw std::runtime_error("identifier generator gave too few identifiers");
    return out;
}

namespace {
// Points at the list owned by the options of the save in progress on this thread, and is null
// while none of its signals are being sent.
thread_local const std::vector<std::string>* t_saving_update_fields = nullptr;

// Names the save's fields for the receivers of its signals, restoring the outer save's names
// (a receiver's own save) when it ends.
struct SavingFields {
    const std::vector<std::string>* outer;
    explicit SavingFields(const std::vector<std::string>& fields) : outer(t_saving_update_fields) {
        t_saving_update_fields = &fields;
    }
    ~SavingFields() { t_saving_update_fields = outer; }
    // A copy would restore the outer names a second time, at the wrong moment.
    SavingFields(const SavingFields&) = delete;
    SavingFields& operator=(const SavingFields&) = delete;
};
}  // namespace

// Meant to be called by signal receivers, and the reference is good only while the signal is being
// sent. An empty list has two meanings: no save is under way, or the save covers all fields.
const std::vector<std::string>& saving_update_fields() {
    static const std::vector<std::string> none;
    return t_saving_update_fields ? *t_saving_update_fields : none;
}

// Inserts or updates a record and returns true if a row was created. A record without an
// identifier, or a forced insert, goes straight to INSERT; otherwise UPDATE is tried first and
// INSERT follows if the row does not exist.
bool save_record(const ModelMeta& meta, void* obj, const SaveOptions& opts, Database& db) {
    {
        // The inner scope ends the naming before any SQL runs. It is set up again for post_save.
        SavingFields naming(opts.update_fields);
        meta.signals.pre_save.send(obj);
    }
    Database::Lease lease(db);
    // Read after pre_save, so an identifier set by a receiver still decides between insert and
    // update.
    std::int64_t id = record_id(meta, obj);
    bool created = false;
    if (id == 0 || opts.force_insert) {
        insert_one(meta, obj, db, opts.force_insert);
        created = true;
    } else {
        const Dialect& d = db.dialect();
        std::string sets;
        std::vector<Value> params;
        int n = 0;
        DateTime t = now();
        for (auto& f : meta.fields) {
            // The creation time is written on insert only; an update leaves the stored one alone.
            if (f.primary_key || f.options.auto_now_add) continue;
            bool named = std::find(opts.update_fields.begin(), opts.update_fields.end(), f.name) !=
                             opts.update_fields.end() ||
                         std::find(opts.update_fields.begin(), opts.update_fields.end(),
                                   f.column) != opts.update_fields.end();
            // An automatic modification time is written even when update_fields does not name it,
            // so a partial save still marks the row as changed. Fields may be named by field or by
            // column.
            if (!opts.update_fields.empty() && !named && !f.options.auto_now) continue;
            if (f.options.auto_now) f.set(obj, t);
            Value v = f.prepare(f.get(obj));
            // The object gets the value as stored, so text that was cut reads the same in memory
            // as in the row.
            f.set(obj, v);
            sets += (sets.empty() ? "" : ", ") + d.quote(f.column) + " = " +
                    d.bind_expr(f.column_kind, d.placeholder(++n));
            params.push_back(d.bind_value(f.column_kind, v));
        }
        long long changed = 0;
        if (!sets.empty()) {
            // Bound last, to match the placeholder in the WHERE clause, which takes the next
            // number after those of the SET list.
            params.push_back(id);
            changed = BoundStatement(lease.session(),
                                     "UPDATE " + d.quote(meta.table) + " SET " + sets + " WHERE " +
                                         d.quote(meta.pk().column) + " = " + d.placeholder(++n),
                                     params)
                          .execute();
        }
        // MySQL counts only rows whose values changed, so zero needs a second look.
        if (changed == 0 && !row_exists(meta, id, db)) {
            // With named fields the caller expects an existing row, and inserting the whole record
            // would store fields it did not ask for. A full save instead inserts the record under
            // the identifier it has.
            if (!opts.update_fields.empty())
                throw DatabaseError("save with update_fields did not affect any row");
            insert_one(meta, obj, db, false);
            created = true;
        }
    }
    SavingFields naming(opts.update_fields);
    meta.signals.post_save.send(obj, created);
    return created;
}

namespace {

struct Collector {
    Database& db;
    // Identifiers already handled, by model key, shared through the whole recursion. It ends
    // cycles and keeps a row that is reached by two paths from being deleted twice.
    std::map<std::string, std::set<std::int64_t>> seen;

    // Works depth first: whatever refers to the rows is deleted or detached before the rows
    // themselves, so foreign keys hold at each step. Only the outermost call passes removed, so
    // the total leaves out cascaded rows.
    void collect(const ModelMeta& meta, std::vector<std::int64_t> ids, long long* removed) {
        // The recursion below may add models to the map; references into a std::map stay valid
        // through that.
        auto& done = seen[meta.key()];
        std::erase_if(ids, [&](std::int64_t id) { return done.count(id) > 0; });
        if (ids.empty()) return;
        // Marked before the recursion, not after the delete. With A referring to B and B to A, the
        // second visit to A finds its rows here and returns.
        done.insert(ids.begin(), ids.end());
        const Dialect& d = db.dialect();
        const std::size_t chunk = d.max_bound_values();
        for (const ModelMeta* other : ModelRegistry::instance().all()) {
            for (auto& f : other->fields) {
                if (!f.is_relation() || f.target != meta.key() ||
                    f.on_delete == OnDelete::DoNothing)
                    continue;
                // Gathered over all chunks before the rule is applied, so a protected reference in
                // a late chunk is found before any row of this relation is touched.
                std::vector<std::int64_t> referring;
                in_chunks(ids, chunk, [&](const std::vector<std::int64_t>& part) {
                    int n = 0;
                    auto rows = db.query("SELECT " + d.quote(other->pk().column) + " FROM " +
                                             d.quote(other->table) + " WHERE " + d.quote(f.column) +
                                             " IN (" + placeholders(d, n, part.size()) + ")",
                                         as_values(part));
                    for (auto& r : rows) referring.push_back(value_to_int(r[0]));
                });
                if (referring.empty()) continue;
                // The exception passes delete_records before its commit, so steps already taken
                // for other relations are not committed either.
                if (f.on_delete == OnDelete::Protect)
                    throw ProtectedError(
                        "Cannot delete some instances of model '" + meta.model_name +
                        "' because they are referenced through a protected foreign key: '" +
                        other->model_name + "." + f.name + "'");
                if (f.on_delete == OnDelete::Cascade) {
                    collect(*other, referring, nullptr);
                } else {  // SetNull
                    in_chunks(referring, chunk, [&](const std::vector<std::int64_t>& part) {
                        int n = 0;
                        db.execute("UPDATE " + d.quote(other->table) + " SET " + d.quote(f.column) +
                                       " = NULL WHERE " + d.quote(other->pk().column) + " IN (" +
                                       placeholders(d, n, part.size()) + ")",
                                   as_values(part));
                    });
                }
            }
            for (auto& m : other->many_to_many) {
                if (m.target != meta.key()) continue;
                // Link rows go from both sides: here those of other models that point at the
                // deleted rows, and further down those of this model's own relations. Link rows
                // carry no signals.
                in_chunks(ids, chunk, [&](const std::vector<std::int64_t>& part) {
                    int n = 0;
                    db.execute("DELETE FROM " + d.quote(m.through_table) + " WHERE " +
                                   d.quote(m.to_column) + " IN (" +
                                   placeholders(d, n, part.size()) + ")",
                               as_values(part));
                });
            }
        }
        for (auto& m : meta.many_to_many) {
            in_chunks(ids, chunk, [&](const std::vector<std::int64_t>& part) {
                int n = 0;
                db.execute("DELETE FROM " + d.quote(m.through_table) + " WHERE " +
                               d.quote(m.from_column) + " IN (" + placeholders(d, n, part.size()) +
                               ")",
                           as_values(part));
            });
        }
        std::vector<std::shared_ptr<void>> objs;
        bool signals = !meta.signals.pre_delete.empty() || !meta.signals.post_delete.empty();
        // Loading costs a query per chunk, so it happens only if someone listens. It has to come
        // before the delete, as post_delete hands out these same objects when the rows are gone.
        if (signals) objs = load_records(meta, ids, db);
        for (auto& o : objs) meta.signals.pre_delete.send(o.get());
        // InnoDB checks a constraint row by row, not at the end of the statement: rows of this
        // set that refer to each other (a tree) let go of each other first.
        if (!d.deferrable_foreign_keys())
            for (auto& f : meta.fields) {
                // Only a nullable reference of the model to itself can be let go this way; a
                // column that does not take NULL is left as it is.
                if (!f.is_relation() || f.target != meta.key() || !f.options.null ||
                    f.on_delete == OnDelete::DoNothing)
                    continue;
                in_chunks(ids, chunk, [&](const std::vector<std::int64_t>& part) {
                    int n = 0;
                    db.execute("UPDATE " + d.quote(meta.table) + " SET " + d.quote(f.column) +
                                   " = NULL WHERE " + d.quote(meta.pk().column) + " IN (" +
                                   placeholders(d, n, part.size()) + ")",
                               as_values(part));
                });
            }
        long long n_removed = 0;
        in_chunks(ids, chunk, [&](const std::vector<std::int64_t>& part) {
            int n = 0;
            n_removed += db.execute("DELETE FROM " + d.quote(meta.table) + " WHERE " +
                                        d.quote(meta.pk().column) + " IN (" +
                                        placeholders(d, n, part.size()) + ")",
                                    as_values(part));
        });
        for (auto& o : objs) meta.signals.post_delete.send(o.get());
        if (removed) *removed += n_removed;
    }
};

}  // namespace

long long delete_records(const ModelMeta& meta, const std::vector<std::int64_t>& ids,
                         Database& db) {
    long long removed = 0;
    // One transaction around the whole collection, signals included. Receivers of post_delete
    // therefore run before the commit.
    Atomic a(db);
    Collector c{db, {}};
    c.collect(meta, ids, &removed);
    a.commit();
    return removed;
}

// Inserts many records with as few statements as the bind limit allows, all in one transaction,
// and sets generated identifiers in the objects. pre_save is not sent; with_signals governs
// post_save alone.
void bulk_insert_records(const ModelMeta& meta, const std::vector<void*>& objs, int batch_size,
                         bool with_signals, Database& db) {
    if (objs.empty()) return;
    const Dialect& d = db.dialect();
    Atomic a(db);
    // Taken once, so all records of the call share the same automatic times.
    DateTime t = now();
    std::size_t i = 0;
    while (i < objs.size()) {
        // A statement has one column list, so records with and without an identifier cannot share
        // it. Identifiers 0, 0, 5, 0 give three batches: the first two, then the 5, then the last
        // one. The order of objs is kept.
        bool with_pk = record_id(meta, objs[i]) != 0;
        std::size_t ncols = meta.fields.size() - (with_pk ? 0 : 1);
        // Every column of every row takes one bound value: with a limit of 1000 and 7 columns, 142
        // rows fit (994 values). At least one row is sent even if the columns alone exceed the
        // limit, and batch_size can only lower the result.
        std::size_t limit =
            std::max<std::size_t>(1, d.max_bound_values() / std::max<std::size_t>(1, ncols));
        limit = std::min<std::size_t>(limit, batch_size > 0 ? batch_size : limit);
        std::vector<void*> batch;
        while (i < objs.size() && batch.size() < limit &&
               (record_id(meta, objs[i]) != 0) == with_pk)
            batch.push_back(objs[i++]);
        std::string cols, rows;
        std::vector<Value> params;
        params.reserve(batch.size() * ncols);
        int n = 0;
        bool first = true;
        for (void* o : batch) {
            auto values = insert_values(meta, o, with_pk, t);
            if (first) {
                // The first record's columns stand for the whole batch, since insert_values picks
                // them by with_pk alone.
                for (auto& [f, v] : values) cols += (cols.empty() ? "" : ", ") + d.quote(f->column);
                first = false;
            }
            rows += rows.empty() ? "(" : ", (";
            bool first_col = true;
            for (auto& [f, v] : values) {
                if (!first_col) rows += ", ";
                first_col = false;
                rows += d.bind_expr(f->column_kind, d.placeholder(++n));
                params.push_back(d.bind_value(f->column_kind, std::move(v)));
            }
            rows += ")";
        }
        const std::string& pkc = meta.pk().column;
        std::string sql = "INSERT INTO " + d.quote(meta.table) + " (" + cols + ")" +
                          (with_pk ? "" : d.output_inserted_id(pkc)) + " VALUES " + rows;
        Database::Lease lease(db);
        if (with_pk) {
            BoundStatement(lease.session(), sql, params).execute();
        } else if (!d.returning_id(pkc).empty()) {
            auto ids = BoundStatement(lease.session(), sql + d.returning_id(pkc), std::move(params))
                           .fetch_all();
            // Returned rows are matched with the records by position.
            for (std::size_t k = 0; k < batch.size() && k < ids.size(); ++k)
                meta.pk().set(batch[k], ids[k][0]);
        } else {
            BoundStatement(lease.session(), sql, params).execute();
            // One multi-row INSERT gets consecutive identifiers from the first one on.
            auto first_id = value_to_int(BoundStatement(lease.session(), d.last_insert_id_sql(), {})
                                             .fetch_all()
                                             .at(0)
                                             .at(0));
            for (std::size_t k = 0; k < batch.size(); ++k)
                meta.pk().set(batch[k], first_id + static_cast<std::int64_t>(k));
        }
    }
    a.commit();
    // Sent after the commit, so a receiver that queries the database through another connection
    // finds the rows too.
    if (with_signals)
        for (void* o : objs) meta.signals.post_save.send(o, true);
}

// Writes the named fields of many records with one UPDATE per batch and returns the sum of the row
// counts the engine reports. No signals are sent, and automatic times are written only if named,
// with the value the object holds.
long long bulk_update_records(const ModelMeta& meta, const std::vector<const void*>& objs,
                              const std::vector<std::string>& field_names, int batch_size,
                              Database& db) {
    if (objs.empty() || field_names.empty()) return 0;
    const Dialect& d = db.dialect();
    std::vector<const FieldMeta*> fields;
    // Names are resolved before the transaction starts, so an unknown field or the identifier
    // itself throws before anything is written.
    for (auto& n : field_names) {
        const FieldMeta& f = meta.field_or_throw(n);
        if (f.primary_key) throw DatabaseError("bulk_update cannot change the identifier");
        fields.push_back(&f);
    }
    // Each record binds its identifier and value once per field, plus its identifier in the WHERE
    // list. Three fields make 7 values per record, so a limit of 1000 allows 142 records.
    std::size_t per_row = fields.size() * 2 + 1;
    std::size_t limit = std::max<std::size_t>(1, d.max_bound_values() / per_row);
    if (batch_size > 0) limit = std::min<std::size_t>(limit, batch_size);
    long long changed = 0;
    Atomic a(db);
    const std::string pkc = d.quote(meta.pk().column);
    for (std::size_t i = 0; i < objs.size(); i += limit) {
        std::size_t end = std::min(objs.size(), i + limit);
        std::vector<Value> params;
        int n = 0;
        std::string sets;
        for (auto* f : fields) {
            // Each field becomes one expression that selects by identifier, such as CASE id WHEN 1
            // THEN 'a' WHEN 2 THEN 'b' END, with the numbers and texts as placeholders. Values are
            // pushed in the very order in which the placeholders are numbered.
            std::string c = "CASE " + pkc;
            for (std::size_t k = i; k < end; ++k) {
                c += " WHEN " + d.placeholder(++n);
                params.push_back(record_id(meta, objs[k]));
                // Typed, because a parameter inside CASE has no column from which the engine could
                // take its type.
                c += " THEN " + d.typed_bind(column_of(*f), d.placeholder(++n));
                params.push_back(d.bind_value(f->column_kind, f->prepare(f->get(objs[k]))));
            }
            c += " END";
            sets += (sets.empty() ? "" : ", ") + d.quote(f->column) + " = " + c;
        }
        std::string in;
        // The WHERE list is essential: a CASE without a match yields NULL, so any row outside the
        // batch would lose its values.
        for (std::size_t k = i; k < end; ++k) {
            in += (in.empty() ? "" : ", ") + d.placeholder(++n);
            params.push_back(record_id(meta, objs[k]));
        }
        changed += db.execute(
            "UPDATE " + d.quote(meta.table) + " SET " + sets + " WHERE " + pkc + " IN (" + in + ")",
            params);
    }
    a.commit();
    return changed;
}

// ---- many-to-many ----

namespace {
// Unknown relations get the same message as unknown fields in field_or_throw.
const ManyToManyMeta& m2m_or_throw(const ModelMeta& meta, const std::string& rel) {
    const ManyToManyMeta* m = meta.m2m(rel);
    if (!m)
        throw DatabaseError("Could not find field name " + rel + " on model " + meta.model_name);
    return *m;
}
}  // namespace

// Returns the linked identifiers in ascending order, or an empty list for a record without links.
std::vector<std::int64_t> m2m_ids(const ModelMeta& meta, const void* obj, const std::string& rel,
                                  Database& db) {
    const auto& m = m2m_or_throw(meta, rel);
    const Dialect& d = db.dialect();
    std::vector<std::int64_t> out;
    for (auto& r : db.query("SELECT " + d.quote(m.to_column) + " FROM " + d.quote(m.through_table) +
                                " WHERE " + d.quote(m.from_column) + " = :p1 ORDER BY " +
                                d.quote(m.to_column),
                            {record_id(meta, obj)}))
        out.push_back(value_to_int(r[0]));
    return out;
}

void m2m_add(const ModelMeta& meta, const void* obj, const std::string& rel,
             const std::vector<std::int64_t>& ids, Database& db) {
    const auto& m = m2m_or_throw(meta, rel);
    const Dialect& d = db.dialect();
    // Links that exist are skipped, as are repeats within ids: with {1, 2} linked and {2, 3, 3}
    // given, only 3 is inserted, once.
    auto existing = m2m_ids(meta, obj, rel, db);
    std::vector<std::int64_t> added;
    Atomic a(db);
    for (auto id : ids) {
        if (std::find(existing.begin(), existing.end(), id) != existing.end() ||
            std::find(added.begin(), added.end(), id) != added.end())
            continue;
        db.execute("INSERT INTO " + d.quote(m.through_table) + " (" + d.quote(m.from_column) +
                       ", " + d.quote(m.to_column) + ") VALUES (:p1, :p2)",
                   {record_id(meta, obj), id});
        added.push_back(id);
    }
    a.commit();
    // Receivers get only the identifiers that are new, after the commit, and nothing is sent if
    // there were none.
    if (!added.empty()) meta.signals.m2m_changed.send(obj, "post_add", rel, added);
}

void m2m_remove(const ModelMeta& meta, const void* obj, const std::string& rel,
                const std::vector<std::int64_t>& ids, Database& db) {
    const auto& m = m2m_or_throw(meta, rel);
    const Dialect& d = db.dialect();
    // An empty IN () is not valid SQL, and with nothing to remove there is no signal either.
    if (ids.empty()) return;
    // The first placeholder is already taken by the record's identifier, so the list is numbered
    // from 2.
    int n = 1;
    std::vector<Value> params{record_id(meta, obj)};
    for (auto id : ids) params.push_back(id);
    db.execute("DELETE FROM " + d.quote(m.through_table) + " WHERE " + d.quote(m.from_column) +
                   " = :p1 AND " + d.quote(m.to_column) + " IN (" + placeholders(d, n, ids.size()) +
                   ")",
               params);
    // Carries the identifiers as they were asked for, including those that were not linked.
    meta.signals.m2m_changed.send(obj, "post_remove", rel, ids);
}

void m2m_clear(const ModelMeta& meta, const void* obj, const std::string& rel, Database& db) {
    const auto& m = m2m_or_throw(meta, rel);
    const Dialect& d = db.dialect();
    db.execute(
        "DELETE FROM " + d.quote(m.through_table) + " WHERE " + d.quote(m.from_column) + " = :p1",
        {record_id(meta, obj)});
    // Sent with an empty list, and also when the record had no links to clear.
    meta.signals.m2m_changed.send(obj, "post_clear", rel, {});
}

// Produces a random version 4 UUID as 36 characters of lower-case hex and hyphens. Each thread has
// its own generator, seeded on first use, so no lock is needed.
std::string generate_slug() {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    std::uint64_t a = gen(), b = gen();
    // Fixes four bits in the lowest 16 of a, which are printed as the third group, so that group
    // starts with 4. The next line sets the top two bits of b, so the fourth group starts with 8,
    // 9, a or b.
    a = (a & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
    b = (b & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
    return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xFFFF,
                       a & 0xFFFF, b >> 48, b & 0xFFFFFFFFFFFFULL);
}

}  // namespace kestrane::framework::db

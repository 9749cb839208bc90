/*
 * Turns template source into a tree of nodes and renders that tree against a stack of variable
 * scopes. The engine finds and caches templates; compiling cuts the text into tokens, parses them
 * into nodes with tags and filters already resolved, and lists the blocks for inheritance. A
 * render hangs a RenderState on the Context, climbs the extends chain to the root template while
 * gathering blocks, then runs the root's nodes, which append to one string. Compiled trees are
 * shared between renders, so per-render data belongs in Context and RenderState, and libraries
 * must be registered before templates that load them are compiled.
 */
#include "framework/templates/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

namespace kestrane::framework::templates {

void register_builtin_filters(Library& lib);  // filters.cpp

// The base class is initialised before the members, so the formatted text is built while
// template_name is still intact; only then is the string moved into template_name_. The bare
// message is kept apart from what(), so an error can be raised again under another name and line
// without nesting the prefixes.
TemplateError::TemplateError(std::string template_name, int line, const std::string& message)
    : std::runtime_error(fmt::format("{}, line {}: {}", template_name, line, message)),
      template_name_(std::move(template_name)),
      line_(line),
      message_(message) {}

// ---------------------------------------------------------------------------------------------
// Context

Context::Context(Value vars) {
    // Anything but an object becomes an empty scope, so the bottom of the stack can always be
    // searched by name.
    if (!vars.is_object()) vars = Value::object();
    scopes_.push_back({std::move(vars), {}});
}

// Searches from the innermost scope outwards and returns a pointer to the stored value, not a
// copy. The pointer lasts only as long as the entry it was found in: popping that scope or
// replacing the name ends it.
const Value* Context::find(const std::string& name) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
        // References are looked at before owned values of the same scope; set() and set_ref() each
        // remove the other kind, so a name has one meaning per scope.
        for (const auto& [n, p] : it->refs)
            if (n == name) return p;
        auto f = it->vars.find(name);
        if (f != it->vars.end()) return &*f;
    }
    return nullptr;
}

// Writes to the innermost scope only. A variable set inside a for, with or block body therefore
// vanishes when that scope is popped, and an outer variable of the same name shows through again.
void Context::set(const std::string& name, Value v) {
    auto& refs = scopes_.back().refs;
    // An older reference of this name has to go first: find() checks refs before vars, so it would
    // hide the value stored below.
    refs.erase(
        std::remove_if(refs.begin(), refs.end(), [&](const auto& r) { return r.first == name; }),
        refs.end());
    scopes_.back().vars[name] = std::move(v);
}

// Binds a name to a value owned by someone else, without copying it. The caller must keep *v alive
// and in place for as long as this scope can be read.
void Context::set_ref(const std::string& name, const Value* v) {
    auto& sc = scopes_.back();
    // A pushed scope may be null instead of an object, and then there is no owned entry to erase.
    if (sc.vars.is_object()) sc.vars.erase(name);
    // Rebinding an existing name swaps the pointer in place, so a loop that binds its variable on
    // each pass keeps one entry rather than adding one per item.
    for (auto& r : sc.refs) {
        if (r.first == name) {
            r.second = v;
            return;
        }
    }
    sc.refs.emplace_back(name, v);
}

// Copies the entries one by one through set(), which also drops references of the same names. A
// value that is not an object is ignored.
void Context::update(const Value& vars) {
    if (!vars.is_object()) return;
    for (auto it = vars.begin(); it != vars.end(); ++it) set(it.key(), it.value());
}

void Context::push(Value scope) {
    // Null is let through as a scope without variables; other values that are not objects are
    // replaced by an empty object.
    if (!scope.is_object() && !scope.is_null()) scope = Value::object();
    scopes_.push_back({std::move(scope), {}});
}

void Context::pop() {
    // The bottom scope is never removed, so back() on the stack stays valid even after one pop too
    // many.
    if (scopes_.size() > 1) scopes_.pop_back();
}

// Builds one object with copies of the visible variables. Scopes are walked from the outermost in,
// and later writes overwrite earlier ones, so the result agrees with find(): inner scopes win, and
// references win over owned values.
Value Context::flatten() const {
    Value out = Value::object();
    for (const auto& s : scopes_) {
        for (auto it = s.vars.begin(); it != s.vars.end(); ++it) out[it.key()] = it.value();
        for (const auto& [n, p] : s.refs) out[n] = *p;
    }
    return out;
}

Value TagArgs::get(size_t i, const std::string& name, Value fallback) const {
    // The position wins over the name: with args [5] and size=3, get(0, "size", 1) gives 5;
    // without the positional argument it gives 3, and with neither it gives 1.
    if (i < args.size()) return args[i];
    if (const Value* v = kwargs.find(name)) return *v;
    return fallback;
}

// ---------------------------------------------------------------------------------------------
// Library

Library& Library::filter(std::string name, FilterFn fn) {
    // Registering a name again replaces the earlier filter. Returning the library lets
    // registrations be chained.
    filters_[std::move(name)] = std::move(fn);
    return *this;
}

// The definition is filled in completely before it goes into the map as a shared pointer. Parsed
// tags hold the same pointer, so a definition stays alive for them even if the name is registered
// again. The check function, when given, runs while the template is parsed, not when it is
// rendered.
Library& Library::simple_tag(std::string name, SimpleTagFn fn, TagCheckFn check) {
    auto d = std::make_shared<TagDef>();
    d->kind = TagDef::Kind::Simple;
    d->simple = std::move(fn);
    d->check = std::move(check);
    tags_[std::move(name)] = std::move(d);
    return *this;
}

// The function only supplies variables; the markup comes from template_name, which is looked up at
// each render. The mode decides how much of the page's context that template sees.
Library& Library::inclusion_tag(std::string name, std::string template_name, InclusionTagFn fn,
                                IncludeContext mode, TagCheckFn check) {
    auto d = std::make_shared<TagDef>();
    d->kind = TagDef::Kind::Inclusion;
    d->inclusion = std::move(fn);
    d->template_name = std::move(template_name);
    d->mode = mode;
    d->check = std::move(check);
    tags_[std::move(name)] = std::move(d);
    return *this;
}

// A context tag writes nothing to the output: its function is called for what it does to the
// Context.
Library& Library::context_tag(std::string name, ContextTagFn fn, TagCheckFn check) {
    auto d = std::make_shared<TagDef>();
    d->kind = TagDef::Kind::Context;
    d->context = std::move(fn);
    d->check = std::move(check);
    tags_[std::move(name)] = std::move(d);
    return *this;
}

// The parser reads the tag's body up to end_name, and the function receives a callable that
// renders this body on demand.
Library& Library::block_tag(std::string name, std::string end_name, BlockTagFn fn,
                            TagCheckFn check) {
    auto d = std::make_shared<TagDef>();
    d->kind = TagDef::Kind::Block;
    d->block = std::move(fn);
    d->end_name = std::move(end_name);
    d->check = std::move(check);
    tags_[std::move(name)] = std::move(d);
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Rendering state

namespace detail {
struct BlockNode;
}

// Holds what belongs to one template render. An include or inclusion tag gets a state of its own,
// so its blocks, cycles and block.super levels do not mix with those of the page. The states are
// built with brace lists in field order, so reordering the fields means changing each of those
// places.
struct RenderState {
    const Engine& engine;
    // Filled by render_template_into before any node runs. If a child and its base both define
    // "title", the entry is [child's block, base's block].
    std::map<std::string, std::vector<const detail::BlockNode*>> blocks;  // most derived first
    // The block levels being rendered, innermost last: what {{ block.super }} renders.
    struct Level {
        // Points at the list inside the blocks map. Those lists are complete before rendering
        // starts, so the pointer stays good while levels are on the stack.
        const std::vector<const detail::BlockNode*>* list;
        size_t index;
        Context* ctx;
    };
    std::vector<Level> super_stack;
    // How many times each cycle tag has run, keyed by the address of its node.
    std::map<const void*, size_t> cycles;
    // Number of includes and inclusion tags around this render, compared with max_include_depth.
    // Inheritance has its own counter in render_template_into.
    int depth = 0;
};

namespace detail {

// A node is const while rendering because one cached template may be rendered by several threads
// at once. Anything that changes during a render goes into the Context or its RenderState;
// UrlNode's cached address is the exception and has its own locking.
struct Node {
    // The template the node was parsed from. With inheritance, nodes of several templates run in
    // one render, so errors take the name from the node.
    std::string tname;
    int line = 0;
    virtual ~Node() = default;
    virtual void render(std::string& out, Context& ctx) const = 0;
};

// An error raised by a node that leaves out its position; render_nodes adds the template name and
// line.
class Failure : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs the nodes in order and gives errors a position. Bodies are rendered through this function
// too, so the innermost node that failed names the error and the outer calls pass it on unchanged.
// Text already appended to out stays there after a failure.
void render_nodes(const NodeList& nodes, std::string& out, Context& ctx) {
    for (const auto& n : nodes) {
        try {
            n->render(out, ctx);
        } catch (const TemplateDoesNotExist& e) {
            // Name the template that asked for the missing one, not the missing one itself.
            if (e.line() == 0) throw TemplateDoesNotExist(n->tname, n->line, e.message());
            // The line is no longer 0, so an inner call has already put the asking template's name
            // on it.
            throw;
        } catch (const TemplateError&) {
            throw;
        } catch (const std::exception& e) {
            throw TemplateError(n->tname, n->line, e.what());
        }
    }
}

// ----- expressions -----

struct Operand {
    // When set, literal holds the value and path is empty; otherwise path holds at least one name.
    // For example, user.tags.0 becomes ["user", "tags", "0"].
    bool is_literal = false;
    Value literal;
    std::vector<std::string> path;  // variable lookup
};

// A base value and the filters applied to it from left to right. The expression
// x|default:"-"|upper has base x and two calls, the first with a literal argument.
struct FilterExpr {
    Operand base;
    struct Call {
        std::string name;
        // Points into the library that supplied the filter, so that library has to outlive the
        // template.
        const FilterFn* fn;
        std::optional<Operand> arg;
        std::optional<Value> literal_arg;  // the argument when it is a literal, made once
    };
    std::vector<Call> calls;
};

// Frames a placeholder in the rendered text; render_slots cuts the output at these marks.
constexpr char kSlotMark = '\x1a';
constexpr const char* kSlotKey = "__slot__";

// A slot is recognised by its shape: an object whose single member is the slot key.
bool is_slot(const Value& v) {
    return v.is_object() && v.size() == 1 && v.contains(kSlotKey);
}

// One step of a dotted path. Returns a pointer into cur when the member exists there, &tmp when
// the value had to be built, and nullptr when there is no such member.
const Value* lookup_member(const Value& cur, const std::string& key, Value& tmp) {
    if (cur.is_object()) {
        auto f = cur.find(key);
        if (f != cur.end()) return &*f;
        // Real members were tried first, so an object with its own "items" key yields that value.
        // Otherwise {"a": 1} gives [["a", 1]] for items, ["a"] for keys and [1] for values.
        if (key == "items") {
            tmp = Value::array();
            for (auto it = cur.begin(); it != cur.end(); ++it)
                tmp.push_back(Value::array({it.key(), it.value()}));
            return &tmp;
        }
        if (key == "keys" || key == "values") {
            tmp = Value::array();
            for (auto it = cur.begin(); it != cur.end(); ++it)
                tmp.push_back(key == "keys" ? Value(it.key()) : it.value());
            return &tmp;
        }
        return nullptr;
    }
    // Arrays are indexed by a path part made of digits: for [7, 8], x.1 is 8 and x.2 counts as
    // missing.
    if (cur.is_array() && !key.empty() && std::all_of(key.begin(), key.end(), ::isdigit)) {
        size_t i = std::stoul(key);
        if (i < cur.size()) return &cur[i];
    }
    return nullptr;
}

// The next level of a block below the one being rendered (empty text at the last level).
std::string render_super(const RenderState::Level& level);

// A pointer to the operand's value: into the context, the operand's literal, or `tmp` for values
// made on the way (block.super, .items). nullptr when the variable is missing.
const Value* resolve_ptr(const Operand& op, const Context& ctx, Value& tmp) {
    // The literal lives in the parsed tree, so handing out its address costs no copy.
    if (op.is_literal) return &op.literal;
    // Inside a block this pair of names is taken before any context variable called "block". The
    // text was escaped as it was rendered, so it is marked with safe() to keep the variable tag
    // from escaping it again.
    if (op.path.size() == 2 && op.path[0] == "block" && op.path[1] == "super" && ctx.state &&
        !ctx.state->super_stack.empty()) {
        tmp = safe(render_super(ctx.state->super_stack.back()));
        return &tmp;
    }
    const Value* cur = ctx.find(op.path[0]);
    if (!cur) return nullptr;
    for (size_t i = 1; i < op.path.size(); ++i) {
        // Each step builds into its own scratch value, because cur may already point into tmp: in
        // x.items.0, writing the next step straight into tmp would destroy the value being read.
        Value scratch;
        const Value* next = lookup_member(*cur, op.path[i], scratch);
        if (!next) return nullptr;
        if (next == &scratch) {
            // The built value must outlive this pass of the loop, so it is moved out of scratch
            // before cur is pointed at it.
            tmp = std::move(scratch);
            next = &tmp;
        }
        cur = next;
    }
    // Counts the read of a placeholder. Only a plain variable tag adds the matching write, so a
    // slot passed to a filter, a condition or a tag argument leaves the counts unequal and
    // render_slots gives up.
    if (ctx.slots && is_slot(*cur)) ++ctx.slot_reads;
    return cur;
}

// Like resolve_ptr, but the caller owns the result. An empty optional means the variable is
// missing, which the caller can tell from a variable that is null.
std::optional<Value> resolve(const Operand& op, const Context& ctx) {
    Value tmp;
    const Value* p = resolve_ptr(op, ctx, tmp);
    if (!p) return std::nullopt;
    return p == &tmp ? std::move(tmp) : *p;
}

// The expression's value without copying where it can: a reference into the context, or `tmp`.
const Value& eval_ref(const FilterExpr& e, const Context& ctx, const Engine& engine, Value& tmp) {
    Value scratch;
    const Value* cur = resolve_ptr(e.base, ctx, scratch);
    if (cur == &scratch) {
        tmp = std::move(scratch);
        cur = &tmp;
    }
    if (!cur) {
        // A missing variable becomes string_if_invalid before the filters run, so a filter such as
        // default receives that text as its input.
        tmp = engine.options().string_if_invalid;
        cur = &tmp;
    }
    for (const auto& c : e.calls) {
        if (c.literal_arg) {
            // The result is kept in next until the call has returned, since cur may refer to tmp,
            // which is the filter's input.
            Value next = (*c.fn)(*cur, c.literal_arg, ctx);
            tmp = std::move(next);
            cur = &tmp;
            continue;
        }
        std::optional<Value> arg;
        if (c.arg) {
            auto a = resolve(*c.arg, ctx);
            // An argument that names a missing variable is passed as string_if_invalid, not left
            // out, so the filter can still tell it from a call without an argument.
            arg = a ? std::move(*a) : Value(engine.options().string_if_invalid);
        }
        Value next = (*c.fn)(*cur, arg, ctx);
        tmp = std::move(next);
        cur = &tmp;
    }
    return *cur;
}

// The owning form of eval_ref: a value built on the way is moved out, and one that lives in the
// context or the parsed tree is copied.
Value eval(const FilterExpr& e, const Context& ctx, const Engine& engine) {
    Value tmp;
    const Value& v = eval_ref(e, ctx, engine, tmp);
    return &v == &tmp ? std::move(tmp) : v;
}

// ----- if expressions -----

struct Cond {
    // Value is a leaf that uses only the value field; Not uses only a; the other operators use
    // both a and b.
    enum class Op {
        Value,
        Or,
        And,
        Not,
        In,
        NotIn,
        Eq,
        Ne,
        Lt,
        Gt,
        Le,
        Ge,
        Is,
        IsNot
    } op = Op::Value;
    FilterExpr value;
    std::unique_ptr<Cond> a, b;
};

bool numeric(const Value& v) {
    return v.is_number() || v.is_boolean();
}

// Gives a negative, zero or positive result for two numbers or two strings. For other pairs ok is
// false and the returned 0 means nothing, so callers that order values must test ok first.
int compare(const Value& a, const Value& b, bool& ok) {
    ok = true;
    if (numeric(a) && numeric(b)) {
        // Booleans take part as 0 and 1 and numbers are compared as doubles, so True equals 1 and
        // 1 equals 1.0.
        double x = a.is_boolean() ? a.get<bool>() : a.get<double>();
        double y = b.is_boolean() ? b.get<bool>() : b.get<double>();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (a.is_string() && b.is_string())
        return a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
    ok = false;
    return 0;
}

// The meaning of "in" depends on the right-hand side: a substring for text, an equal element for
// an array, a key for an object. Other kinds contain nothing, so "in" is false and "not in" is
// true for them.
bool contains(const Value& hay, const Value& needle) {
    if (hay.is_string())
        return needle.is_string() && hay.get_ref<const std::string&>().find(
                                         needle.get_ref<const std::string&>()) != std::string::npos;
    if (hay.is_array()) return std::find(hay.begin(), hay.end(), needle) != hay.end();
    if (hay.is_object()) return needle.is_string() && hay.contains(needle.get<std::string>());
    return false;
}

const Value& eval_cond_value(const Cond& c, const Context& ctx, const Engine& engine, Value& tmp);

bool eval_cond(const Cond& c, const Context& ctx, const Engine& engine) {
    using Op = Cond::Op;
    // Separate storage for the two sides: x and y may refer to tx and ty, and both have to be
    // alive when they are compared.
    Value tx, ty;
    switch (c.op) {
        case Op::Value:
            return truthy(eval_ref(c.value, ctx, engine, tx));
        case Op::Or:
            // Short-circuits like C++: the right side is not evaluated when the left side already
            // decides. The result is a boolean, not one of the operands.
            return eval_cond(*c.a, ctx, engine) || eval_cond(*c.b, ctx, engine);
        case Op::And:
            return eval_cond(*c.a, ctx, engine) && eval_cond(*c.b, ctx, engine);
        case Op::Not:
            return !eval_cond(*c.a, ctx, engine);
        default:
            break;
    }
    const Value& x = eval_cond_value(*c.a, ctx, engine, tx);
    const Value& y = eval_cond_value(*c.b, ctx, engine, ty);
    bool ok = false;
    switch (c.op) {
        case Op::In:
            return contains(y, x);
        case Op::NotIn:
            return !contains(y, x);
        case Op::Eq:
            // Two numeric values go through compare(), so booleans and numbers can be equal; other
            // pairs use the value type's own equality.
            return numeric(x) && numeric(y) ? compare(x, y, ok) == 0 : x == y;
        case Op::Ne:
            return numeric(x) && numeric(y) ? compare(x, y, ok) != 0 : x != y;
        case Op::Is:
            // Holds only for equal nulls or equal booleans. It serves tests such as "x is None";
            // for two equal numbers or strings it is false.
            return x == y && (x.is_null() || x.is_boolean());
        case Op::IsNot:
            return !(x == y && (x.is_null() || x.is_boolean()));
        case Op::Lt: {
            int r = compare(x, y, ok);
            // Values that cannot be ordered, such as a string and a number, make all four ordering
            // operators false, so "a < b" and "a >= b" can both fail.
            return ok && r < 0;
        }
        case Op::Gt: {
            int r = compare(x, y, ok);
            return ok && r > 0;
        }
        case Op::Le: {
            int r = compare(x, y, ok);
            return ok && r <= 0;
        }
        case Op::Ge: {
            int r = compare(x, y, ok);
            return ok && r >= 0;
        }
        default:
            return false;
    }
}

const Value& eval_cond_value(const Cond& c, const Context& ctx, const Engine& engine, Value& tmp) {
    if (c.op == Cond::Op::Value) return eval_ref(c.value, ctx, engine, tmp);
    tmp = eval_cond(c, ctx, engine);
    return tmp;
}

// ----- nodes -----

struct TextNode : Node {
    std::string text;
    void render(std::string& out, Context&) const override { out += text; }
};

// Writes one variable tag. The cases are ordered so that common values go out without an
// intermediate string, and render_value handles what is left.
struct VarNode : Node {
    FilterExpr expr;
    const Engine* engine;
    void render(std::string& out, Context& ctx) const override {
        Value tmp;
        const Value& v = eval_ref(expr, ctx, *engine, tmp);
        // Only a slot without filters can be left as a placeholder, since a filter would need the
        // real value. For slot 3 with autoescape on, the output is the mark, "3", "e" and the
        // mark; with autoescape off the flag is "r".
        if (ctx.slots && expr.calls.empty() && is_slot(v)) {
            ++ctx.slot_writes;
            out += kSlotMark;
            out += std::to_string(v[kSlotKey].get<int>());
            out += ctx.autoescape ? 'e' : 'r';
            out += kSlotMark;
            return;
        }
        if (v.is_string()) {
            const auto& str = v.get_ref<const std::string&>();
            if (ctx.autoescape)
                append_escaped(out, str);
            else
                out += str;
            return;
        }
        if (v.is_object()) {
            // Trusted markup goes out as it is.
            auto h = v.find("__html__");
            if (h != v.end() && h->is_string()) {
                out += h->get_ref<const std::string&>();
                return;
            }
        }
        if (v.is_number_integer()) {  // digits and a sign: nothing to escape
            out += to_text(v);
            return;
        }
        out += render_value(v, ctx.autoescape);
    }
};

// Renders the first branch whose condition holds and no other. The parser puts the else branch
// last, and without one the tag may write nothing.
struct IfNode : Node {
    std::vector<std::pair<std::unique_ptr<Cond>, NodeList>> branches;  // null cond = else
    const Engine* engine;
    void render(std::string& out, Context& ctx) const override {
        for (const auto& [cond, body] : branches) {
            if (!cond || eval_cond(*cond, ctx, *engine)) {
                render_nodes(body, out, ctx);
                return;
            }
        }
    }
};

// Repeats its body for each item in a scope of its own, binding the loop variables by reference.
// There are two paths: a short one when nothing in the body can see "forloop", and one that keeps
// the counters up to date.
struct ForNode : Node {
    std::vector<std::string> vars;
    FilterExpr seq;
    bool reversed = false;
    NodeList body, empty;
    const Engine* engine;
    // Whether anything in the loop may read "forloop": set by the parser, which sees every tag
    // and variable of the body. Loops that never do skip building it.
    bool uses_forloop = true;
    void render(std::string& out, Context& ctx) const override {
        Value tmp;
        const Value& s = eval_ref(seq, ctx, *engine, tmp);
        // The sequence stays where it is (an outer scope, or tmp) while the loop binds references
        // to its items: the body can only change the loop's own scope and those inside it.
        Value owned = Value::array();
        const Value* items_ptr = &owned;
        // An array is used where it is. Looping over an object gives its keys, but marked-up safe
        // text is an object too and must not be walked as a mapping. Whatever cannot be looped
        // over leaves owned empty, so the empty branch is rendered.
        if (s.is_array()) {
            items_ptr = &s;
        } else if (s.is_object() && !is_safe(s)) {
            for (auto it = s.begin(); it != s.end(); ++it) owned.push_back(it.key());
        } else if (s.is_string()) {
            for (char c : s.get<std::string>()) owned.push_back(std::string(1, c));
        }
        const Value& items = *items_ptr;
        if (items.empty()) {
            render_nodes(empty, out, ctx);
            return;
        }
        if (!uses_forloop) {
            ScopeGuard guard(ctx);
            static const Value null_value;
            for (size_t k = 0, n = items.size(); k < n; ++k) {
                const Value& item = items[reversed ? n - 1 - k : k];
                if (vars.size() == 1) {
                    // With one variable the whole item is bound, even if it is an array.
                    ctx.set_ref(vars[0], &item);
                } else {
                    // Several variables unpack the item: for "k, v" the item ["a", 1] binds k to
                    // "a" and v to 1, while ["a"] or an item that is not an array leaves the
                    // missing names null.
                    for (size_t j = 0; j < vars.size(); ++j)
                        ctx.set_ref(vars[j],
                                    item.is_array() && j < item.size() ? &item[j] : &null_value);
                }
                render_nodes(body, out, ctx);
            }
            return;
        }
        // A loop whose body may read its counters writes rows that differ from each other: a
        // rendering with placeholders cannot stand for it.
        if (ctx.slots) ++ctx.slot_reads;
        // Looked up before this loop has its own "forloop", so it finds the enclosing loop's
        // object. That object is copied into parentloop, because the outer one keeps changing in
        // later passes.
        const Value* parent = ctx.find("forloop");
        Value loop = {{"counter", 0},
                      {"counter0", 0},
                      {"revcounter", 0},
                      {"revcounter0", 0},
                      {"first", false},
                      {"last", false},
                      {"parentloop", parent ? *parent : Value::object()}};
        ScopeGuard guard(ctx);
        ctx.set("forloop", std::move(loop));
        const size_t n = items.size();
        // The loop's own scope holds "forloop"; its members are updated in place (map nodes do not
        // move).
        Value* fl = const_cast<Value*>(ctx.find("forloop"));
        Value *counter = nullptr, *counter0 = nullptr, *revcounter = nullptr,
              *revcounter0 = nullptr, *first = nullptr, *last = nullptr;
        // Keeps direct pointers to the counters so that each pass writes six values without
        // looking up names. It also restores the members if the body replaced "forloop" with
        // something else.
        auto bind_members = [&] {
            if (!fl->is_object()) *fl = Value::object();
            counter = &(*fl)["counter"];
            counter0 = &(*fl)["counter0"];
            revcounter = &(*fl)["revcounter"];
            revcounter0 = &(*fl)["revcounter0"];
            first = &(*fl)["first"];
            last = &(*fl)["last"];
        };
        bind_members();
        for (size_t k = 0; k < n; ++k) {
            // Only the item order is reversed; the counters still run forward. With three items
            // the first pass has counter 1, counter0 0, revcounter 3, revcounter0 2 and first
            // true, whichever end it starts from.
            size_t i = reversed ? n - 1 - k : k;
            // A tag in the body may have replaced "forloop" in this scope: find its members again.
            if (!fl->is_object() || &(*fl)["counter"] != counter) bind_members();
            *counter = k + 1;
            *counter0 = k;
            *revcounter = n - k;
            *revcounter0 = n - k - 1;
            *first = k == 0;
            *last = k + 1 == n;
            static const Value null_value;
            if (vars.size() == 1) {
                ctx.set_ref(vars[0], &items[i]);
            } else {
                const Value& item = items[i];
                for (size_t j = 0; j < vars.size(); ++j)
                    ctx.set_ref(vars[j],
                                item.is_array() && j < item.size() ? &item[j] : &null_value);
            }
            render_nodes(body, out, ctx);
        }
    }
};

struct WithNode : Node {
    std::vector<std::pair<std::string, FilterExpr>> binds;
    NodeList body;
    const Engine* engine;
    void render(std::string& out, Context& ctx) const override {
        Value scope = Value::object();
        // The expressions are evaluated before the new scope exists. In "with a=1 b=a", b
        // therefore gets the outer a, not 1.
        for (const auto& [name, e] : binds) scope[name] = eval(e, ctx, *engine);
        ScopeGuard g(ctx, std::move(scope));
        render_nodes(body, out, ctx);
    }
};

// Marks a place that derived templates can fill. The node met in the root template supplies the
// name, and the body comes from the list of blocks gathered for that name.
struct BlockNode : Node {
    std::string name;
    NodeList body;
    void render_level(const std::vector<const BlockNode*>& list, size_t i, std::string& out,
                      Context& ctx) const {
        RenderState* st = ctx.state;
        // Records which level is running, so that block.super inside the body knows what comes
        // next.
        st->super_stack.push_back({&list, i, &ctx});
        struct Pop {
            RenderState* st;
            // Runs on exceptions too, so the stack of levels matches the blocks being rendered
            // however the body ends.
            ~Pop() { st->super_stack.pop_back(); }
        } pop{st};
        ScopeGuard g(ctx);
        render_nodes(list[i]->body, out, ctx);
    }
    void render(std::string& out, Context& ctx) const override {
        // Without a render state there is no inheritance to consult, so the block renders its own
        // body.
        if (!ctx.state) {
            render_nodes(body, out, ctx);
            return;
        }
        auto it = ctx.state->blocks.find(name);
        if (it == ctx.state->blocks.end() || it->second.empty()) {
            render_nodes(body, out, ctx);
            return;
        }
        // Level 0 is the most derived block; each block.super in it moves one level up, until the
        // list ends.
        render_level(it->second, 0, out, ctx);
    }
};

std::string render_super(const RenderState::Level& level) {
    std::string s;
    // With the list [child, base], the child at index 0 renders base at index 1, and at index 1
    // nothing is left and the text stays empty. The arguments are taken from level before
    // render_level pushes onto super_stack, which may move the element that level refers to.
    if (level.index + 1 < level.list->size())
        (*level.list)[level.index]->render_level(*level.list, level.index + 1, s, *level.ctx);
    return s;
}

// Never part of the node list: the parser hands it over separately, and render_template_into
// evaluates parent to find the next template. Its render is therefore empty.
struct ExtendsNode : Node {
    FilterExpr parent;
    const Engine* engine;
    void render(std::string&, Context&) const override {}
};

void render_template_into(const Template& t, std::string& out, Context& ctx);

// Renders another template in place. By default it shares the page's context with an extra scope
// on top; with "only" it gets a new context holding just the bound names and the CSRF token.
struct IncludeNode : Node {
    FilterExpr name;
    std::vector<std::pair<std::string, FilterExpr>> binds;
    bool only = false;
    const Engine* engine;
    void render(std::string& out, Context& ctx) const override {
        // The name is an expression evaluated on each render, so a variable can choose the
        // template.
        Value n = eval(name, ctx, *engine);
        if (!n.is_string()) throw Failure("include: the template name is not text");
        auto t = engine->get_template(n.get<std::string>());
        Value scope = Value::object();
        // The bindings are evaluated in the including page's context, before the included
        // template's scope is pushed.
        for (const auto& [k, e] : binds) scope[k] = eval(e, ctx, *engine);
        if (ctx.state && ctx.state->depth >= engine->options().max_include_depth)
            throw Failure("include: nested too deeply");
        // A state of its own keeps the included template's blocks from overriding the page's. A
        // render without a state counts this as level 1.
        RenderState sub{*engine, {}, {}, {}, ctx.state ? ctx.state->depth + 1 : 1};
        if (only) {
            Context fresh(std::move(scope));
            // A new Context starts with its defaults, so the settings that shape the output are
            // carried over by hand.
            fresh.extras = ctx.extras;
            fresh.autoescape = ctx.autoescape;
            // The page's values outlive the fragment: read where they are.
            if (auto* c = ctx.find("csrf_token")) fresh.set_ref("csrf_token", c);
            fresh.state = &sub;
            fresh.options = ctx.options;
            render_template_into(*t, out, fresh);
            return;
        }
        // sub lives on this stack frame, so the previous state has to be put back on both the
        // normal and the failing way out.
        RenderState* saved = ctx.state;
        ctx.state = &sub;
        ScopeGuard g(ctx, std::move(scope));
        try {
            render_template_into(*t, out, ctx);
        } catch (...) {
            ctx.state = saved;
            throw;
        }
        ctx.state = saved;
    }
};

// Asks the configured resolver for a route's address and writes it, or stores it in a variable
// when "as" is used. A route with only literal parts is resolved once and then served from
// fixed_seen.
struct UrlNode : Node {
    FilterExpr name;
    std::vector<FilterExpr> args;
    // The arguments' texts when every one is a literal, made once.
    std::optional<std::vector<std::string>> literal_args;
    // A literal route with literal arguments written out: its address, resolved once (routes
    // are all added before pages are served, and a route's address never changes).
    bool fixed = false;
    // The mutex guards the one write of fixed_url. Readers skip it: they load fixed_seen, and the
    // acquire and release pair makes the finished string visible to them. The string is never
    // replaced, so the pointer holds as long as the node does.
    mutable std::mutex fixed_mutex;
    mutable std::unique_ptr<const std::string> fixed_url;
    mutable std::atomic<const std::string*> fixed_seen{nullptr};
    std::vector<std::pair<std::string, FilterExpr>> kwargs;
    std::string as;
    const Engine* engine;
    void render(std::string& out, Context& ctx) const override {
        if (!engine->url_resolver()) throw Failure("url: no route resolver is configured");
        if (const std::string* known = fixed ? fixed_seen.load(std::memory_order_acquire) : nullptr)
            return write(out, ctx, *known);
        Value tmp;
        // The route name is nearly always a literal: use it where it lies.
        const Value& nv = eval_ref(name, ctx, *engine, tmp);
        std::string n_owned;
        const std::string* n = nullptr;
        // A name held in tmp is copied into n_owned, because tmp is used again below for the
        // keyword arguments.
        if (nv.is_string() && &nv != &tmp) {
            n = &nv.get_ref<const std::string&>();
        } else {
            n_owned = to_text(nv);
            n = &n_owned;
        }
        std::vector<std::string> a;
        if (!literal_args) {
            a.reserve(args.size());
            for (const auto& e : args) {
                Value t;
                const Value& v = eval_ref(e, ctx, *engine, t);
                a.push_back(v.is_string() ? v.get_ref<const std::string&>() : to_text(v));
            }
        }
        std::map<std::string, std::string> kw;
        for (const auto& [k, e] : kwargs) kw[k] = to_text(eval_ref(e, ctx, *engine, tmp));
        std::string url = engine->url_resolver()(*n, literal_args ? *literal_args : a, kw);
        if (!as.empty()) {
            // Stores the address unescaped; escaping happens when the variable is written out.
            ctx.set(as, std::move(url));
            return;
        }
        if (fixed) {
            std::lock_guard lock(fixed_mutex);
            // Several threads may resolve the address at the same time on first use; the first to
            // take the lock stores its result and the others keep their local copy for this one
            // write.
            if (!fixed_url) {
                fixed_url = std::make_unique<const std::string>(url);
                fixed_seen.store(fixed_url.get(), std::memory_order_release);
            }
        }
        write(out, ctx, url);
    }
    static void write(std::string& out, const Context& ctx, const std::string& url) {
        if (ctx.autoescape)
            append_escaped(out, url);
        else
            out += url;
    }
};

struct CsrfNode : Node {
    void render(std::string& out, Context& ctx) const override {
        const Value* t = ctx.find("csrf_token");
        // Without a token nothing is written, not even an empty field.
        if (!t || !t->is_string() || t->get_ref<const std::string&>().empty()) return;
        out += "<input type=\"hidden\" name=\"csrfmiddlewaretoken\" value=\"";
        out += escape_html(t->get_ref<const std::string&>());
        out += "\">";
    }
};

struct NopNode : Node {
    void render(std::string&, Context&) const override {}
};

// Switches escaping for its body and restores the earlier setting even if the body throws, so
// nested tags return to the value around them.
struct AutoescapeNode : Node {
    bool on = true;
    NodeList body;
    void render(std::string& out, Context& ctx) const override {
        bool saved = ctx.autoescape;
        ctx.autoescape = on;
        try {
            render_nodes(body, out, ctx);
        } catch (...) {
            ctx.autoescape = saved;
            throw;
        }
        ctx.autoescape = saved;
    }
};

struct SpacelessNode : Node {
    NodeList body;
    void render(std::string& out, Context& ctx) const override {
        // The body is rendered into its own string because blanks can only be removed between tags
        // once the whole text is known. "<b> <i>" becomes "<b><i>", while blanks next to text
        // stay, apart from those at both ends.
        std::string s;
        render_nodes(body, s, ctx);
        static const std::regex between(">\\s+<");
        s = std::regex_replace(s, between, "><");
        auto b = s.find_first_not_of(" \t\r\n");
        auto e = s.find_last_not_of(" \t\r\n");
        if (b != std::string::npos) out += s.substr(b, e - b + 1);
    }
};

struct NowNode : Node {
    std::string format;
    const Engine* engine;
    void render(std::string& out, Context& ctx) const override {
        auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
        std::string s = format_date(Value(now), format, engine->options().time_zone);
        out += ctx.autoescape ? escape_html(s) : s;
    }
};

// Writes the first value that counts as true and leaves the rest unevaluated; if there is none,
// nothing is written.
struct FirstofNode : Node {
    std::vector<FilterExpr> exprs;
    const Engine* engine;
    void render(std::string& out, Context& ctx) const override {
        for (const auto& e : exprs) {
            Value v = eval(e, ctx, *engine);
            if (truthy(v)) {
                out += render_value(v, ctx.autoescape);
                return;
            }
        }
    }
};

// Writes the next of its values on each run within one render: with two values the runs give the
// first, the second, then the first again. The position is kept in the RenderState, so a new
// render or include starts from the first value.
struct CycleNode : Node {
    std::vector<FilterExpr> values;
    const Engine* engine;
    void render(std::string& out, Context& ctx) const override {
        if (values.empty() || !ctx.state) return;
        // A map keeps its elements in place, so this reference holds even if evaluating the value
        // adds other cycles.
        size_t& i = ctx.state->cycles[this];
        Value tmp;
        const Value& v = eval_ref(values[i % values.size()], ctx, *engine, tmp);
        ++i;
        if (v.is_string()) {
            if (ctx.autoescape)
                append_escaped(out, v.get_ref<const std::string&>());
            else
                out += v.get_ref<const std::string&>();
            return;
        }
        out += render_value(v, ctx.autoescape);
    }
};

// A tag from a library. The definition says how to run it, the expressions are evaluated anew for
// each render, and bits keeps the raw words for the function to inspect.
struct CustomTagNode : Node {
    std::shared_ptr<const Library::TagDef> def;
    std::string tag_name;
    std::vector<FilterExpr> args;
    std::vector<std::pair<std::string, FilterExpr>> kwargs;
    std::vector<std::string> bits;
    std::string as;
    NodeList body;
    const Engine* engine;

    // Simple and inclusion tags read their arguments where the page holds them; context and block
    // tags change the page's variables (or render a body that does), so theirs are copies.
    TagArgs evaluate(const Context& ctx) const {
        using K = Library::TagDef::Kind;
        const bool in_place = def->kind == K::Simple || def->kind == K::Inclusion;
        TagArgs t(bits);
        t.args.reserve(args.size());
        for (const auto& e : args) {
            if (!in_place) {
                t.args.append(eval(e, ctx, *engine));
                continue;
            }
            Value tmp;
            const Value& v = eval_ref(e, ctx, *engine, tmp);
            // A value built in tmp would die with this pass, so the arguments take it over; other
            // values are passed by address.
            if (&v == &tmp)
                t.args.append(std::move(tmp));
            else
                t.args.push_ref(&v);
        }
        for (const auto& [k, e] : kwargs) {
            if (!in_place) {
                t.kwargs.add(k, eval(e, ctx, *engine));
                continue;
            }
            Value tmp;
            const Value& v = eval_ref(e, ctx, *engine, tmp);
            if (&v == &tmp)
                t.kwargs.add(k, std::move(tmp));
            else
                t.kwargs.add_ref(k, &v);
        }
        return t;
    }

    void render(std::string& out, Context& ctx) const override {
        using K = Library::TagDef::Kind;
        const TagArgs a = evaluate(ctx);
        switch (def->kind) {
            case K::Simple: {
                Value v = def->simple(ctx, a);
                if (!as.empty()) {
                    // Keeps the value itself, without turning it into text or escaping it, in the
                    // innermost scope.
                    ctx.set(as, std::move(v));
                    return;
                }
                out += render_value(v, ctx.autoescape);
                return;
            }
            case K::Context:
                def->context(ctx, a);
                return;
            case K::Block: {
                // The body is rendered when the function calls this, so the function can skip it,
                // repeat it or change variables first. It writes to a separate string, and what
                // reaches the page is the function's own result.
                auto body_fn = [this, &ctx]() {
                    std::string s;
                    render_nodes(body, s, ctx);
                    return s;
                };
                out += def->block(ctx, a, body_fn);
                return;
            }
            case K::Inclusion: {
                // The function runs before the depth check and before the new scope exists, so it
                // sees the page's context as it stands at the tag.
                Value vars = def->inclusion(ctx, a);
                auto t = engine->get_template(def->template_name);
                if (ctx.state && ctx.state->depth >= engine->options().max_include_depth)
                    throw Failure("inclusion tag nested too deeply");
                RenderState sub{*engine, {}, {}, {}, ctx.state ? ctx.state->depth + 1 : 1};
                // In Page mode the fragment sees the page's variables with the function's on top.
                // The other modes start from a fresh context, where a request or token supplied by
                // the function takes precedence over the page's.
                if (def->mode == IncludeContext::Page) {
                    RenderState* saved = ctx.state;
                    ctx.state = &sub;
                    ScopeGuard g(ctx, std::move(vars));
                    try {
                        render_template_into(*t, out, ctx);
                    } catch (...) {
                        ctx.state = saved;
                        throw;
                    }
                    ctx.state = saved;
                    return;
                }
                Context fresh(std::move(vars));
                fresh.extras = ctx.extras;
                fresh.autoescape = ctx.autoescape;
                // The page's values outlive the fragment: read where they are.
                if (auto* c = ctx.find("csrf_token"); c && !fresh.find("csrf_token"))
                    fresh.set_ref("csrf_token", c);
                if (def->mode == IncludeContext::RequestOnly) {
                    if (auto* r = ctx.find("request"); r && !fresh.find("request"))
                        fresh.set_ref("request", r);
                }
                fresh.state = &sub;
                fresh.options = ctx.options;
                render_template_into(*t, out, fresh);
                return;
            }
        }
    }
};

// ---------------------------------------------------------------------------------------------
// Lexer

struct Token {
    enum class Type { Text, Var, Block, Comment } type;
    std::string content;
    int line;
};

// Returns empty text for input made only of blanks.
std::string trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

// Cuts the source into text, variable, block and comment tokens. Each carries the line on which it
// starts, and tag contents are trimmed. "Hi {{ x }}!" gives the text "Hi ", the variable "x" and
// the text "!".
std::vector<Token> tokenize(const std::string& src, const std::string& tname) {
    std::vector<Token> out;
    size_t pos = 0;
    int line = 1;
    auto count_lines = [](std::string_view s) {
        return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
    };
    while (pos < src.size()) {
        size_t open = src.find('{', pos);
        // A brace opens a tag only when followed by another brace, a percent sign or a hash; other
        // braces, as in scripts and styles, remain text.
        while (open != std::string::npos && open + 1 < src.size() && src[open + 1] != '{' &&
               src[open + 1] != '%' && src[open + 1] != '#') {
            open = src.find('{', open + 1);
        }
        if (open == std::string::npos || open + 1 >= src.size()) {
            out.push_back({Token::Type::Text, src.substr(pos), line});
            break;
        }
        if (open > pos) {
            out.push_back({Token::Type::Text, src.substr(pos, open - pos), line});
            line += count_lines(std::string_view(src).substr(pos, open - pos));
        }
        char kind = src[open + 1];
        std::string closer = kind == '{' ? "}}" : (kind == '%' ? "%}" : "#}");
        size_t close = src.find(closer, open + 2);
        if (close == std::string::npos) {
            throw TemplateSyntaxError(tname, line,
                                      kind == '{' ? "Unclosed variable tag '{{'."
                                                  : (kind == '%' ? "Unclosed block tag '{%'."
                                                                 : "Unclosed comment '{#'."));
        }
        std::string inner = src.substr(open + 2, close - open - 2);
        Token::Type type = kind == '{' ? Token::Type::Var
                                       : (kind == '%' ? Token::Type::Block : Token::Type::Comment);
        out.push_back({type, trim(inner), line});
        // Counted on the untrimmed content, because a tag or comment may span lines and trimming
        // could drop some of them.
        line += count_lines(inner);
        pos = close + 2;
        if (type == Token::Type::Block &&
            (out.back().content == "verbatim" || out.back().content.rfind("verbatim ", 0) == 0)) {
            // After a verbatim tag, everything up to its end tag becomes one text token, whatever
            // tags it contains.
            static const std::regex endv("\\{%\\s*endverbatim\\s*%\\}");
            std::smatch m;
            // The match holds iterators into this string, so it must be a named variable that
            // outlives m.
            std::string rest = src.substr(pos);
            if (!std::regex_search(rest, m, endv))
                throw TemplateSyntaxError(
                    tname, line, "Unclosed tag 'verbatim'. Looking for one of: endverbatim.");
            std::string raw = rest.substr(0, m.position(0));
            out.push_back({Token::Type::Text, raw, line});
            line += count_lines(raw);
            // The end tag is added as a token of its own, so the parser closes verbatim like any
            // other body.
            out.push_back({Token::Type::Block, "endverbatim", line});
            pos += m.position(0) + m.length(0);
        }
    }
    return out;
}

// Splits at blanks outside quotes.
std::vector<std::string> split_bits(const std::string& s) {
    std::vector<std::string> bits;
    std::string cur;
    char quote = 0;
    for (char c : s) {
        // Quotes stay part of the word, so later steps can tell "a" from a. The words of url "my
        // page" x are url, "my page" and x.
        if (quote) {
            cur += c;
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
            cur += c;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            // The clear() is needed because a moved-from string has no specified content.
            if (!cur.empty()) bits.push_back(std::move(cur)), cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) bits.push_back(std::move(cur));
    return bits;
}

// ---------------------------------------------------------------------------------------------
// Parser

class Parser {
  public:
    Parser(const Engine& engine, std::vector<Token> tokens, std::string tname)
        : engine_(engine), tokens_(std::move(tokens)), tname_(std::move(tname)) {
        // Starts from the engine's built-in filters and tags; a load tag adds to these tables or
        // replaces names for the rest of this template only.
        for (const auto& [k, f] : engine.builtins().filters()) filters_[k] = &f;
        for (const auto& [k, t] : engine.builtins().tags()) tags_[k] = t;
    }

    // Parses a whole template. An empty set of end tags means the run stops at the last token, and
    // only here is a place for an extends tag passed down, so extends inside a body is an error.
    NodeList parse_all(std::unique_ptr<Node>& extends) {
        NodeList nodes;
        std::string end;
        parse_into(nodes, {}, end, &extends);
        return nodes;
    }

    std::vector<const BlockNode*> blocks;

  private:
    [[noreturn]] void fail(int line, const std::string& msg) const {
        throw TemplateSyntaxError(tname_, line, msg);
    }

    template <class N>
    std::unique_ptr<N> make(int line) {
        auto n = std::make_unique<N>();
        n->tname = tname_;
        n->line = line;
        return n;
    }

    // Whether the tokens [from, to) may read "forloop": they name it, or run a tag or filter
    // other than the built-in ones that only see their arguments.
    bool may_read_forloop(size_t from, size_t to) const {
        static const std::set<std::string> plain_tags = {
            "if",   "elif",    "else", "endif",      "for",     "empty",     "endfor",
            "with", "endwith", "url",  "csrf_token", "comment", "endcomment"};
        // The range covers the loop's body, its empty part and its end tag. When in doubt the
        // answer is true, which only costs building the counters; a wrong false would leave the
        // body without its "forloop". Tags such as include or block are not in the list, since
        // what they render is not visible in these tokens.
        for (size_t i = from; i < to && i < tokens_.size(); ++i) {
            const Token& t = tokens_[i];
            if (t.type == Token::Type::Text || t.type == Token::Type::Comment) continue;
            if (t.content.find("forloop") != std::string::npos) return true;
            if (t.type == Token::Type::Block) {
                auto bits = split_bits(t.content);
                if (!bits.empty() && !plain_tags.count(bits[0])) return true;
            }
            // Filters get the context: only the engine's built-in ones are known not to read it.
            for (size_t bar = t.content.find('|'); bar != std::string::npos;
                 bar = t.content.find('|', bar + 1)) {
                size_t end = t.content.find_first_of(": |\t", bar + 1);
                std::string name = t.content.substr(
                    bar + 1, end == std::string::npos ? std::string::npos : end - bar - 1);
                if (!engine_.builtins().filters().count(name)) return true;
            }
        }
        return false;
    }

    // Parses until one of `until` (returned in `end`, with its bits in end_bits_).
    void parse_into(NodeList& nodes, const std::set<std::string>& until, std::string& end,
                    std::unique_ptr<Node>* extends = nullptr) {
        int open_line = pos_ < tokens_.size() ? tokens_[pos_].line : 0;
        bool seen_tag = false;
        while (pos_ < tokens_.size()) {
            // The position moves on before the token is handled, because parse_tag may consume a
            // whole body from here through parse_into.
            const Token& t = tokens_[pos_++];
            switch (t.type) {
                case Token::Type::Text: {
                    auto n = make<TextNode>(t.line);
                    n->text = t.content;
                    nodes.push_back(std::move(n));
                    break;
                }
                case Token::Type::Comment:
                    break;
                case Token::Type::Var: {
                    if (t.content.empty()) fail(t.line, "Empty variable tag.");
                    auto n = make<VarNode>(t.line);
                    n->expr = parse_filter_expr(t.content, t.line);
                    n->engine = &engine_;
                    nodes.push_back(std::move(n));
                    seen_tag = true;
                    break;
                }
                case Token::Type::Block: {
                    auto bits = split_bits(t.content);
                    if (bits.empty()) fail(t.line, "Empty block tag.");
                    const std::string& cmd = bits[0];
                    // End tags are tested before anything else, so "else" or "endif" closes the
                    // current body and is never taken for an unknown tag. Words after it, such as
                    // an elif condition, are left in end_bits_.
                    if (until.count(cmd)) {
                        end = cmd;
                        end_bits_ = bits;
                        return;
                    }
                    if (cmd == "extends") {
                        // Text and comments before extends are accepted, because only variable and
                        // block tags set seen_tag.
                        if (!extends || seen_tag || *extends)
                            fail(t.line, "'extends' must be the first tag in the template.");
                        if (bits.size() != 2) fail(t.line, "'extends' takes one argument.");
                        auto n = make<ExtendsNode>(t.line);
                        n->parent = parse_filter_expr(bits[1], t.line);
                        n->engine = &engine_;
                        *extends = std::move(n);
                        seen_tag = true;
                        break;
                    }
                    seen_tag = true;
                    nodes.push_back(parse_tag(bits, t.line));
                    break;
                }
            }
        }
        // The tokens ran out while a body was still waiting for its end tag.
        if (!until.empty()) {
            std::vector<std::string> names(until.begin(), until.end());
            fail(open_line, fmt::format("Unclosed tag '{}'. Looking for one of: {}.", opening_,
                                        fmt::join(names, ", ")));
        }
    }

    NodeList parse_body(const std::string& opening, const std::set<std::string>& until,
                        std::string& end) {
        NodeList body;
        std::string saved = opening_;
        // Remembers which tag is open for error messages and restores the outer one afterwards, so
        // errors after a nested tag name the right opener.
        opening_ = opening;
        parse_into(body, until, end);
        opening_ = saved;
        return body;
    }

    // Builds the node for one tag. Tags with a body call parse_body, which comes back through
    // parse_into, so nesting follows the recursion. The built-in names are compared first, so a
    // library cannot replace them.
    std::unique_ptr<Node> parse_tag(const std::vector<std::string>& bits, int line) {
        const std::string& cmd = bits[0];
        std::string end;
        if (cmd == "if") {
            auto n = make<IfNode>(line);
            n->engine = &engine_;
            std::vector<std::string> cond_bits(bits.begin() + 1, bits.end());
            if (cond_bits.empty()) fail(line, "'if' needs a condition.");
            // Each pass parses a condition and the body after it; an elif goes round again with
            // its own words. After an else only endif is accepted, so else is the last branch.
            while (true) {
                auto cond = parse_condition(cond_bits, line);
                NodeList body = parse_body("if", {"elif", "else", "endif"}, end);
                n->branches.emplace_back(std::move(cond), std::move(body));
                if (end == "elif") {
                    cond_bits.assign(end_bits_.begin() + 1, end_bits_.end());
                    if (cond_bits.empty()) fail(line, "'elif' needs a condition.");
                    continue;
                }
                if (end == "else") {
                    NodeList body2 = parse_body("if", {"endif"}, end);
                    n->branches.emplace_back(nullptr, std::move(body2));
                }
                break;
            }
            return n;
        }
        if (cmd == "for") {
            // for a, b in seq [reversed]
            auto n = make<ForNode>(line);
            n->engine = &engine_;
            std::vector<std::string> b(bits.begin() + 1, bits.end());
            if (!b.empty() && b.back() == "reversed") {
                n->reversed = true;
                b.pop_back();
            }
            auto in = std::find(b.begin(), b.end(), "in");
            // There must be names before "in" and exactly one word after it, so the sequence
            // expression cannot contain blanks outside quotes.
            if (in == b.end() || in == b.begin() || in + 2 != b.end())
                fail(line, "'for' statements should use the format 'for x in y'.");
            std::string vars;
            // The words are joined before splitting at commas, so "k, v" and "k,v" both give k and
            // v.
            for (auto it = b.begin(); it != in; ++it) vars += *it;
            std::stringstream ss(vars);
            std::string v;
            while (std::getline(ss, v, ',')) {
                // The loop keeps its counters under "forloop" and holds a pointer to them; binding
                // a loop variable of that name would erase the entry.
                if (v.empty() || v == "forloop")
                    fail(line, "'for' tag received an invalid argument.");
                n->vars.push_back(v);
            }
            n->seq = parse_filter_expr(*(in + 1), line);
            // Taken before the body is parsed, so that the loop can later search the tokens of its
            // own body.
            const size_t first = pos_;
            n->body = parse_body("for", {"empty", "endfor"}, end);
            if (end == "empty") n->empty = parse_body("for", {"endfor"}, end);
            n->uses_forloop = may_read_forloop(first, pos_);
            return n;
        }
        if (cmd == "with") {
            auto n = make<WithNode>(line);
            n->engine = &engine_;
            // The form "with expr as name" has exactly four words; other forms are read as
            // name=value pairs.
            if (bits.size() == 4 && bits[2] == "as") {
                n->binds.emplace_back(bits[3], parse_filter_expr(bits[1], line));
            } else {
                for (size_t i = 1; i < bits.size(); ++i) {
                    auto [k, e] = parse_kwarg(bits[i], line);
                    if (k.empty()) fail(line, "'with' expected at least one variable assignment.");
                    n->binds.emplace_back(k, std::move(e));
                }
            }
            if (n->binds.empty()) fail(line, "'with' expected at least one variable assignment.");
            n->body = parse_body("with", {"endwith"}, end);
            return n;
        }
        if (cmd == "block") {
            if (bits.size() != 2) fail(line, "'block' tag takes only one argument.");
            for (const auto* b : blocks)
                if (b->name == bits[1])
                    fail(line, fmt::format("'block' tag with name '{}' appears more than once.",
                                           bits[1]));
            auto n = make<BlockNode>(line);
            n->name = bits[1];
            // Registered before the body is parsed, so a nested block that repeats the name is
            // reported as a duplicate as well.
            blocks.push_back(n.get());
            n->body = parse_body("block", {"endblock"}, end);
            if (end_bits_.size() > 1 && end_bits_[1] != n->name)
                fail(line, fmt::format("Mismatched end of block '{}'.", n->name));
            return n;
        }
        if (cmd == "include") {
            if (bits.size() < 2)
                fail(line,
                     "'include' tag takes at least one argument: the name of the template to be "
                     "included.");
            auto n = make<IncludeNode>(line);
            n->engine = &engine_;
            n->name = parse_filter_expr(bits[1], line);
            size_t i = 2;
            if (i < bits.size() && bits[i] == "with") {
                ++i;
                for (; i < bits.size() && bits[i] != "only"; ++i) {
                    auto [k, e] = parse_kwarg(bits[i], line);
                    if (k.empty()) fail(line, "'include' with needs name=value pairs.");
                    n->binds.emplace_back(k, std::move(e));
                }
            }
            if (i < bits.size() && bits[i] == "only") n->only = true, ++i;
            if (i != bits.size())
                fail(line, fmt::format("Unknown argument for 'include' tag: '{}'.", bits[i]));
            return n;
        }
        if (cmd == "url") {
            if (bits.size() < 2)
                fail(line, "'url' takes at least one argument, a URL pattern name.");
            auto n = make<UrlNode>(line);
            n->engine = &engine_;
            n->name = parse_filter_expr(bits[1], line);
            size_t last = bits.size();
            // The ending "as name" needs four words in all, as in url "home" as link, so the route
            // name itself is never taken for it.
            if (bits.size() >= 4 && bits[bits.size() - 2] == "as") {
                n->as = bits.back();
                last -= 2;
            }
            for (size_t i = 2; i < last; ++i) {
                auto [k, e] = parse_kwarg(bits[i], line);
                if (k.empty())
                    n->args.push_back(std::move(e));
                else
                    n->kwargs.emplace_back(k, std::move(e));
            }
            std::vector<std::string> texts;
            for (const auto& e : n->args) {
                // Stops at the first argument that is not a plain literal. Then texts is shorter
                // than args and the shortcut below is not taken; with no arguments at all both
                // sizes are 0 and it is.
                if (!e.base.is_literal || !e.calls.empty()) break;
                const Value& v = e.base.literal;
                texts.push_back(v.is_string() ? v.get<std::string>() : to_text(v));
            }
            if (texts.size() == n->args.size()) n->literal_args = std::move(texts);
            n->fixed = n->literal_args && n->kwargs.empty() && n->as.empty() &&
                       n->name.base.is_literal && n->name.calls.empty();
            return n;
        }
        if (cmd == "csrf_token") return make<CsrfNode>(line);
        if (cmd == "load") {
            // Later libraries replace names from earlier ones. The change applies from this tag
            // on, because filters and tags are looked up while parsing.
            for (size_t i = 1; i < bits.size(); ++i) {
                const Library* lib = engine_.library(bits[i]);
                if (!lib) fail(line, fmt::format("'{}' is not a registered tag library.", bits[i]));
                for (const auto& [k, f] : lib->filters()) filters_[k] = &f;
                for (const auto& [k, tg] : lib->tags()) tags_[k] = tg;
            }
            return make<NopNode>(line);
        }
        if (cmd == "comment") {
            parse_body("comment", {"endcomment"}, end);
            return make<NopNode>(line);
        }
        if (cmd == "verbatim") {
            auto n = make<AutoescapeNode>(line);  // holds the raw text node only
            n->on = true;
            n->body = parse_body("verbatim", {"endverbatim"}, end);
            return n;
        }
        if (cmd == "autoescape") {
            if (bits.size() != 2 || (bits[1] != "on" && bits[1] != "off"))
                fail(line, "'autoescape' argument should be 'on' or 'off'.");
            auto n = make<AutoescapeNode>(line);
            n->on = bits[1] == "on";
            n->body = parse_body("autoescape", {"endautoescape"}, end);
            return n;
        }
        if (cmd == "spaceless") {
            auto n = make<SpacelessNode>(line);
            n->body = parse_body("spaceless", {"endspaceless"}, end);
            return n;
        }
        if (cmd == "now") {
            if (bits.size() != 2) fail(line, "'now' statement takes one argument.");
            auto n = make<NowNode>(line);
            n->engine = &engine_;
            n->format = unquote(bits[1], line);
            return n;
        }
        if (cmd == "firstof" || cmd == "cycle") {
            if (bits.size() < 2)
                fail(line, fmt::format("'{}' statement requires at least one argument.", cmd));
            std::vector<FilterExpr> exprs;
            for (size_t i = 1; i < bits.size(); ++i)
                exprs.push_back(parse_filter_expr(bits[i], line));
            if (cmd == "firstof") {
                auto n = make<FirstofNode>(line);
                n->engine = &engine_;
                n->exprs = std::move(exprs);
                return n;
            }
            auto n = make<CycleNode>(line);
            n->engine = &engine_;
            n->values = std::move(exprs);
            return n;
        }
        auto it = tags_.find(cmd);
        if (it == tags_.end()) {
            if (!opening_.empty())
                fail(line, fmt::format("Invalid block tag '{}', expected the end of '{}'. Did you "
                                       "forget to register or load this tag?",
                                       cmd, opening_));
            fail(line,
                 fmt::format("Invalid block tag '{}'. Did you forget to register or load this tag?",
                             cmd));
        }
        const auto& def = it->second;
        auto n = make<CustomTagNode>(line);
        n->def = def;
        n->tag_name = cmd;
        n->engine = &engine_;
        n->bits.assign(bits.begin() + 1, bits.end());
        // Lets a library reject wrong arguments at compile time. It sees the words without the tag
        // name but with any "as name" ending; errors that are not template errors get this tag's
        // line.
        if (def->check) {
            try {
                def->check(n->bits);
            } catch (const TemplateError&) {
                throw;
            } catch (const std::exception& e) {
                fail(line, e.what());
            }
        }
        size_t last = bits.size();
        // Only simple tags return a value that can be stored; for the other kinds "as" is parsed
        // as an ordinary argument.
        if (def->kind == Library::TagDef::Kind::Simple && bits.size() >= 3 &&
            bits[bits.size() - 2] == "as") {
            n->as = bits.back();
            last -= 2;
        }
        for (size_t i = 1; i < last; ++i) {
            auto [k, e] = parse_kwarg(bits[i], line);
            if (k.empty())
                n->args.push_back(std::move(e));
            else
                n->kwargs.emplace_back(k, std::move(e));
        }
        if (def->kind == Library::TagDef::Kind::Block)
            n->body = parse_body(cmd, {def->end_name}, end);
        return n;
    }

    std::string unquote(const std::string& s, int line) {
        if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
            return s.substr(1, s.size() - 2);
        fail(line, fmt::format("Expected a quoted text, got '{}'.", s));
    }

    // name=expr, or {"", expr} when the bit is not an assignment.
    std::pair<std::string, FilterExpr> parse_kwarg(const std::string& bit, int line) {
        size_t eq = bit.find('=');
        // An equals sign makes an assignment only if a plain name stands before it. A quoted text
        // such as "a=b" is a value, and so is x|default:"a=b", where a '|' comes first.
        if (eq != std::string::npos && eq > 0 && bit[0] != '"' && bit[0] != '\'' &&
            bit.find('|') > eq && std::all_of(bit.begin(), bit.begin() + eq, [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
            })) {
            return {bit.substr(0, eq), parse_filter_expr(bit.substr(eq + 1), line)};
        }
        return {"", parse_filter_expr(bit, line)};
    }

    Operand parse_operand(const std::string& s, int line) {
        Operand op;
        if (s.empty()) fail(line, "Empty value in an expression.");
        if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
            op.is_literal = true;
            op.literal = s.substr(1, s.size() - 2);
            return op;
        }
        // The translation form is read as the text inside it: _("Hi") has 7 characters, and the 4
        // from position 2 are "Hi" with its quotes. The text is not translated here.
        if (s.size() >= 5 && s.rfind("_(", 0) == 0 && s.back() == ')')
            return parse_operand(s.substr(2, s.size() - 3), line);
        if (std::isdigit(static_cast<unsigned char>(s[0])) ||
            ((s[0] == '-' || s[0] == '+') && s.size() > 1)) {
            try {
                size_t used = 0;
                // Without a dot or exponent the number is read as an integer, otherwise as a
                // double. The whole word must be used up: for 3x only one character is read, so it
                // is an error, and a number too large throws and ends in the same message.
                if (s.find_first_of(".eE") == std::string::npos) {
                    long long v = std::stoll(s, &used);
                    if (used == s.size()) {
                        op.is_literal = true;
                        op.literal = v;
                        return op;
                    }
                } else {
                    double d = std::stod(s, &used);
                    if (used == s.size()) {
                        op.is_literal = true;
                        op.literal = d;
                        return op;
                    }
                }
            } catch (const std::exception&) {
            }
            fail(line, fmt::format("Could not parse the remainder: '{}'.", s));
        }
        if (s == "True" || s == "False" || s == "None") {
            op.is_literal = true;
            op.literal = s == "None" ? Value(nullptr) : Value(s == "True");
            return op;
        }
        std::stringstream ss(s);
        std::string part;
        while (std::getline(ss, part, '.')) {
            // Names starting with an underscore cannot be reached from a template. Digits are
            // allowed as parts so that arrays can be indexed.
            if (part.empty() || part[0] == '_' ||
                !std::all_of(part.begin(), part.end(), [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
                }))
                fail(line, fmt::format("Could not parse the remainder: '{}'.", s));
            op.path.push_back(part);
        }
        // getline() gives no empty last part, so "a." would pass as "a" without this test.
        if (op.path.empty() || s.back() == '.')
            fail(line, fmt::format("Could not parse the remainder: '{}'.", s));
        return op;
    }

    FilterExpr parse_filter_expr(const std::string& text, int line) {
        // Split at '|' and ':' outside quotes.
        std::vector<std::string> parts;
        std::string cur;
        char quote = 0;
        // Only '|' outside quotes separates filters: name|default:"a|b"|upper gives the parts
        // name, default:"a|b" and upper.
        for (char c : text) {
            if (quote) {
                cur += c;
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
                cur += c;
            } else if (c == '|') {
                parts.push_back(trim(cur));
                cur.clear();
            } else {
                cur += c;
            }
        }
        if (quote) fail(line, fmt::format("Unclosed quote in '{}'.", text));
        parts.push_back(trim(cur));
        FilterExpr e;
        e.base = parse_operand(parts[0], line);
        for (size_t i = 1; i < parts.size(); ++i) {
            const std::string& p = parts[i];
            std::string name = p, arg;
            bool has_arg = false;
            char q = 0;
            // The first ':' outside quotes ends the filter name, and the rest is its single
            // argument.
            for (size_t k = 0; k < p.size(); ++k) {
                if (q) {
                    if (p[k] == q) q = 0;
                } else if (p[k] == '"' || p[k] == '\'') {
                    q = p[k];
                } else if (p[k] == ':') {
                    name = trim(p.substr(0, k));
                    arg = trim(p.substr(k + 1));
                    has_arg = true;
                    break;
                }
            }
            auto f = filters_.find(name);
            if (f == filters_.end()) fail(line, fmt::format("Invalid filter: '{}'.", name));
            FilterExpr::Call c{name, f->second, std::nullopt, std::nullopt};
            if (has_arg) {
                c.arg = parse_operand(arg, line);
                // A literal cannot change between renders, so it is kept ready in the form the
                // filter takes, and eval_ref skips resolving it.
                if (c.arg->is_literal) c.literal_arg = c.arg->literal;
            }
            e.calls.push_back(std::move(c));
        }
        return e;
    }

    // Precedence climbing over the words of an if tag.
    std::unique_ptr<Cond> parse_condition(const std::vector<std::string>& bits, int line) {
        // Each level below handles one precedence: or binds loosest, then and, then not, then
        // comparisons. "a or b and c" becomes Or(a, And(b, c)). Operators must stand as separate
        // words, since the tag was split at blanks.
        size_t i = 0;
        auto c = parse_or(bits, i, line);
        // Words left over mean the expression ended early: in "a < b < c" one comparison is read
        // and the second "<" is reported, as comparisons do not chain.
        if (i != bits.size())
            fail(line, fmt::format("Unused '{}' at end of if expression.", bits[i]));
        return c;
    }
    std::unique_ptr<Cond> parse_or(const std::vector<std::string>& b, size_t& i, int line) {
        auto left = parse_and(b, i, line);
        while (i < b.size() && b[i] == "or") {
            ++i;
            auto c = std::make_unique<Cond>();
            c->op = Cond::Op::Or;
            c->a = std::move(left);
            c->b = parse_and(b, i, line);
            // The tree so far becomes the left side, so repeated operators group from the left.
            left = std::move(c);
        }
        return left;
    }
    std::unique_ptr<Cond> parse_and(const std::vector<std::string>& b, size_t& i, int line) {
        auto left = parse_not(b, i, line);
        while (i < b.size() && b[i] == "and") {
            ++i;
            auto c = std::make_unique<Cond>();
            c->op = Cond::Op::And;
            c->a = std::move(left);
            c->b = parse_not(b, i, line);
            left = std::move(c);
        }
        return left;
    }
    std::unique_ptr<Cond> parse_not(const std::vector<std::string>& b, size_t& i, int line) {
        if (i < b.size() && b[i] == "not") {
            ++i;
            auto c = std::make_unique<Cond>();
            c->op = Cond::Op::Not;
            // Calls itself for repeated "not", and takes in a whole comparison: "not a in b" means
            // not (a in b).
            c->a = parse_not(b, i, line);
            return c;
        }
        return parse_cmp(b, i, line);
    }
    std::unique_ptr<Cond> parse_cmp(const std::vector<std::string>& b, size_t& i, int line) {
        auto left = parse_atom(b, i, line);
        if (i >= b.size()) return left;
        static const std::map<std::string, Cond::Op> ops = {
            {"==", Cond::Op::Eq}, {"!=", Cond::Op::Ne}, {"<", Cond::Op::Lt},  {">", Cond::Op::Gt},
            {"<=", Cond::Op::Le}, {">=", Cond::Op::Ge}, {"in", Cond::Op::In}, {"is", Cond::Op::Is}};
        Cond::Op op;
        // The two-word operators come before the table lookup, because "is" alone is also an
        // operator and would leave "not" behind as an operand.
        if (b[i] == "not" && i + 1 < b.size() && b[i + 1] == "in") {
            op = Cond::Op::NotIn;
            i += 2;
        } else if (b[i] == "is" && i + 1 < b.size() && b[i + 1] == "not") {
            op = Cond::Op::IsNot;
            i += 2;
        } else if (auto it = ops.find(b[i]); it != ops.end()) {
            op = it->second;
            ++i;
        } else {
            return left;
        }
        auto c = std::make_unique<Cond>();
        c->op = op;
        c->a = std::move(left);
        c->b = parse_atom(b, i, line);
        return c;
    }
    std::unique_ptr<Cond> parse_atom(const std::vector<std::string>& b, size_t& i, int line) {
        if (i >= b.size()) fail(line, "Unexpected end of expression in if tag.");
        static const std::set<std::string> reserved = {
            "and", "or", "not", "in", "is", "==", "!=", "<", ">", "<=", ">="};
        // Catches a missing operand, as in "a == and b", before the operator word could be read as
        // a variable name.
        if (reserved.count(b[i])) fail(line, fmt::format("Unexpected '{}' in if tag.", b[i]));
        auto c = std::make_unique<Cond>();
        c->value = parse_filter_expr(b[i++], line);
        return c;
    }

    // The nodes store its address, so the engine has to stay in place and outlive the templates it
    // compiled.
    const Engine& engine_;
    std::vector<Token> tokens_;
    std::string tname_;
    size_t pos_ = 0;
    std::string opening_;
    std::vector<std::string> end_bits_;
    // Raw pointers into the engine's libraries, unlike tags, which are shared. A library has to
    // stay registered and unchanged while templates that use its filters exist.
    std::map<std::string, const FilterFn*> filters_;
    std::map<std::string, std::shared_ptr<const Library::TagDef>> tags_;
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Template and Engine

Template::Template(const Engine& engine, std::string name)
    : engine_(engine), name_(std::move(name)) {}
Template::~Template() = default;

// Blocks per template are found again at render time by walking the tree once; cheap next to
// rendering and keeps Template free of parser types.
static void collect_blocks(const detail::NodeList& nodes,
                           std::vector<const detail::BlockNode*>& out);

namespace detail {
void render_template_into(const Template& t, std::string& out, Context& ctx);
}

// Sets up the state for one full render and puts the previous one back however the render ends, so
// a tag may render another template with the same Context. The depth is carried over, so such
// renders still count towards the include limit.
std::string Template::render(Context& ctx) const {
    std::string out;
    // The size of the last output serves as a guess to avoid regrowing the string. It affects
    // speed only, so relaxed ordering between threads is enough.
    out.reserve(size_hint_.load(std::memory_order_relaxed) + 256);
    RenderState* saved = ctx.state;
    RenderState st{engine_, {}, {}, {}, saved ? saved->depth : 0};
    ctx.state = &st;
    ctx.options = &engine_.options();
    try {
        detail::render_template_into(*this, out, ctx);
    } catch (...) {
        ctx.state = saved;
        throw;
    }
    ctx.state = saved;
    size_hint_.store(out.size(), std::memory_order_relaxed);
    return out;
}

Value slot(int index) {
    // Produces the one-member object that is_slot() recognises.
    return Value{{detail::kSlotKey, index}};
}

// Renders once with placeholders in place of values and cuts the result into fixed text around the
// slots, so later rows can be put together without rendering. An empty optional means the output
// depends on the slot values in another way, and the caller has to render normally.
std::optional<SlotText> render_slots(const Template& t, Context& ctx) {
    ctx.slots = true;
    ctx.slot_reads = ctx.slot_writes = 0;
    std::string out;
    try {
        out = t.render(ctx);
    } catch (...) {
        ctx.slots = false;
        throw;
    }
    ctx.slots = false;
    // A read without a matching write means a slot was used for something other than being
    // printed.
    if (ctx.slot_reads != ctx.slot_writes) return std::nullopt;
    SlotText st;
    // There is always one more text piece than there are slots: "<b>", slot 0 and "</b>" give two
    // pieces and one slot, and pieces may be empty.
    st.text.emplace_back();
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] != detail::kSlotMark) {
            st.text.back() += out[i];
            continue;
        }
        // A marker: digits, the escape flag and the closing mark.
        size_t end = out.find(detail::kSlotMark, i + 1);
        // The shortest placeholder has one digit and a flag between its marks, which puts the
        // closing mark at i + 3 or later.
        if (end == std::string::npos || end < i + 3) return std::nullopt;
        const std::string body = out.substr(i + 1, end - i - 1);
        const char flag = body.back();
        const std::string digits = body.substr(0, body.size() - 1);
        // Nine digits at most keep stoi() within the range of int.
        if ((flag != 'e' && flag != 'r') || digits.empty() || digits.size() > 9 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        st.slots.push_back({std::stoi(digits), flag == 'e'});
        st.text.emplace_back();
        i = end;
    }
    // The placeholders found must match those written; a tag may have dropped or repeated rendered
    // text on the way.
    if (static_cast<int>(st.slots.size()) != ctx.slot_writes) return std::nullopt;
    return st;
}

std::string Template::render(const Value& vars) const {
    Context ctx(vars);
    // The engine's autoescape option is applied here only; a caller that passes its own Context
    // decides for itself.
    ctx.autoescape = engine_.options().autoescape;
    return render(ctx);
}

namespace detail {

// Gives the render function read access to the fields of a Template without making the node types
// part of its interface.
struct Access {
    static const NodeList& nodes(const Template& t);
    static const Node* extends(const Template& t);
    static const std::vector<const Node*>& blocks(const Template& t);
};

void render_template_into(const Template& t, std::string& out, Context& ctx) {
    RenderState& st = *ctx.state;
    const Template* cur = &t;
    std::shared_ptr<const Template> hold;
    // Keeps the parents alive for the whole render: the state holds raw pointers to their blocks,
    // and the cache may swap in a newer version meanwhile.
    std::vector<std::shared_ptr<const Template>> chain;
    int guard = 0;
    while (true) {
        for (const auto* b : Access::blocks(*cur)) {
            // The cast holds because compile() fills this list with BlockNodes only.
            const auto* bn = static_cast<const BlockNode*>(b);
            st.blocks[bn->name].push_back(bn);
        }
        const auto* ext = static_cast<const ExtendsNode*>(Access::extends(*cur));
        if (!ext) break;
        // Also ends a circle of templates that extend each other, which would otherwise loop
        // forever.
        if (++guard > st.engine.options().max_include_depth)
            throw TemplateError(cur->name(), ext->line, "extends: inheritance nested too deeply");
        Value pn;
        try {
            pn = eval(ext->parent, ctx, st.engine);
        } catch (const std::exception& e) {
            throw TemplateError(cur->name(), ext->line, e.what());
        }
        if (!pn.is_string())
            throw TemplateError(cur->name(), ext->line,
                                "extends: the parent template name is not text");
        hold = st.engine.get_template(pn.get<std::string>());
        chain.push_back(hold);
        cur = hold.get();
    }
    // Only the root's nodes run. What a derived template has outside its blocks is not rendered,
    // so its text and variable tags there have no effect.
    render_nodes(Access::nodes(*cur), out, ctx);
}

}  // namespace detail

static void collect_blocks(const detail::NodeList& nodes,
                           std::vector<const detail::BlockNode*>& out) {
    for (const auto& n : nodes) {
        if (auto* b = dynamic_cast<const detail::BlockNode*>(n.get())) {
            // A block is listed before the blocks inside it, and nested ones are listed too, so a
            // child template can override either. Included templates are not searched; they gather
            // their own blocks when they are rendered.
            out.push_back(b);
            collect_blocks(b->body, out);
        } else if (auto* i = dynamic_cast<const detail::IfNode*>(n.get())) {
            for (const auto& br : i->branches) collect_blocks(br.second, out);
        } else if (auto* f = dynamic_cast<const detail::ForNode*>(n.get())) {
            collect_blocks(f->body, out);
            collect_blocks(f->empty, out);
        } else if (auto* w = dynamic_cast<const detail::WithNode*>(n.get())) {
            collect_blocks(w->body, out);
        } else if (auto* a = dynamic_cast<const detail::AutoescapeNode*>(n.get())) {
            collect_blocks(a->body, out);
        } else if (auto* s = dynamic_cast<const detail::SpacelessNode*>(n.get())) {
            collect_blocks(s->body, out);
        }
    }
}

const detail::NodeList& detail::Access::nodes(const Template& t) {
    return t.nodes_;
}
const detail::Node* detail::Access::extends(const Template& t) {
    return t.extends_.get();
}
const std::vector<const detail::Node*>& detail::Access::blocks(const Template& t) {
    return t.blocks_;
}

Engine::Engine(EngineOptions opts) : opts_(std::move(opts)) {
    // Done in the constructor, so templates can use the standard filters without a load tag.
    register_builtin_filters(builtins_);
}
Engine::~Engine() = default;

void Engine::add_library(const std::string& name, Library lib) {
    // Makes the library available to load tags under this name, replacing one registered earlier.
    // Do this before compiling templates that load it, as they keep pointers to its filters.
    libraries_[name] = std::move(lib);
}

void Engine::add_builtins(const Library& lib) {
    for (const auto& [k, f] : lib.filters()) builtins_.filter(k, f);
    // Tags are shared definitions; copy the pointers through a small re-registration.
    for (const auto& [k, t] : lib.tags()) {
        using K = Library::TagDef::Kind;
        // Each kind uses different fields of the definition, so each is registered through its own
        // function with the fields it needs.
        switch (t->kind) {
            case K::Simple:
                builtins_.simple_tag(k, t->simple, t->check);
                break;
            case K::Inclusion:
                builtins_.inclusion_tag(k, t->template_name, t->inclusion, t->mode, t->check);
                break;
            case K::Context:
                builtins_.context_tag(k, t->context, t->check);
                break;
            case K::Block:
                builtins_.block_tag(k, t->end_name, t->block, t->check);
                break;
        }
    }
}

const Library* Engine::library(const std::string& name) const {
    auto it = libraries_.find(name);
    return it == libraries_.end() ? nullptr : &it->second;
}

std::optional<std::filesystem::path> Engine::find_file(const std::string& name) const {
    // Names are relative paths with forward slashes. Empty and absolute names, backslashes and
    // null characters count as not found, as do "." and ".." parts.
    if (name.empty() || name.find('\0') != std::string::npos ||
        name.find('\\') != std::string::npos || name[0] == '/')
        return std::nullopt;
    std::filesystem::path rel(name);
    for (const auto& part : rel)
        if (part == ".." || part == ".") return std::nullopt;
    // The directories are tried in order and the first match wins, so an earlier one can override
    // templates of a later one. An error while checking a path counts as no match.
    for (const auto& d : opts_.dirs) {
        std::error_code ec;
        auto p = d / rel;
        if (std::filesystem::is_regular_file(p, ec)) return p;
    }
    return std::nullopt;
}

std::shared_ptr<const Template> Engine::compile(const std::string& source, const std::string& name,
                                                const std::filesystem::path& path) const {
    auto t = std::shared_ptr<Template>(new Template(*this, name));
    // A syntax error thrown here or in parse_all leaves the function before the template can reach
    // the cache.
    detail::Parser p(*this, detail::tokenize(source, name), name);
    t->nodes_ = p.parse_all(t->extends_);
    std::vector<const detail::BlockNode*> found;
    // Listed once at compile time, so a render only has to read the list.
    collect_blocks(t->nodes_, found);
    t->blocks_.assign(found.begin(), found.end());
    t->path_ = path;
    // Templates made from a string have no path and so no modification time.
    if (!path.empty()) {
        std::error_code ec;
        t->mtime_ = std::filesystem::last_write_time(path, ec);
    }
    return t;
}

std::shared_ptr<const Template> Engine::get_template(const std::string& name) const {
    {
        // Many readers may look up at once. The lock ends with this block, so reading and
        // compiling a file does not hold up other threads.
        std::shared_lock lock(cache_mutex_);
        auto it = cache_.find(name);
        if (it != cache_.end()) {
            // Without check_modified a cached template is used without looking at the file, so
            // later edits to it are not picked up. With it, a changed time or an error reading the
            // time leads to a fresh load.
            if (!opts_.check_modified) return it->second;
            std::error_code ec;
            if (std::filesystem::last_write_time(it->second->path_, ec) == it->second->mtime_ &&
                !ec)
                return it->second;
        }
    }
    auto path = find_file(name);
    if (!path)
        throw TemplateDoesNotExist(name, 0, fmt::format("Template '{}' does not exist.", name));
    // Binary mode keeps the file's line endings as they are.
    std::ifstream in(*path, std::ios::binary);
    if (!in)
        throw TemplateDoesNotExist(name, 0, fmt::format("Template '{}' could not be read.", name));
    std::stringstream ss;
    ss << in.rdbuf();
    auto t = compile(ss.str(), name, *path);
    std::unique_lock lock(cache_mutex_);
    // Two threads may compile the same template at the same time; the later one replaces the
    // entry, and both results remain valid for their holders.
    cache_[name] = t;
    return t;
}

std::shared_ptr<const Template> Engine::from_string(const std::string& source,
                                                    const std::string& name) const {
    // Not cached: each call compiles again, and the name serves for error messages.
    return compile(source, name, {});
}

std::string Engine::render(const std::string& name, Context& ctx) const {
    // The temporary shared pointer lasts until the end of the full expression, so the template
    // stays alive during the render.
    return get_template(name)->render(ctx);
}

std::string Engine::render(const std::string& name, const Value& vars) const {
    return get_template(name)->render(vars);
}

}  // namespace kestrane::framework::templates

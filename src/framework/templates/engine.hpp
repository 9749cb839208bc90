#pragma once
// The page template language: variables with filters, if/for/with/block/extends/include/url/
// csrf_token/load and friends, autoescaping on by default, and tag libraries (filters, simple,
// inclusion, context and block tags) registered by modules.
//
// Thread safety: an Engine is configured (libraries, resolvers) at start-up by one thread and then
// shared by every request thread; get_template and render are safe to call concurrently. A compiled
// Template is immutable. A Context belongs to one rendering on one thread.

#include "framework/templates/value.hpp"

#include <any>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrane::framework::templates {

// A failure while compiling or rendering a template. what() names the template and the line:
// "base.html, line 12: Unclosed tag 'if'. Looking for one of: endif, else, elif.".
class TemplateError : public std::runtime_error {
  public:
    TemplateError(std::string template_name, int line, const std::string& message);
    const std::string& template_name() const { return template_name_; }
    int line() const { return line_; }
    const std::string& message() const { return message_; }

  private:
    std::string template_name_;
    int line_;
    std::string message_;
};

// A template that does not compile.
class TemplateSyntaxError : public TemplateError {
    using TemplateError::TemplateError;
};

// No template of that name in any template folder (or the name is not a safe relative path).
class TemplateDoesNotExist : public TemplateError {
    using TemplateError::TemplateError;
};

class Engine;
struct EngineOptions;
struct RenderState;

// The variables of one rendering: a stack of scopes (objects), the innermost searched first, plus
// `extras`, values that the host hands to tags (the HTTP layer puts the request under "request").
class Context {
  public:
    explicit Context(Value vars = Value::object());

    // Returns the innermost value bound to `name`, or nullptr.
    const Value* find(const std::string& name) const;
    // Binds `name` in the innermost scope.
    void set(const std::string& name, Value v);
    // Binds `name` in the innermost scope to a value the caller keeps alive and unchanged until
    // that scope is popped (loops bind their items this way instead of copying them).
    void set_ref(const std::string& name, const Value* v);
    // Binds every member of `vars` in the innermost scope.
    void update(const Value& vars);
    // A scope without variables of its own (null) costs no allocation until one is bound.
    void push(Value scope = Value());
    void pop();
    // All visible bindings merged into one object (inner scopes win).
    Value flatten() const;

    // A host value by key, or nullptr when absent or of another type.
    template <class T>
    const T* extra(const std::string& key) const {
        auto it = extras.find(key);
        if (it == extras.end()) return nullptr;
        return std::any_cast<T>(&it->second);
    }

    std::map<std::string, std::any> extras;
    bool autoescape = true;
    RenderState* state = nullptr;            // set by the engine while rendering
    const EngineOptions* options = nullptr;  // set by the engine while rendering
    // Set by render_slots: placeholders are written as markers, and every read of one counted.
    bool slots = false;
    mutable int slot_reads = 0;
    int slot_writes = 0;

  private:
    struct Scope {
        Value vars;
        std::vector<std::pair<std::string, const Value*>> refs;
    };
    std::vector<Scope> scopes_;
};

// RAII scope on a Context.
class ScopeGuard {
  public:
    ScopeGuard(Context& c, Value scope = Value()) : c_(c) { c_.push(std::move(scope)); }
    ~ScopeGuard() { c_.pop(); }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

  private:
    Context& c_;
};

// The values a tag is called with. Each is read where the page holds it (a variable, a literal of
// the template) or, when the tag's expression made it (filters, `.items`), kept here: a tag reads
// its arguments without copying the page's forms and lists. A value read in place stays valid
// while the tag runs unless the tag itself rebinds the variable it came from.
class TagValues {
  public:
    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const Value& operator[](size_t i) const { return items_[i].get(); }
    const Value& at(size_t i) const { return items_.at(i).get(); }
    // Appends a value of the tag's own.
    void append(Value v) { items_.push_back(Item{std::move(v), nullptr}); }
    // Appends a value the caller keeps alive and unchanged while the tag runs.
    void push_ref(const Value* v) { items_.push_back(Item{Value(), v}); }
    void reserve(size_t n) { items_.reserve(n); }

  private:
    struct Item {
        Value owned;
        const Value* ref;
        const Value& get() const { return ref ? *ref : owned; }
    };
    std::vector<Item> items_;
};

// The keyword arguments of a tag, held as TagValues are.
class TagKeywords {
  public:
    size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }
    // The value of `name` (the last one given under it), or nullptr when the tag was not given it.
    const Value* find(const std::string& name) const {
        for (size_t i = names_.size(); i-- > 0;)
            if (*names_[i] == name) return &values_[i];
        return nullptr;
    }
    // `name` must outlive this object (the compiled tag's own name of the keyword).
    void add(const std::string& name, Value v) {
        names_.push_back(&name);
        values_.append(std::move(v));
    }
    void add_ref(const std::string& name, const Value* v) {
        names_.push_back(&name);
        values_.push_ref(v);
    }

  private:
    std::vector<const std::string*> names_;
    TagValues values_;
};

// What a tag is called with: the evaluated positional and keyword arguments and the raw words of
// the tag (after its name), for tags that take names rather than values.
struct TagArgs {
    explicit TagArgs(const std::vector<std::string>& words) : bits(words) {}
    TagValues args;
    TagKeywords kwargs;
    const std::vector<std::string>& bits;

    // The i-th argument, else the keyword `name`, else `fallback`.
    Value get(size_t i, const std::string& name, Value fallback = nullptr) const;
};

// A filter: value and optional argument to a new value. A filter that returns safe() markup is
// responsible for having escaped what it took in.
using FilterFn =
    std::function<Value(const Value& value, const std::optional<Value>& arg, const Context& ctx)>;
// A simple tag: its result is written out (escaped unless it is safe markup), or stored with "as".
using SimpleTagFn = std::function<Value(Context& ctx, const TagArgs& args)>;
// An inclusion tag: returns the variables of its fragment template.
using InclusionTagFn = std::function<Value(Context& ctx, const TagArgs& args)>;
// A context tag: changes the page's variables and writes nothing.
using ContextTagFn = std::function<void(Context& ctx, const TagArgs& args)>;
// A block tag: gets a function that renders the enclosed part and returns the markup to write.
using BlockTagFn = std::function<std::string(Context& ctx, const TagArgs& args,
                                             const std::function<std::string()>& body)>;
// Checks a tag's raw words at compile time; throws std::runtime_error with the text to report.
using TagCheckFn = std::function<void(const std::vector<std::string>& bits)>;

// How an inclusion tag's fragment sees the page.
enum class IncludeContext {
    None,         // only the variables the tag returns
    Page,         // the page's variables with the tag's added
    RequestOnly,  // a fresh context holding just the page's request (and "request" variable)
};

// A named set of filters and tags that templates enable with {% load name %}.
class Library {
  public:
    Library& filter(std::string name, FilterFn fn);
    Library& simple_tag(std::string name, SimpleTagFn fn, TagCheckFn check = {});
    Library& inclusion_tag(std::string name, std::string template_name, InclusionTagFn fn,
                           IncludeContext mode = IncludeContext::None, TagCheckFn check = {});
    Library& context_tag(std::string name, ContextTagFn fn, TagCheckFn check = {});
    Library& block_tag(std::string name, std::string end_name, BlockTagFn fn,
                       TagCheckFn check = {});

    struct TagDef {
        enum class Kind { Simple, Inclusion, Context, Block } kind;
        SimpleTagFn simple;
        InclusionTagFn inclusion;
        ContextTagFn context;
        BlockTagFn block;
        TagCheckFn check;
        std::string template_name;  // inclusion
        IncludeContext mode = IncludeContext::None;
        std::string end_name;  // block
    };

    const std::map<std::string, FilterFn>& filters() const { return filters_; }
    const std::map<std::string, std::shared_ptr<const TagDef>>& tags() const { return tags_; }

  private:
    std::map<std::string, FilterFn> filters_;
    std::map<std::string, std::shared_ptr<const TagDef>> tags_;
};

struct EngineOptions {
    std::vector<std::filesystem::path> dirs{};  // searched in order
    bool autoescape = true;
    // Re-read a cached template when its file changed (development); off: compile once.
    bool check_modified = false;
    std::string string_if_invalid{};  // printed for a missing variable
    std::string time_zone = "UTC";    // zone of date filters for date-times
    std::string date_format = "M j, Y";
    std::string datetime_format = "Y-m-j h:i A T";
    std::string time_format = "P";
    int max_include_depth = 40;
};

namespace detail {
struct Node;
struct Access;
using NodeList = std::vector<std::unique_ptr<Node>>;
}  // namespace detail

// A compiled template. Immutable; render may be called from many threads at once.
class Template {
  public:
    ~Template();
    const std::string& name() const { return name_; }
    // Renders with the given variables. Throws TemplateError naming the template and line.
    std::string render(Context& ctx) const;
    std::string render(const Value& vars) const;

  private:
    friend class Engine;
    friend struct detail::Node;
    friend struct detail::Access;
    friend struct RenderState;
    Template(const Engine& engine, std::string name);
    const Engine& engine_;
    std::string name_;
    detail::NodeList nodes_;
    std::unique_ptr<detail::Node> extends_;     // the {% extends %} node, when any
    std::vector<const detail::Node*> blocks_;   // every {% block %}, found once at compile time
    mutable std::atomic<size_t> size_hint_{0};  // length of the last rendering, to size the next
    std::filesystem::file_time_type mtime_{};
    std::filesystem::path path_;
};

class Engine {
  public:
    explicit Engine(EngineOptions opts = {});
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Registers a library for {% load name %}. Start-up only. Replaces one of the same name.
    void add_library(const std::string& name, Library lib);
    // Registers a library whose entries every template sees without {% load %}. Start-up only.
    void add_builtins(const Library& lib);

    // Resolves {% url 'name' args %}; throws std::runtime_error when nothing matches.
    using UrlResolver =
        std::function<std::string(const std::string& name, const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& kwargs)>;
    void set_url_resolver(UrlResolver r) { url_resolver_ = std::move(r); }
    const UrlResolver& url_resolver() const { return url_resolver_; }

    // Returns the compiled template of that name from the cache, compiling it on first use.
    // Throws TemplateDoesNotExist or TemplateSyntaxError.
    std::shared_ptr<const Template> get_template(const std::string& name) const;
    // Compiles source text (not cached).
    std::shared_ptr<const Template> from_string(const std::string& source,
                                                const std::string& name = "<string>") const;
    // get_template(name)->render(ctx).
    std::string render(const std::string& name, Context& ctx) const;
    std::string render(const std::string& name, const Value& vars) const;

    const EngineOptions& options() const { return opts_; }

    // Used by the compiler.
    const Library* library(const std::string& name) const;
    const Library& builtins() const { return builtins_; }

  private:
    std::shared_ptr<const Template> compile(const std::string& source, const std::string& name,
                                            const std::filesystem::path& path) const;
    std::optional<std::filesystem::path> find_file(const std::string& name) const;

    EngineOptions opts_;
    Library builtins_;
    std::map<std::string, Library> libraries_;
    UrlResolver url_resolver_;
    mutable std::shared_mutex cache_mutex_;
    mutable std::unordered_map<std::string, std::shared_ptr<const Template>> cache_;
};

// A value standing for the `index`-th value of a rendering that render_slots compiles.
Value slot(int index);

// What a template writes around its placeholders: text[i] comes before slots[i], the last text
// after the last slot. A slot written while autoescaping was on is `escaped`.
struct SlotText {
    struct Slot {
        int index = 0;
        bool escaped = true;
    };
    std::vector<std::string> text;
    std::vector<Slot> slots;
};

// Renders `t` with `ctx`, whose variables hold slot() placeholders, into fixed text and slots:
// the same template with values in place of the placeholders writes that text with each value
// (escaped where the slot says so) in its slot. Nothing when a placeholder was read other than to
// be written out as it is (tested, filtered, looped over, handed to a tag or an included page),
// since then the text may depend on the value.
std::optional<SlotText> render_slots(const Template& t, Context& ctx);

// Formats a date or date-time value (ISO 8601 text, or seconds since 1970 as a number) with the
// format characters of the date filter ("M j, Y"). Date-times are shown in `zone`. Returns empty
// text for a value that is no date.
std::string format_date(const Value& v, const std::string& format, const std::string& zone);

}  // namespace kestrane::framework::templates

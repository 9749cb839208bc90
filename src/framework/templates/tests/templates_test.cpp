/*
 * Exercises the template engine end to end: source text is compiled, rendered with a set of
 * values, and compared with the exact text expected. Most tests are tables of cases that share one
 * set of values, so a new behaviour is usually one more row. Tests that load templates by name
 * write them into a temporary folder first and hand that folder to the engine. Tag libraries and
 * the URL resolver belong to a single engine, and each is set there before the source that uses it
 * is compiled. Failures are checked by exception type and, where it matters, by the template name,
 * line and message they carry.
 */
#include "framework/templates/engine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace kestrane::framework::templates;

namespace {

// A folder of template files that lives as long as the object. The tests declare it before the
// Engine that reads from it, so it is destroyed after that engine.
class TemplateDir {
  public:
    TemplateDir() {
        // The process id separates test processes running at the same time, and the counter
        // separates folders within one process.
        path_ = fs::temp_directory_path() /
                ("kn-tpl-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::create_directories(path_);
    }
    // The error_code overload reports a failed removal through ec instead of throwing, which
    // matters because an exception leaving a destructor would end the whole test run.
    ~TemplateDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // The name may contain subfolders, which are created on the way. The stream is a temporary, so
    // the file is flushed and closed by the time this returns and a template can be loaded
    // straight afterwards.
    void write(const std::string& name, const std::string& text) const {
        fs::create_directories((path_ / name).parent_path());
        std::ofstream(path_ / name) << text;
    }
    const fs::path& path() const { return path_; }

  private:
    // Shared by every TemplateDir and not synchronised, so these objects are to be created from
    // the test's own thread, as all tests here do.
    static inline int counter_ = 0;
    fs::path path_;
};

// Compiles and renders in one step on an engine with default options. An exception from either
// step reaches the caller, so the tests also use it to expect syntax errors. The result is a
// finished string, which does not depend on the engine that ends with this call.
std::string render(const std::string& src, const Value& vars = Value::object()) {
    Engine e;
    return e.from_string(src)->render(vars);
}

}  // namespace

// Output is escaped unless a value is marked safe, and the order of filters decides what the mark
// covers. Upper applied to the safe html value returns ordinary text, so its tags come out
// escaped; escape followed by safe keeps the first escaping and adds no second one.
TEST(Templates, ExpressionsFiltersAndEscaping) {
    // The values cover the kinds that filters treat differently: an empty string is replaced by
    // default, while null is replaced by default_if_none and otherwise prints as None. A lookup
    // that fails at any depth, such as missing.deep, prints nothing.
    const Value vars = {{"name", "<b>Ann & Bob</b>"},
                        {"user", {{"username", "ann"}, {"groups", {"a", "b", "c"}}}},
                        {"html", safe("<i>ok</i>")},
                        {"n", 3},
                        {"empty", ""},
                        {"none", nullptr},
                        {"price", 3.14159},
                        {"d", {{"x", 1}, {"y", 2}}}};
    // Some results worth tracing: truncatechars:4 counts the ellipsis, so abcdef keeps three
    // letters; add:"2" treats its text argument as a number, so 3 becomes 5; linebreaksbr escapes
    // the text but not the br tags it inserts.
    struct Case {
        const char* src;
        const char* want;
    } cases[] = {
        {"{{ name }}", "&lt;b&gt;Ann &amp; Bob&lt;/b&gt;"},
        {"{{ name|safe }}", "<b>Ann & Bob</b>"},
        {"{{ html }}", "<i>ok</i>"},
        {"{{ html|upper }}", "&lt;I&gt;OK&lt;/I&gt;"},
        {"{% autoescape off %}{{ name }}{% endautoescape %}", "<b>Ann & Bob</b>"},
        {"{{ user.username }}/{{ user.groups.1 }}/{{ user.missing }}/{{ missing.deep }}",
         "ann/b//"},
        {"{{ user.groups|length }} {{ user.groups|join:\", \" }}", "3 a, b, c"},
        {"{{ empty|default:\"-\" }} {{ none|default_if_none:\"n/a\" }} {{ none }}", "- n/a None"},
        {"{{ \"hello world\"|title }} {{ 'x'|upper }}", "Hello World X"},
        {"{{ price|floatformat:2 }} {{ n|add:\"2\" }} {{ n|divisibleby:3 }}", "3.14 5 True"},
        {"{{ n|pluralize }} {{ 1|pluralize:\"y,ies\" }}", "s y"},
        {"{{ \"<p>a</p>\"|striptags }} {{ \"abcdef\"|truncatechars:4 }}", "a abc\xE2\x80\xA6"},
        {"{{ \"a b&c\"|urlencode }}", "a%20b%26c"},
        {"{{ True|yesno:\"on,off\" }} {{ none|yesno }}", "on maybe"},
        {"{{ _(\"Save\") }}", "Save"},
        {"{{ name|escape|safe }}", "&lt;b&gt;Ann &amp; Bob&lt;/b&gt;"},
        {"{{ d|json }}", "{\"x\":1,\"y\":2}"},
        {"{{ \"</script>\"|json }}", "\"\\u003C/script\\u003E\""},
        {"{{ \"line1\nline<2>\"|linebreaksbr }}", "line1<br>line&lt;2&gt;"},
    };
    // The source is streamed into the message, since a failure inside the loop would otherwise not
    // tell which row it came from.
    for (const auto& c : cases) EXPECT_EQ(render(c.src, vars), c.want) << c.src;
}

TEST(Templates, ConditionsAndLoops) {
    // The names "missing" and "nothing" are left out on purpose of these values: conditions must
    // take an unknown name as false, and firstof must skip it. "no" is an explicit empty array, so
    // that the loop over it takes its empty branch.
    const Value vars = {{"n", 3},          {"s", "abc"},          {"list", {1, 2, 3}},
                        {"none", nullptr}, {"obj", {{"k", "v"}}}, {"no", Value::array()}};
    // The "in" operator is checked against three kinds of container: an element of a list, a
    // substring of text and a key of an object. In the nested loop, only the first pass of both
    // loops prints, which gives 11 out of nine combinations.
    struct Case {
        const char* src;
        const char* want;
    } cases[] = {
        {"{% if n > 2 and s == \"abc\" %}y{% else %}n{% endif %}", "y"},
        {"{% if n < 2 %}a{% elif n == 3 %}b{% else %}c{% endif %}", "b"},
        {"{% if not none %}empty{% endif %}", "empty"},
        {"{% if 2 in list and \"b\" in s and \"k\" in obj and 9 not in list %}in{% endif %}", "in"},
        {"{% if none is None %}is{% endif %}{% if n is not None %}!{% endif %}", "is!"},
        {"{% if missing or n >= 3 %}or{% endif %}", "or"},
        {"{% if s|length == 3 %}len{% endif %}", "len"},
        {"{% for x in list %}{{ forloop.counter }}:{{ x }}{% if not forloop.last %},{% endif %}{% "
         "endfor %}",
         "1:1,2:2,3:3"},
        {"{% for x in list reversed %}{{ x }}{% endfor %}", "321"},
        {"{% for x in no %}x{% empty %}none{% endfor %}", "none"},
        {"{% for k, v in obj.items %}{{ k }}={{ v }}{% endfor %}", "k=v"},
        {"{% for a in list %}{% for b in list %}{% if forloop.parentloop.first and forloop.first "
         "%}{{ a }}{{ b }}{% endif %}{% endfor %}{% endfor %}",
         "11"},
        {"{% with total=n|add:1 %}{{ total }}{% endwith %}{% with s as t %}{{ t }}{% endwith %}",
         "4abc"},
        {"{% for x in list %}{% cycle 'odd' 'even' %} {% endfor %}", "odd even odd "},
        {"{% firstof none missing s %}", "abc"},
        {"a{# note #}b{% comment %}{{ nothing }}{% endcomment %}c", "abc"},
        {"{% verbatim %}{{ raw }}{% if %}{% endverbatim %}", "{{ raw }}{% if %}"},
        {"{% spaceless %}<p>\n  <a>x</a>\n</p>{% endspaceless %}", "<p><a>x</a></p>"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(c.src, vars), c.want) << c.src;
}

TEST(Templates, InheritanceIncludesAndCache) {
    TemplateDir dir;
    // The include stands outside every block, so children cannot replace it and it appears in each
    // page built on this base. It adds "who" to the page's values, and msg stays visible inside
    // the fragment.
    dir.write("base.html",
              "<title>{% block title %}Site{% endblock %}</title>{% block body %}{% endblock %}[{% "
              "include \"part.html\" with who=\"all\" %}]");
    // A middle level that overrides only the title. The body block passes through it untouched to
    // the base or to a further child.
    dir.write("mid.html",
              "{% extends \"base.html\" %}{% block title %}Mid - {{ block.super }}{% endblock %}");
    // Text outside the blocks of a child template is dropped, which the word "ignored" proves. The
    // title is built through three levels: block.super yields "Mid - Site" here, because the
    // middle template's own block.super yielded "Site".
    dir.write(
        "page.html",
        "{% extends \"mid.html\" %}ignored{% block title %}Page | {{ block.super }}{% endblock %}"
        "{% block body %}<p>{{ msg }}</p>{% endblock %}");
    dir.write("part.html", "{{ who }}:{{ msg }}");
    // With "only", the fragment gets who and nothing else from the page, so msg prints as empty
    // although the page has a value for it.
    dir.write("only.html", "{% include \"part.html\" with who=\"x\" only %}");
    // A template that includes itself must end in a TemplateError rather than exhaust the stack.
    dir.write("loop.html", "{% include \"loop.html\" %}");
    Engine e({.dirs = {dir.path()}});
    EXPECT_EQ(e.render("page.html", Value{{"msg", "<hi>"}}),
              "<title>Page | Mid - Site</title><p>&lt;hi&gt;</p>[all:&lt;hi&gt;]");
    EXPECT_EQ(e.render("only.html", Value{{"msg", "hidden"}}), "x:");
    EXPECT_THROW(e.render("loop.html", Value::object()), TemplateError);
    // Compiled once, then shared.
    EXPECT_EQ(e.get_template("page.html").get(), e.get_template("page.html").get());
    // Names that leave the template folders are never opened.
    for (const char* bad : {"../etc/passwd", "/etc/passwd", "a/../../x", "", "a\\b"}) {
        EXPECT_THROW(e.get_template(bad), TemplateDoesNotExist) << bad;
    }
}

// A compiled template can be rendered by several threads at once without a lock, as long as
// rendering keeps its state out of the template. Each rendering here has its own values, so state
// leaking between threads would show up as the wrong id or a broken list.
TEST(Templates, CompiledTemplateIsSharedAcrossThreads) {
    Engine e;
    auto t = e.from_string("{% for x in list %}{{ x }}{% endfor %}-{{ id }}");
    std::vector<std::thread> threads;
    // The threads only count mismatches, and the assertion is made once at the end over all 1600
    // renderings.
    std::atomic<int> bad{0};
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop changes it while the threads run. The
        // template and the counter are captured by reference and stay alive until the threads are
        // joined.
        threads.emplace_back([&, i] {
            for (int k = 0; k < 200; ++k) {
                if (t->render(Value{{"list", {1, 2}}, {"id", i}}) != "12-" + std::to_string(i))
                    ++bad;
            }
        });
    }
    // All threads must finish before the counter is read, and destroying a std::thread that is
    // still joinable would terminate the process.
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(Templates, ErrorsNameTemplateAndLine) {
    TemplateDir dir;
    // An unclosed tag is reported at the line where it was opened, 2, and not at the end of the
    // file where the parser finds out.
    dir.write("broken.html", "line1\n{% if x %}\nline3\n");
    dir.write("badfilter.html", "a\nb\n{{ x|nosuchfilter }}");
    dir.write("badtag.html", "{% frobnicate %}");
    // A missing include is blamed on the template that asks for it, at the line of its include
    // tag; the missing name appears only in the message.
    dir.write("uses_missing.html", "one\n{% include \"nothere.html\" %}");
    Engine e({.dirs = {dir.path()}});
    struct Case {
        const char* name;
        int line;
        const char* text;
    } cases[] = {
        {"broken.html", 2, "Unclosed tag 'if'. Looking for one of: elif, else, endif."},
        {"badfilter.html", 3, "Invalid filter: 'nosuchfilter'."},
        {"badtag.html", 1,
         "Invalid block tag 'frobnicate'. Did you forget to register or load this tag?"},
        {"uses_missing.html", 2, "Template 'nothere.html' does not exist."},
    };
    for (const auto& c : cases) {
        try {
            e.render(c.name, Value::object());
            // This records a failure without throwing or returning, so the remaining rows still
            // run.
            ADD_FAILURE() << c.name << " rendered";
        } catch (const TemplateError& err) {
            EXPECT_EQ(err.template_name(), c.name);
            EXPECT_EQ(err.line(), c.line) << c.name;
            // Only a part of what() is compared, so the full text may carry more than the message
            // itself.
            EXPECT_NE(std::string(err.what()).find(c.text), std::string::npos) << err.what();
        }
    }
    // These sources are wrong in themselves: a second extends, a repeated block name, an unknown
    // library, an unclosed variable, and a loop variable that would hide the engine's own forloop.
    EXPECT_THROW(render("{% extends 'a.html' %}{% extends 'b.html' %}"), TemplateSyntaxError);
    EXPECT_THROW(render("{% block a %}{% endblock %}{% block a %}{% endblock %}"),
                 TemplateSyntaxError);
    EXPECT_THROW(render("{% load nosuchlib %}"), TemplateSyntaxError);
    EXPECT_THROW(render("{{ x"), TemplateSyntaxError);
    EXPECT_THROW(render("{% for forloop in x %}{% endfor %}"), TemplateSyntaxError);
}

TEST(Templates, UrlAndCsrfToken) {
    Engine e;
    // The resolver receives the route name with positional and keyword arguments kept apart. It
    // returns a plain URL and does no escaping of its own.
    e.set_url_resolver([](const std::string& name, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& kw) {
        // The engine turns an exception thrown here into a TemplateError that keeps this message
        // and adds the line of the url tag.
        if (name != "serverdetail")
            throw std::runtime_error("Reverse for '" + name + "' not found.");
        std::string slug = args.empty() ? kw.at("slug") : args[0];
        return "/server/" + slug + "/";
    });
    // Both values hold a character that must be escaped in HTML, so the expected output shows
    // where escaping happens: the URL and the token are escaped when written. With "as u" the tag
    // writes nothing, and the URL appears through the variable.
    Value vars = {{"s", "a&b"}, {"csrf_token", "tok\"en"}};
    EXPECT_EQ(
        e.from_string("{% url 'serverdetail' s %}|{% url 'serverdetail' slug='x' as u %}{{ u }}")
            ->render(vars),
        "/server/a&amp;b/|/server/x/");
    EXPECT_EQ(
        e.from_string("<form>{% csrf_token %}</form>")->render(vars),
        "<form><input type=\"hidden\" name=\"csrfmiddlewaretoken\" value=\"tok&quot;en\"></form>");
    try {
        e.from_string("\n{% url 'nowhere' %}", "menu.html")->render(vars);
        // Unlike ADD_FAILURE, this leaves the test function at once, so the checks below it would
        // not run.
        FAIL();
    } catch (const TemplateError& err) {
        EXPECT_EQ(err.line(), 2);
        EXPECT_EQ(err.message(), "Reverse for 'nowhere' not found.");
    }

    // A literal route with literal arguments is resolved once; any other is resolved at every
    // rendering, from the values of that rendering.
    int asked = 0;
    // Replaces the resolver above with one that accepts every route and counts its calls.
    e.set_url_resolver([&asked](const std::string& name, const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& kw) {
        ++asked;
        return "/" + name + "/" + (args.empty() ? kw.at("slug") : args[0]) + "/";
    });
    // Five url tags: the two 'static' ones are wholly literal, two take an argument from s, and
    // one has a literal argument but takes its route name from a variable, so it is not fixed
    // either.
    auto page = e.from_string(
        "{% url 'static' 'a<b.css' %}|{% url 'server' s %}|{% url 'server' slug=s %}|"
        "{% url name 'x' %}|{% autoescape off %}{% url 'static' 'a<b.css' %}{% endautoescape %}");
    EXPECT_EQ(page->render(Value{{"s", "one"}, {"name", "n1"}}),
              "/static/a&lt;b.css/|/server/one/|/server/one/|/n1/x/|/static/a<b.css/");
    // Each tag has asked once by now. The two literal tags name the same route, yet each resolves
    // it for itself, which makes 5 and not 4.
    EXPECT_EQ(asked, 5);
    EXPECT_EQ(page->render(Value{{"s", "two"}, {"name", "n2"}}),
              "/static/a&lt;b.css/|/server/two/|/server/two/|/n2/x/|/static/a<b.css/");
    // The second rendering asks again only for the three tags that depend on values, 5 + 3 = 8.
    // The stored literal URL still follows the escaping in force at each place: escaped in the
    // first tag, raw inside autoescape off.
    EXPECT_EQ(asked, 8);
}

TEST(Templates, TagLibraries) {
    TemplateDir dir;
    dir.write("menuitem.html", "<li class=\"{{ css }}\">{{ name }}{{ secret }}</li>");
    dir.write("page_ctx.html", "{{ name }}@{{ title }}");
    dir.write("req_only.html", "{{ path }}|{{ title }}|{{ request.path }}");
    Engine e({.dirs = {dir.path()}});
    Library lib;
    // The argument is optional, since a filter may be written without a colon. In the first case
    // below, 'a' and the title T give aT.
    lib.filter("concatenate", [](const Value& v, const std::optional<Value>& a, const Context&) {
        return Value(to_text(v) + (a ? to_text(*a) : ""));
    });
    // The argument is looked up by position, then by the keyword "who", then falls back to the
    // default. The result is plain text, so it is escaped on output; when stored with "as g" it is
    // escaped once, where the variable is printed.
    lib.simple_tag("greet", [](Context&, const TagArgs& a) {
        return Value("hi <" + to_text(a.get(0, "who", "nobody")) + ">");
    });
    // The returned object holds the only values the fragment sees. The template also prints
    // "secret", which the page does have, and the expected output shows that it stays out.
    lib.inclusion_tag("menu_item", "menuitem.html", [](Context&, const TagArgs& a) {
        return Value{{"name", a.get(0, "name")},
                     {"css", to_text(a.get(1, "css", "")) == "on" ? "active" : ""}};
    });
    // With the page's context the fragment reads the returned name and the page's title side by
    // side, giving n@T.
    lib.inclusion_tag(
        "with_page", "page_ctx.html",
        [](Context&, const TagArgs& a) {
            return Value{{"name", a.get(0, "name")}};
        },
        IncludeContext::Page);
    // A middle way: the fragment sees the returned values and the page's request, but no other
    // page value, so the title between the two bars is empty.
    lib.inclusion_tag(
        "request_only", "req_only.html",
        [](Context& ctx, const TagArgs&) {
            // A page may be rendered without a request, in which case find returns null.
            const Value* r = ctx.find("request");
            return Value{{"path", r ? (*r)["path"] : Value("")}};
        },
        IncludeContext::RequestOnly);
    // This kind of tag writes nothing itself; it works by setting names that the rest of the page
    // reads.
    lib.context_tag("get_health", [](Context& ctx, const TagArgs&) { ctx.set("health", "ok"); });
    // The callback gets the inner part as a function and decides whether and when to render it.
    // The last argument checks the tag's words during compilation, so a misuse is reported even if
    // the template is never rendered.
    lib.block_tag(
        "captureas", "endcaptureas",
        [](Context& ctx, const TagArgs& a, const std::function<std::string()>& body) {
            // The first word of the tag is used as it stands, as the name to set, and is not
            // looked up as a variable. The body was already escaped while it was rendered, so it
            // is marked safe to keep the link from being escaped a second time.
            ctx.set(a.bits.at(0), safe(body()));
            return std::string();
        },
        [](const std::vector<std::string>& bits) {
            if (bits.empty())
                throw std::runtime_error("'captureas' node requires a variable name.");
        });
    // Registering makes the library available under this name; a template still has to load it
    // before its tags and filters are known.
    e.add_library("extras", lib);

    Value vars = {{"title", "T"}, {"secret", "S"}, {"request", {{"path", "/p/"}}}};
    struct Case {
        const char* src;
        const char* want;
    } cases[] = {
        {"{% load extras %}{{ 'a'|concatenate:title }}", "aT"},
        {"{% load extras %}{% greet title %}|{% greet who='<x>' %}|{% greet as g %}[{{ g }}]",
         "hi &lt;T&gt;|hi &lt;&lt;x&gt;&gt;|[hi &lt;nobody&gt;]"},
        // Without page context the fragment sees only what the tag returns.
        {"{% load extras %}{% menu_item 'Home' 'on' %}", "<li class=\"active\">Home</li>"},
        {"{% load extras %}{% with_page 'n' %}", "n@T"},
        {"{% load extras %}{% request_only %}", "/p/||/p/"},
        {"{% load extras %}{% get_health %}{{ health }}", "ok"},
        {"{% load extras %}{% captureas link %}<a href=\"{{ request.path }}\">{{ title }}</a>{% "
         "endcaptureas %}({{ link }})",
         "(<a href=\"/p/\">T</a>)"},
    };
    for (const auto& c : cases) EXPECT_EQ(e.from_string(c.src)->render(vars), c.want) << c.src;

    // A context tag inside a loop may rebind names of the loop's scope, "forloop" included.
    Library clobber;
    // Each pass prints the counter and then overwrites forloop with text. The result 123 requires
    // the loop to keep its own count and to put a fresh forloop in place for every pass.
    clobber.context_tag("clobber",
                        [](Context& ctx, const TagArgs&) { ctx.set("forloop", "gone"); });
    e.add_library("clobber", clobber);
    EXPECT_EQ(
        e.from_string(
             "{% load clobber %}{% for x in list %}{{ forloop.counter }}{% clobber %}{% endfor %}")
            ->render(Value{{"list", {1, 2, 3}}}),
        "123");

    // A loop that never names "forloop" still hands it to the tags and filters of a library,
    // which read the context themselves; nested loops keep their parent loop.
    Library peek;
    auto counter_of = [](const Context& ctx) {
        // Outside a loop nothing is found, and a forloop that was rebound to text is not an
        // object; both give "-".
        const Value* loop = ctx.find("forloop");
        return loop && loop->is_object() ? to_text((*loop)["counter"]) : std::string("-");
    };
    peek.simple_tag("loop_counter",
                    [counter_of](Context& ctx, const TagArgs&) { return Value(counter_of(ctx)); });
    peek.filter("with_counter",
                [counter_of](const Value& v, const std::optional<Value>&, const Context& ctx) {
                    return Value(to_text(v) + "@" + counter_of(ctx));
                });
    e.add_library("peek", peek);
    // The rows differ in length, so the parent's counter is told apart from the inner one: a and b
    // both print 1, and c prints 2.
    const Value lists = {{"list", {1, 2}}, {"rows", {{"a", "b"}, {"c"}}}};
    for (const auto& c : std::vector<Case>{
             {"{% load peek %}{% for x in list %}{% loop_counter %}{% endfor %}", "12"},
             {"{% load peek %}{% for x in list %}{{ x|with_counter }} {% endfor %}", "1@1 2@2 "},
             {"{% for r in rows %}{% for x in r %}{{ x }}{% endfor %};{% endfor %}", "ab;c;"},
             {"{% for r in rows %}{% for x in r %}{{ forloop.parentloop.counter }}{{ x }}"
              "{% endfor %}{% endfor %}",
              "1a1b2c"},
         })
        EXPECT_EQ(e.from_string(c.src)->render(lists), c.want) << c.src;

    // Without {% load %} the library's entries are unknown.
    EXPECT_THROW(e.from_string("{% greet %}"), TemplateSyntaxError);
    try {
        // Only compiling is needed for this error. The check's plain runtime_error arrives as a
        // TemplateSyntaxError with its message unchanged and the line of the tag.
        e.from_string("{% load extras %}\n{% captureas %}x{% endcaptureas %}", "detail.html");
        FAIL();
    } catch (const TemplateSyntaxError& err) {
        EXPECT_EQ(err.line(), 2);
        EXPECT_EQ(err.message(), "'captureas' node requires a variable name.");
    }
}

// Simple and inclusion tags read a page's value where the page holds it (a bound form is large);
// values their expression makes, and every argument of a tag that changes the page, are their own.
TEST(Templates, TagArgumentsReadThePagesValuesInPlace) {
    TemplateDir dir;
    dir.write("same.html", "{{ same }}");
    // Failed lookups print a question mark in this engine, which shows what a tag receives for an
    // unknown variable.
    Engine e({.dirs = {dir.path()}, .string_if_invalid = "?"});
    Library lib;
    // "same" when the argument is the page's own value at `path`, else the argument as text.
    auto in_place = [](const Context& ctx, const Value& arg) {
        const Value* form = ctx.find("form");
        // Addresses are compared, not contents, so a copy with equal contents would not count as
        // the same value.
        if (form && (&arg == form || &arg == &(*form)["fields"])) return std::string("same");
        return to_text(arg);
    };
    lib.simple_tag("probe", [in_place](Context& ctx, const TagArgs& a) {
        std::string out;
        // Each positional argument ends with a comma, so an empty one would still be visible in
        // the output.
        for (size_t i = 0; i < a.args.size(); ++i) out += in_place(ctx, a.args[i]) + ",";
        // Keywords are looked up by name in a fixed order, without a separator, which is why two
        // of them read "x=samey=F".
        for (const char* k : {"x", "y"})
            if (const Value* v = a.kwargs.find(k)) out += std::string(k) + "=" + in_place(ctx, *v);
        return Value(out);
    });
    lib.inclusion_tag("probe_fragment", "same.html", [in_place](Context& ctx, const TagArgs& a) {
        return Value{{"same", in_place(ctx, a.args.at(0))}};
    });
    // Rebinds the variable its argument came from, then reports what the argument holds.
    lib.context_tag("rebind", [](Context& ctx, const TagArgs& a) {
        // The order matters: the variable is changed before the argument is read. An argument that
        // merely referred to the page's value would report "new", while the expected "new/old"
        // shows that this kind of tag owns its arguments.
        ctx.set("v", "new");
        ctx.set("seen", a.args[0]);
    });
    e.add_library("probe", lib);

    const Value vars = {{"form", {{"fields", {{"name", {{"value", "n"}}}}}, {"title", "F"}}},
                        {"v", "old"},
                        {"list", {1, 2, 3}}};
    struct Case {
        const char* src;
        const char* want;
    } cases[] = {
        {"{% probe form %}", "same,"},
        {"{% probe form.fields %}", "same,"},
        {"{% probe x=form y=form.title %}", "x=samey=F"},
        // Made by the tag's expression: a value of its own, the same text as before.
        {"{% probe form.title|lower list|length 'lit' 7 missing %}", "f,3,lit,7,?,"},
        // The last of a repeated keyword counts.
        {"{% probe x=1 x=form.title %}", "x=F"},
        {"{% probe_fragment form %}", "same"},
        {"{% probe_fragment list|first %}", "1"},
        {"{% for f in list %}{% probe f %}{% endfor %}", "1,2,3,"},
        {"{% rebind v %}{{ v }}/{{ seen }}", "new/old"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(e.from_string("{% load probe %}" + std::string(c.src))->render(vars), c.want)
            << c.src;
}

// The value's own offset is honoured before it is converted to the requested zone: 12:00+01:00
// prints as 11:00 in UTC, and 00:30 UTC in July becomes 02:30 in Berlin under summer time. A bare
// date is accepted, a backslash makes the next letter literal, and text that is no date yields an
// empty result instead of an error.
TEST(Templates, DateFormats) {
    struct Case {
        const char* value;
        const char* format;
        const char* zone;
        const char* want;
    } cases[] = {
        {"2024-03-05T14:07:09Z", "M j, Y", "UTC", "Mar 5, 2024"},
        {"2024-03-05T14:07:09Z", "Y-m-j h:i A T", "UTC", "2024-03-5 02:07 PM UTC"},
        {"2024-07-01T00:30:00Z", "Y-m-j h:i A T", "Europe/Berlin", "2024-07-1 02:30 AM CEST"},
        {"2024-01-01T12:00:00+01:00", "H:i e", "UTC", "11:00 UTC"},
        {"2024-12-25", "l, F jS", "UTC", "Wednesday, December 25th"},
        {"2024-12-25T00:00:00Z", "P|f|\\Y", "UTC", "midnight|12|Y"},
        {"not a date", "Y", "UTC", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_date(Value(c.value), c.format, c.zone), c.want)
            << c.value << " " << c.format;
    // The engine's zone applies to the date filter, so 14:07 UTC prints as 09:07 EST. Without an
    // argument the filter uses a default format, and a null value prints nothing.
    Engine e({.time_zone = "America/New_York"});
    EXPECT_EQ(e.from_string("{{ t|date }}|{{ t|date:\"Y-m-j h:i A T\" }}|{{ none|date }}")
                  ->render(Value{{"t", "2024-03-05T14:07:09Z"}, {"none", nullptr}}),
              "Mar 5, 2024|2024-03-5 09:07 AM EST|");
}

TEST(Templates, SlotsCompileOnlyWhereValuesAreWrittenOutAsTheyAre) {
    Engine e;
    // Every call builds a new context with three placeholders, numbered 0 to 2, and one ordinary
    // value, n. The result tests false when the template cannot be reduced to fixed text with
    // gaps.
    auto compile = [&](const std::string& src) {
        Context ctx(Value{{"a", slot(0)}, {"list", {slot(1), slot(2)}}, {"n", 5}});
        return render_slots(*e.from_string(src), ctx);
    };
    auto st = compile(
        "<p title=\"{{ a }}\">{% for x in list %}[{{ x }}]{% endfor %}{{ n }}</p>"
        "{% autoescape off %}{{ a }}{% endautoescape %}");
    // A fatal check, because the result is dereferenced right below.
    ASSERT_TRUE(st);
    // The loop is unrolled and n is written into the text, so only placeholders leave gaps. Four
    // slots need five pieces of text around them; the last piece is empty because the template
    // ends with a slot.
    EXPECT_EQ(st->text, (std::vector<std::string>{"<p title=\"", "\">[", "][", "]5</p>", ""}));
    std::vector<std::pair<int, bool>> slots;
    // The index tells which placeholder goes into a gap, and the flag whether its value must be
    // escaped there. Placeholder 0 occurs twice, escaped in the attribute and raw inside
    // autoescape off, so the flag belongs to the place and not to the value.
    for (const auto& s : st->slots) slots.emplace_back(s.index, s.escaped);
    EXPECT_EQ(slots,
              (std::vector<std::pair<int, bool>>{{0, true}, {1, true}, {2, true}, {0, false}}));

    // Whatever makes the text depend on a value keeps the template from compiling.
    for (const char* src :
         {"{% if a %}yes{% endif %}{{ a }}", "{{ a|upper }}", "{% for c in a %}{{ c }}{% endfor %}",
          "{% with b=a %}{{ b }}{% endwith %}", "{% if a == 'x' %}{% endif %}",
          "{% for x in list %}{% if forloop.counter > 5 %}!{% endif %}{{ x }}{% endfor %}"})
        EXPECT_FALSE(compile(src)) << src;
    // Ordinary renderings are unaffected by the placeholders' machinery.
    EXPECT_EQ(render("{{ a }}", Value{{"a", slot(3)}}), "{&quot;__slot__&quot;:3}");
}

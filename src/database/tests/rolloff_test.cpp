// The roll-off engine over a small module whose references use every delete rule, on every
// engine with its foreign keys enforced: what goes, what stays, in which order and in what
// batches; and the statement forms, SQL Server's as text.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "database/rolloff.hpp"
#include "test_database.hpp"

namespace d = kestrane::database;
namespace db = kestrane::framework::db;
using db::FieldKind;
using db::OnDelete;
using db::Value;

namespace {

// The doomed records: soft-deleted, so they take the removal-date filter.
struct Doc : db::UndoDeleteEnabledModel {
    std::int64_t id = 0;
    std::string title;
    static const db::ModelMeta& meta() {
        static auto m = [] {
            db::ModelBuilder<Doc> b("rsample", "Doc");
            b.auto_id(&Doc::id);
            b.char_field(&Doc::title, "title", 50);
            db::add_removal_date_field(b);
            return b.build();
        }();
        return *m;
    }
};
// Cascades from Doc; has a cascade child of its own and a protect reference towards it.
struct Page {
    std::int64_t id = 0;
    std::int64_t doc_id = 0;
    static const db::ModelMeta& meta() {
        static auto m = [] {
            db::ModelBuilder<Page> b("rsample", "Page");
            b.auto_id(&Page::id);
            b.foreign_key(&Page::doc_id, "doc", "rsample.Doc", OnDelete::Cascade);
            return b.build();
        }();
        return *m;
    }
};
struct Line {
    std::int64_t id = 0;
    std::int64_t page_id = 0;
    static const db::ModelMeta& meta() {
        static auto m = [] {
            db::ModelBuilder<Line> b("rsample", "Line");
            b.auto_id(&Line::id);
            b.foreign_key(&Line::page_id, "page", "rsample.Page", OnDelete::Cascade);
            return b.build();
        }();
        return *m;
    }
};
// Holds a page (and so its document) against deletion.
struct Pin {
    std::int64_t id = 0;
    std::int64_t page_id = 0;
    static const db::ModelMeta& meta() {
        static auto m = [] {
            db::ModelBuilder<Pin> b("rsample", "Pin");
            b.auto_id(&Pin::id);
            b.foreign_key(&Pin::page_id, "page", "rsample.Page", OnDelete::Protect);
            return b.build();
        }();
        return *m;
    }
};
struct Label {
    std::int64_t id = 0;
    std::optional<std::int64_t> doc_id;
    static const db::ModelMeta& meta() {
        static auto m = [] {
            db::ModelBuilder<Label> b("rsample", "Label");
            b.auto_id(&Label::id);
            b.foreign_key(&Label::doc_id, "doc", "rsample.Doc", OnDelete::SetNull);
            return b.build();
        }();
        return *m;
    }
};
// A reference without a constraint: left as it is.
struct Mention {
    std::int64_t id = 0;
    std::int64_t doc_id = 0;
    static const db::ModelMeta& meta() {
        static auto m = [] {
            db::ModelBuilder<Mention> b("rsample", "Mention");
            b.auto_id(&Mention::id);
            b.foreign_key(&Mention::doc_id, "doc", "rsample.Doc", OnDelete::DoNothing);
            return b.build();
        }();
        return *m;
    }
};
// Two cascade references to the same parent model.
struct Link {
    std::int64_t id = 0;
    std::int64_t source_id = 0;
    std::int64_t target_id = 0;
    static const db::ModelMeta& meta() {
        static auto m = [] {
            db::ModelBuilder<Link> b("rsample", "Link");
            b.auto_id(&Link::id);
            b.foreign_key(&Link::source_id, "source", "rsample.Doc", OnDelete::Cascade,
                          {.related_name = "outgoing"});
            b.foreign_key(&Link::target_id, "target", "rsample.Doc", OnDelete::Cascade,
                          {.related_name = "incoming"});
            return b.build();
        }();
        return *m;
    }
};
// Rows that a text condition selects.
struct Note {
    std::int64_t id = 0;
    std::string text;
    static const db::ModelMeta& meta() {
        static auto m = [] {
            db::ModelBuilder<Note> b("rsample", "Note");
            b.auto_id(&Note::id);
            b.char_field(&Note::text, "text", 100);
            return b.build();
        }();
        return *m;
    }
};
// A model that rolls its rows off by itself, with no removal-date condition.
struct Stamp {
    std::int64_t id = 0;
    db::DateTime taken{};
    static const db::ModelMeta& meta() {
        static auto m = [] {
            db::ModelBuilder<Stamp> b("rsample", "Stamp");
            b.auto_id(&Stamp::id);
            b.field(&Stamp::taken, "taken", FieldKind::DateTime);
            return b.build();
        }();
        return *m;
    }
};
struct Bulk : db::UndoDeleteEnabledModel {
    std::int64_t id = 0;
    static const db::ModelMeta& meta() {
        static auto m = [] {
            db::ModelBuilder<Bulk> b("rsample", "Bulk");
            b.auto_id(&Bulk::id);
            db::add_removal_date_field(b);
            return b.build();
        }();
        return *m;
    }
};
// Cascade references that lead back to where they started (not in the database).
struct Ring {
    std::int64_t id = 0;
    std::optional<std::int64_t> next_id;
    static const db::ModelMeta& meta() {
        static auto m = [] {
            db::ModelBuilder<Ring> b("rcycle", "Ring");
            b.auto_id(&Ring::id);
            b.foreign_key(&Ring::next_id, "next", "rcycle.Ring", OnDelete::Cascade, {.null = true});
            return b.build();
        }();
        return *m;
    }
};

std::vector<const db::ModelMeta*> sample_models() {
    return {&Doc::meta(),     &Page::meta(), &Line::meta(), &Pin::meta(),   &Label::meta(),
            &Mention::meta(), &Link::meta(), &Note::meta(), &Stamp::meta(), &Bulk::meta()};
}

// Lines written to a logger, for reading back.
struct CapturedLog {
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
    std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("rolloff", sink);
    CapturedLog() { logger->set_level(spdlog::level::debug); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& m : sink->last_raw()) out.emplace_back(m.payload.begin(), m.payload.end());
        return out;
    }
    bool has(const std::string& text) const {
        auto l = lines();
        return std::find(l.begin(), l.end(), text) != l.end();
    }
};

class RollOffEngineTest : public ::testing::TestWithParam<db::testing::EngineParam> {
  protected:
    void SetUp() override {
        sample_models();
        std::string skip;
        tdb_ = db::testing::TestDatabase::create(GetParam(), skip);
        if (!tdb_) GTEST_SKIP() << skip;
        tdb_->prepare("rolloff-sample-1", [&] { db::create_model_tables(sample_models(), x()); });
        old_ = db::parse_datetime("2020-01-01 00:00:00");
        drop_off_ = db::parse_datetime("2021-01-01 00:00:00");
        recent_ = db::parse_datetime("2022-01-01 00:00:00");
    }
    db::Database& x() { return *tdb_->db; }
    template <class T>
    long long count() {
        return db::objects<T>(x()).count();
    }
    std::int64_t doc(const std::string& title, std::optional<db::DateTime> removed) {
        Doc d;
        d.title = title;
        d.removalDate = removed;
        db::save(d, {}, x());
        return d.id;
    }
    template <class T>
    T add(T row) {
        db::save(row, {}, x());
        return row;
    }
    std::vector<std::string> doc_titles() {
        std::vector<std::string> out;
        for (auto& d : db::objects<Doc>(x()).order_by({"title"}).all()) out.push_back(d.title);
        return out;
    }
    d::ModelTree root_of(const db::ModelMeta& m) {
        auto forest = d::get_roll_off_forest({&m}, drop_off_, x());
        EXPECT_EQ(forest.size(), 1u);
        return forest.at(0);
    }

    std::unique_ptr<db::testing::TestDatabase> tdb_;
    db::DateTime old_{}, drop_off_{}, recent_{};
};

// Every delete rule at once, with the database's own foreign keys checking the order: each
// batch commits on its own, so a parent deleted before its children fails the run.
TEST_P(RollOffEngineTest, EachDeleteRuleIsHonouredAndChildrenGoBeforeTheirParents) {
    std::int64_t gone = doc("gone", old_);
    std::int64_t held = doc("held", old_);
    std::int64_t live = doc("live", std::nullopt);
    std::int64_t fresh = doc("fresh", recent_);
    Page gone_page = add(Page{0, gone});
    add(Line{0, gone_page.id});
    add(Line{0, gone_page.id});
    Page held_page = add(Page{0, held});
    add(Line{0, held_page.id});
    add(Pin{0, held_page.id});
    Page live_page = add(Page{0, live});
    add(Line{0, live_page.id});
    Label gone_label = add(Label{0, gone});
    Label live_label = add(Label{0, live});
    Mention mention = add(Mention{0, gone});
    // Two references to the parent model, each the only one to a doomed row: both must go
    // first, or the parent's delete breaks a foreign key.
    add(Link{0, gone, live});
    add(Link{0, fresh, gone});
    add(Link{0, live, fresh});

    CapturedLog log;
    long long deleted = d::roll_off_tree(root_of(Doc::meta()), drop_off_, log.logger, &x());

    EXPECT_EQ(doc_titles(), (std::vector<std::string>{"fresh", "held", "live"}));
    // Cascade children of the doomed document went, with theirs; the protected one stayed
    // whole, and the log says so.
    auto pages = db::objects<Page>(x()).order_by({"id"}).ids();
    EXPECT_EQ(pages, (std::vector<std::int64_t>{held_page.id, live_page.id}));
    EXPECT_EQ(count<Line>(), 2);
    EXPECT_EQ(count<Pin>(), 1);
    EXPECT_TRUE(log.has("keeping 1 record(s) of rsample_doc: protected references hold them"));
    // Set null cleared the reference and kept the row; do nothing left its reference alone.
    EXPECT_FALSE(db::objects<Label>(x()).get("id", gone_label.id).doc_id.has_value());
    EXPECT_EQ(db::objects<Label>(x()).get("id", live_label.id).doc_id, live);
    EXPECT_EQ(db::objects<Mention>(x()).get("id", mention.id).doc_id, gone);
    EXPECT_TRUE(log.has("batch update: 1, doc, rsample_label"));
    EXPECT_EQ(count<Link>(), 1);
    // Deleted: 1 document, 1 page, 2 lines, 2 links.
    EXPECT_EQ(deleted, 6);
    EXPECT_TRUE(log.has("rolling off tree: rsample_doc, removalDate__lt 2021-01-01 00:00:00"));
    EXPECT_TRUE(log.has("removed 1 record(s) from rsample_doc"));
}

// The queries of a tree: deepest first, one per model and key, the protect key's rows never
// among what is deleted.
TEST_P(RollOffEngineTest, QueriesRunDeepestFirstOnePerModelAndKey) {
    d::ModelTree tree = root_of(Doc::meta());
    auto queries = d::get_queries_for_tree(tree, x());
    std::vector<std::string> order;
    for (const auto& q : queries)
        order.push_back(q.tree->model->model_name +
                        (q.tree->relation ? "." + q.tree->relation->field->name : ""));
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.back(), "Doc");
    for (std::size_t i = 1; i < queries.size(); ++i)
        EXPECT_GE(queries[i - 1].tree->level, queries[i].tree->level) << order[i];
    for (const char* expected : {"Line.page", "Pin.page", "Page.doc", "Label.doc", "Mention.doc",
                                 "Link.source", "Link.target"})
        EXPECT_EQ(std::count(order.begin(), order.end(), expected), 1) << expected;
}

// 25000 doomed rows: batches of 10000, 10000 and 5000, then one that finds nothing. The clock
// moves past the progress interval at every look, so each batch shows its running total.
TEST_P(RollOffEngineTest, ManyRowsGoInBatchesOfTenThousandWithProgressLines) {
    std::vector<Bulk> rows(25000);
    for (auto& r : rows) r.removalDate = old_;
    std::vector<Bulk> kept(3);
    db::bulk_create(rows, 500, x());
    db::bulk_create(kept, 500, x());

    CapturedLog log;
    auto t = std::chrono::steady_clock::time_point{};
    d::RollOffOptions options;
    options.clock = [&t] { return t += std::chrono::seconds(d::SECONDS_BETWEEN_LOG_MESSAGES + 1); };
    db::StatementLog statements;
    long long deleted =
        d::roll_off_tree(root_of(Bulk::meta()), drop_off_, log.logger, &x(), options);

    EXPECT_EQ(deleted, 25000);
    EXPECT_EQ(count<Bulk>(), 3);
    std::vector<std::string> progress;
    for (const auto& line : log.lines())
        if (line.rfind("removed ", 0) == 0) progress.push_back(line);
    EXPECT_EQ(progress, (std::vector<std::string>{"removed 10000 record(s) from rsample_bulk",
                                                  "removed 20000 record(s) from rsample_bulk",
                                                  "removed 25000 record(s) from rsample_bulk",
                                                  "removed 25000 record(s) from rsample_bulk",
                                                  "removed 25000 record(s) from rsample_bulk"}));
    long long deletes =
        std::count_if(statements.statements().begin(), statements.statements().end(),
                      [](const db::LoggedStatement& s) { return s.sql.rfind("DELETE", 0) == 0; });
    EXPECT_EQ(deletes, 4);
}

// Condition values that would change a statement written as text only ever select the rows
// they name.
TEST_P(RollOffEngineTest, ConditionValuesAreBoundNeverWrittenIntoTheStatement) {
    const std::vector<std::string> named = {
        "it's", "x'; DELETE FROM rsample_note; --", "a -- b", "/* c */", "\\'", "\"q\""};
    const std::vector<std::string> others = {"its", "x", "a", "c", "q", "'"};
    for (const auto& t : named) add(Note{0, t});
    for (const auto& t : others) add(Note{0, t});
    std::vector<Value> values(named.begin(), named.end());
    db::register_roll_off_hooks(
        Note::meta(),
        {.get_roll_off_filter_args = [values](db::DateTime, const auto&, db::Database&) {
            return db::Q("text__in", values);
        }});
    long long deleted = d::roll_off_tree(root_of(Note::meta()), drop_off_, nullptr, &x());

    EXPECT_EQ(deleted, static_cast<long long>(named.size()));
    std::vector<std::string> left;
    for (auto& n : db::objects<Note>(x()).order_by({"id"}).all()) left.push_back(n.text);
    EXPECT_EQ(left, others);
}

// A model with its own roll-off and no removal-date condition: its operation runs until it
// reports nothing more, and no delete statement ever touches its rows.
TEST_P(RollOffEngineTest, AModelWithItsOwnRollOffIsNeverDeletedFrom) {
    add(Stamp{0, old_});
    add(Stamp{0, old_});
    std::vector<long long> answers = {2, 1, 0};
    std::size_t calls = 0;
    db::register_roll_off_hooks(
        Stamp::meta(),
        {.get_roll_off_filter_args = [](db::DateTime drop, const auto&,
                                        db::Database&) { return db::Q("taken__lt", Value(drop)); },
         .roll_off_data =
             [&](db::DateTime, const auto&, db::Database& in) {
                 EXPECT_TRUE(in.in_transaction());
                 return answers.at(std::min(calls++, answers.size() - 1));
             }});
    db::StatementLog statements;
    long long deleted = d::roll_off_tree(root_of(Stamp::meta()), drop_off_, nullptr, &x());

    EXPECT_EQ(calls, 3u);
    EXPECT_EQ(deleted, 3);
    EXPECT_EQ(count<Stamp>(), 2);
    for (const auto& s : statements.statements())
        EXPECT_EQ(s.sql.find("DELETE"), std::string::npos) << s.sql;
}

TEST_P(RollOffEngineTest, DeleteStatementTakesTheEngineForm) {
    auto rows = db::QueryCore(Doc::meta(), x());
    rows.add(db::Q("removalDate__lt", Value(drop_off_)));
    auto s = d::build_delete_sql(rows, x());
    const auto& q = x().dialect();
    if (x().engine() == db::Engine::MySQL)
        EXPECT_EQ(s.sql.rfind("DELETE a FROM " + q.quote("rsample_doc") + " AS a JOIN (", 0), 0u)
            << s.sql;
    else
        EXPECT_EQ(s.sql.rfind("DELETE FROM " + q.quote("rsample_doc") + " WHERE " + q.quote("id") +
                                  " IN (SELECT",
                              0),
                  0u)
            << s.sql;
    EXPECT_NE(s.sql.find("LIMIT 10000"), std::string::npos) << s.sql;
    EXPECT_EQ(s.sql.find("2021"), std::string::npos) << s.sql;
    ASSERT_EQ(s.params.size(), 1u);
}

// The constant conditions replace the date conditions on the same lookup and add the others.
TEST_P(RollOffEngineTest, ConstantConditionsReplaceThoseOnTheSameLookup) {
    db::register_roll_off_hooks(
        Note::meta(),
        {.get_roll_off_filter_args =
             [](db::DateTime, const auto&, db::Database&) {
                 return db::Q("id__lte", 5) & db::Q("text", "a");
             },
         .get_constant_roll_off_filter_args = [](db::Database&) { return db::Q("id__lte", 9); }});
    auto forest =
        d::get_roll_off_forest({&Doc::meta(), &Note::meta(), &Page::meta()}, db::now(), x());
    ASSERT_EQ(forest.size(), 2u);  // Page offers no filter
    EXPECT_EQ(forest[1].model, &Note::meta());
    EXPECT_EQ(d::describe_conditions(forest[1].filter_args), "text a AND id__lte 9");
}

INSTANTIATE_TEST_SUITE_P(Engines, RollOffEngineTest,
                         ::testing::ValuesIn(db::testing::all_engines()),
                         [](const auto& info) { return db::testing::param_name(info.param); });

TEST(RollOffForest, ACycleOfCascadeReferencesIsRefusedNamingTheModels) {
    try {
        d::get_model_children(Ring::meta());
        FAIL() << "no refusal";
    } catch (const db::DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("rcycle.Ring -> rcycle.Ring"), std::string::npos)
            << e.what();
    }
}

// SQL Server: the limit goes on the DELETE, booleans are bound as numbers.
TEST(RollOffStatements, SqlServerFormIsCheckedAsText) {
    sample_models();
    db::Database mssql({"odbc", "", db::Engine::SQLServer}, nullptr);
    db::QueryCore rows(Doc::meta(), mssql);
    rows.add(db::Q("removalDate__lt", Value(db::now())));
    auto s = d::build_delete_sql(rows, mssql);
    EXPECT_EQ(s.sql.rfind("DELETE TOP (10000) FROM [rsample_doc] WHERE [id] IN (SELECT t0.[id] "
                          "FROM [rsample_doc] t0 WHERE",
                          0),
              0u)
        << s.sql;
    EXPECT_EQ(s.sql.find("OFFSET"), std::string::npos) << s.sql;
    auto bound = d::format_sql_args({Value(true), Value(false), Value(std::string("x"))},
                                    db::Engine::SQLServer);
    EXPECT_TRUE(db::same_value(bound[0], Value(std::int64_t{1})));
    EXPECT_TRUE(db::same_value(bound[1], Value(std::int64_t{0})));
    EXPECT_TRUE(db::same_value(bound[2], Value(std::string("x"))));
}

}  // namespace

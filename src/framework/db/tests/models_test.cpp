// Records, query sets, delete rules, soft delete, bulk operations, signals, static data and
// transactions over the sample module, on every engine the test run provides.
#include <gmock/gmock.h>

#include <gtest/gtest.h>
#include <soci/soci.h>
#include <spdlog/sinks/ostream_sink.h>
#include <set>

#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

#include "framework/db/helpers.hpp"
#include "sample_models.hpp"
#include "test_database.hpp"

namespace {

namespace db = kestrane::framework::db;
using db::Value;
using db::testing::EngineParam;
using sample::Book;
using sample::Person;

// Each test runs on a fresh fixture object with a database of its own, once per engine. The
// helpers name no database, so they depend on SetUp having made tdb_ the default; a test that
// needs a second database must create it and pass it along itself.
class ModelsTest : public ::testing::TestWithParam<EngineParam> {
  protected:
    // The order matters: models are registered first, then the database is made, set as default
    // and migrated. A null result from create means that this engine cannot be used here, with the
    // reason in skip. GTEST_SKIP returns from SetUp at once, so no test body runs without a
    // database.
    void SetUp() override {
        sample::register_models();
        std::string skip;
        tdb_ = db::testing::TestDatabase::create(GetParam(), skip);
        if (!tdb_) GTEST_SKIP() << skip;
        db::Database::set_default(tdb_->db);
        // The registry is local and starts empty, so the executor applies just the migrations that
        // add_migrations puts in.
        db::MigrationRegistry reg;
        sample::add_migrations(reg);
        db::MigrationExecutor(*tdb_->db, reg, nullptr).migrate_all();
    }
    // Called after a skipped SetUp as well, when tdb_ is still null; resetting a null unique_ptr
    // does nothing.
    void TearDown() override { tdb_.reset(); }

    // Stores the person at once and returns the record as save left it, so the caller gets the
    // generated id and can use it as a foreign key straight away.
    Person person(const std::string& name) {
        Person p;
        p.name = name;
        db::save(p);
        return p;
    }
    // The author must have been stored before, as the id is copied into the key here. A person who
    // was never saved would give a key of 0. Titles need not be unique, and some tests store the
    // same one several times.
    Book book(const std::string& title, const Person& author, int pages = 100) {
        Book b;
        b.title = title;
        b.pages = pages;
        b.author_id = author.id;
        db::save(b);
        return b;
    }
    // Takes any query and sorts it by title, so that a test can compare exact lists whatever order
    // the query itself had. Capitals sort before small letters: expected lists have "Gamma_x"
    // before "beta 100%".
    std::vector<std::string> titles(const db::QuerySet<Book>& qs) {
        std::vector<std::string> out;
        for (auto& b : qs.order_by({"title"}).all()) out.push_back(b.title);
        return out;
    }

    // Null until SetUp succeeds. The fixture owns the database, and tests that need the dialect or
    // a session reach it through here.
    std::unique_ptr<db::testing::TestDatabase> tdb_;
};

// One record carries an awkward value in each field, is saved, and is then read into a new object.
// Comparing with the fresh object, not the saved one, shows what the database really holds.
TEST_P(ModelsTest, EveryFieldKindRoundTrips) {
    Person author = person("Ünïcode “author”");
    EXPECT_GT(author.id, 0);
    EXPECT_EQ(author.slug.size(), 36u) << "slug is set at creation";
    EXPECT_NE(author.created, db::DateTime{}) << "created is set at creation";

    sample::Shelf shelf{.name = "A", .lft = 3};
    db::save(shelf);
    Book b;
    // Both kinds of quote, a semicolon and a comment mark: text pasted into the statement instead
    // of bound would break it or come back altered.
    b.title = "It's a \"title\"; -- not SQL";
    // Sixteen letters for a field that keeps ten. save cuts the text in the caller's record too,
    // so b.code is already "ABCDEFGHIJ" before anything is read back.
    b.code = "ABCDEFGHIJKLMNOP";  // cut to 10
    b.pages = -7;
    // Nine billion is beyond the 32-bit limit of 2,147,483,647, so a narrower column or conversion
    // on the way would show.
    b.copies_sold = 9'000'000'000LL;
    b.in_print = false;
    b.featured = true;
    // A leap day with six decimals of a second: a wrong calendar rule or a column that drops
    // fractions changes the text compared below.
    b.published = db::parse_datetime("2024-02-29 23:59:58.123456");
    // 4.25 has an exact binary form, so a difference after reading would come from storage and not
    // from decimal rounding.
    b.rating = 4.25;
    b.meta_info = {{"k", {1, 2, 3}}, {"s", "é"}};
    // The first byte is zero, so code that treated the value as zero-terminated text would store
    // nothing, and 0xFF never occurs in valid UTF-8. The value must travel as raw bytes with its
    // length.
    b.cover = {0x00, 0xFF, 0x27, 0x00, 0x5C};
    b.author_id = author.id;
    b.shelf_id = shelf.id;
    db::save(b);
    EXPECT_EQ(b.code, "ABCDEFGHIJ");

    Book back = db::objects<Book>().get("id", b.id);
    EXPECT_EQ(back.title, b.title);
    EXPECT_EQ(back.code, "ABCDEFGHIJ");
    EXPECT_EQ(back.pages, -7);
    EXPECT_EQ(back.copies_sold, 9'000'000'000LL);
    EXPECT_FALSE(back.in_print);
    EXPECT_TRUE(back.featured);
    ASSERT_TRUE(back.published);
    EXPECT_EQ(db::format_datetime(*back.published), "2024-02-29 23:59:58.123456");
    EXPECT_DOUBLE_EQ(back.rating, 4.25);
    EXPECT_EQ(back.meta_info, b.meta_info);
    EXPECT_EQ(back.cover, b.cover);
    EXPECT_EQ(back.shelf_id, shelf.id);
    EXPECT_FALSE(back.removalDate);

    Person pa = db::objects<Person>().get("id", author.id);
    EXPECT_EQ(pa.name, author.name);
    EXPECT_EQ(pa.slug, author.slug);
    // Compared for equality with the value set in memory at creation, so that value must not be
    // finer than what the column gives back.
    EXPECT_EQ(pa.created, author.created);
    EXPECT_FALSE(pa.nickname);

    // An update writes the changed fields back; update_fields limits what is written.
    back.title = "changed";
    // Changed in memory but left out of update_fields on purpose: the row must keep -7 while the
    // title changes.
    back.pages = 1;
    db::save(back, {.update_fields = {"title"}});
    Book again = db::objects<Book>().get("id", b.id);
    EXPECT_EQ(again.title, "changed");
    EXPECT_EQ(again.pages, -7);
}

// Three books cover the cases: Alpha has 50 pages and the low shelf, "beta 100%" has 150 and the
// high one, Gamma_x has 300, no shelf and the only publication date. Ann wrote the first two, Bob
// the third.
TEST_P(ModelsTest, LookupsSelectTheExpectedRows) {
    Person ann = person("Ann"), bob = person("Bob");
    sample::Shelf low{.name = "low", .lft = 1}, high{.name = "high", .lft = 10};
    db::save(low);
    db::save(high);
    Book a = book("Alpha", ann, 50), b = book("beta 100%", ann, 150), c = book("Gamma_x", bob, 300);
    // The book is stored already, so this second save updates its row with the shelf.
    a.shelf_id = low.id;
    db::save(a);
    b.shelf_id = high.id;
    db::save(b);
    c.published = db::parse_datetime("2020-01-01 00:00:00");
    db::save(c);

    // The expected titles are written in the order that titles() returns, not in the order of
    // storing.
    struct Case {
        std::string lookup;
        std::vector<Value> values;
        std::vector<std::string> expected;
    };
    // Some cases guard against SQL's own habits. "%" and "_" are wildcards in LIKE and must be
    // escaped, or each would match all three titles. The range 100 to 300 includes its upper end
    // and so keeps Gamma_x. An empty "in" list selects nothing instead of failing. Comparing dates
    // leaves out the books without one.
    const std::vector<Case> cases{
        {"title", {"Alpha"}, {"Alpha"}},
        {"title__exact", {"alpha"}, {}},
        {"title__iexact", {"ALPHA"}, {"Alpha"}},
        {"title__contains", {"a"}, {"Alpha", "Gamma_x", "beta 100%"}},
        {"title__contains", {"A"}, {"Alpha"}},
        {"title__icontains", {"A"}, {"Alpha", "Gamma_x", "beta 100%"}},
        {"title__contains", {"%"}, {"beta 100%"}},
        {"title__contains", {"_"}, {"Gamma_x"}},
        {"title__startswith", {"B"}, {}},
        {"title__istartswith", {"B"}, {"beta 100%"}},
        {"title__endswith", {"_x"}, {"Gamma_x"}},
        {"title__iendswith", {"HA"}, {"Alpha"}},
        {"pages__gt", {150}, {"Gamma_x"}},
        {"pages__gte", {150}, {"Gamma_x", "beta 100%"}},
        {"pages__lt", {150}, {"Alpha"}},
        {"pages__lte", {150}, {"Alpha", "beta 100%"}},
        {"pages__in", {50, 300}, {"Alpha", "Gamma_x"}},
        {"pages__in", {}, {}},
        {"pages__range", {100, 300}, {"Gamma_x", "beta 100%"}},
        {"published__isnull", {false}, {"Gamma_x"}},
        {"published__lt", {db::parse_datetime("2020-01-01 00:00:01")}, {"Gamma_x"}},
        {"shelf__isnull", {true}, {"Gamma_x"}},
        {"shelf", {low.id}, {"Alpha"}},
        {"shelf__id", {high.id}, {"beta 100%"}},
        {"shelf__lft__gte", {5}, {"beta 100%"}},
        {"shelf__name__icontains", {"LO"}, {"Alpha"}},
        {"author__name", {"Bob"}, {"Gamma_x"}},
        {"author__name__startswith", {"A"}, {"Alpha", "beta 100%"}},
        {"pk", {a.id}, {"Alpha"}},
    };
    for (auto& c : cases) {
        // The list form is needed for "in" and "range" even when the list has one value or none;
        // the other lookups take their single value directly. So {"pages__in", {}} goes as an
        // empty list and {"pages__gt", {150}} as the value 150.
        db::Q q = c.values.size() == 1 && c.lookup.find("__in") == std::string::npos &&
                          c.lookup.find("__range") == std::string::npos
                      ? db::Q(c.lookup, c.values[0])
                      : db::Q(c.lookup, c.values);
        EXPECT_EQ(titles(db::objects<Book>().filter(q)), c.expected) << c.lookup;
    }
    // Relations followed backwards, by related name; each row appears once.
    Person cid = person("Cid");
    // The counterpart of titles() for people, sorted by name. Cid, who has no books, was stored
    // only after the cases above and serves the lookup for a missing relation below.
    auto names = [](const db::QuerySet<Person>& qs) {
        std::vector<std::string> out;
        for (auto& p : qs.order_by({"name"}).all()) out.push_back(p.name);
        return out;
    };
    // Ann has two matching books, with 50 and 150 pages. A plain join would list her twice, so the
    // query has to give each person once.
    EXPECT_EQ(names(db::objects<Person>().filter("books__pages__gte", 50)),
              (std::vector<std::string>{"Ann", "Bob"}));
    // All three titles contain an "a" in some case, yet the count is 2, because it counts people
    // and not joined rows.
    EXPECT_EQ(db::objects<Person>().filter("books__title__icontains", "A").count(), 2);
    EXPECT_EQ(names(db::objects<Person>().filter("books__shelf__lft__gte", 5)),
              std::vector<std::string>{"Ann"});
    // On a reverse relation, isnull true means that no row points at this person; Ann and Bob have
    // books, so only Cid is left.
    EXPECT_EQ(names(db::objects<Person>().filter("books__isnull", true)),
              std::vector<std::string>{"Cid"});
    EXPECT_EQ(db::objects<Person>().filter("books__pages__gte", 50).slice(0, 1).all().size(), 1u);
    // An update can filter through a relation as well. The returned number is that of the people
    // changed.
    EXPECT_EQ(
        db::objects<Person>().filter("books__title", "Alpha").update({{"nickname", Value("a")}}),
        1);
    EXPECT_EQ(db::objects<Person>().get("nickname", "a").name, "Ann");
    // Gives Gamma_x a detail row, so that the next lookup can go from the book to its detail by
    // the name "detail".
    sample::BookDetail detail{.book_id = c.id, .blurb = "about gamma"};
    db::save(detail);
    EXPECT_EQ(titles(db::objects<Book>().filter("detail__blurb__contains", "gamma")),
              std::vector<std::string>{"Gamma_x"});

    // OR, NOT and exclude.
    EXPECT_EQ(titles(db::objects<Book>().filter(db::Q("pages", 50) | db::Q("pages", 300))),
              (std::vector<std::string>{"Alpha", "Gamma_x"}));
    // Alpha and "beta 100%" are Ann's, which leaves Bob's book.
    EXPECT_EQ(titles(db::objects<Book>().exclude("author__name", "Ann")),
              (std::vector<std::string>{"Gamma_x"}));
    // Excluding a value keeps rows without one.
    EXPECT_EQ(titles(db::objects<Book>().exclude("shelf__lft", 1)),
              (std::vector<std::string>{"Gamma_x", "beta 100%"}));
    EXPECT_EQ(titles(db::objects<Book>().exclude("published__isnull", true)),
              std::vector<std::string>{"Gamma_x"});
    // A Value without content stands for null here, so this excludes the books with no shelf and
    // leaves the two that have one.
    EXPECT_EQ(titles(db::objects<Book>().exclude("shelf", Value())),
              (std::vector<std::string>{"Alpha", "beta 100%"}));
}

// Values and names are tested apart, since they need different handling: a value can be bound to
// the statement, while a field name becomes part of its text and must be checked against the
// model.
TEST_P(ModelsTest, HostileLookupTextNeverChangesTheStatement) {
    Person ann = person("Ann");
    book("x'); DROP TABLE library_book; --", ann);
    book("plain", ann);
    // Besides quotes and comment marks the list has ":p1", the form of this layer's own
    // placeholders, and "$1", PostgreSQL's form. Neither may be taken for a parameter when it
    // arrives as a value.
    const std::vector<std::string> hostile_values{"' OR '1'='1",
                                                  "'; DROP TABLE library_book; --",
                                                  "\" OR \"\"=\"",
                                                  "*/ OR 1=1 /*",
                                                  "x'); DROP TABLE library_book; --",
                                                  "\\",
                                                  "%' OR 1=1 --",
                                                  ":p1",
                                                  "$1"};
    for (auto& v : hostile_values) {
        for (std::string lookup :
             {"title", "title__icontains", "title__startswith", "author__name"}) {
            auto rows = db::objects<Book>().filter(lookup, v).all();
            // An empty result is fine. A row whose title lacks the text shows that the condition
            // was widened: an effective "OR 1=1" would bring in "plain", which contains none of
            // these values.
            for (auto& r : rows)
                EXPECT_NE(r.title.find(v), std::string::npos) << lookup << " " << v;
        }
    }
    // The stored title reads like SQL but must be found as ordinary text, exactly once.
    EXPECT_EQ(db::objects<Book>().filter("title", "x'); DROP TABLE library_book; --").count(), 1);
    EXPECT_EQ(db::objects<Book>().count(), 2) << "the table is intact";

    struct Bad {
        std::string lookup;
        std::string message;
    };
    // The message names the model at which the walk along the path stopped. "author__nosuch" gets
    // over author to Person and fails there, while "title__nosuchop" is still at Book, as title
    // leads to no other model.
    const std::vector<Bad> bad{
        {"title; DROP TABLE library_book",
         "Could not find field name title; DROP TABLE library_book on model Book"},
        {"nosuch", "Could not find field name nosuch on model Book"},
        {"author__nosuch", "Could not find field name nosuch on model Person"},
        {"title__nosuchop", "Could not find field name nosuchop on model Book"},
        {"title--", "Could not find field name title-- on model Book"},
        {"author__name__x__y", "Could not find field name x on model Person"},
    };
    for (auto& b : bad) {
        // Written out as try and catch because the exact message matters, not just the type.
        // filter and count are both inside, so it makes no difference which of them finds the bad
        // name.
        try {
            db::objects<Book>().filter(b.lookup, "x").count();
            ADD_FAILURE() << b.lookup << " was accepted";
        } catch (const db::DatabaseError& e) {
            EXPECT_EQ(std::string(e.what()), b.message);
        }
    }
    // Sort names become part of the statement too, so a direction written after the name must be
    // refused as an unknown field.
    EXPECT_THROW(db::objects<Book>().order_by({"title desc"}).all(), db::DatabaseError);
    // Text for a number field fails as a value error, even though it begins with a digit; reading
    // just the leading 1 would be wrong.
    EXPECT_THROW(db::objects<Book>().filter("pages", "1 OR 1=1").count(), db::ValueError);
    EXPECT_EQ(db::objects<Book>().count(), 2);
}

// Pages fall as the number in the title rises: b0 has 70, b1 has 60, down to b6 with 10.
// Descending pages therefore give b0 to b6 in order.
TEST_P(ModelsTest, OrderingSlicesValuesCountAndGet) {
    Person ann = person("Ann");
    for (int i = 0; i < 7; ++i) book("b" + std::to_string(i), ann, 10 * (7 - i));
    auto qs = db::objects<Book>().order_by({"-pages"});
    // The start is counted from zero and the stop is left out, so 2 to 5 gives b2, b3 and b4.
    auto page = qs.slice(2, 5).all();
    ASSERT_EQ(page.size(), 3u);
    EXPECT_EQ(page[0].title, "b2");
    EXPECT_EQ(page[2].title, "b4");
    // A count respects the slice: three rows for 2 to 5, and 7 - 5 = 2 rows from position 5 on.
    EXPECT_EQ(qs.slice(2, 5).count(), 3);
    EXPECT_EQ(qs.slice(5).count(), 2);
    EXPECT_TRUE(qs.filter("pages", 70).exists());
    EXPECT_FALSE(qs.filter("pages", 71).exists());
    // b6 with 10 pages and b5 with 20 match. Each row is a list of name and value pairs in the
    // order asked for, so [0][1].second is the author's name of the first row, fetched through the
    // relation.
    auto vals = db::objects<Book>()
                    .filter("pages__lte", 20)
                    .order_by({"pages"})
                    .values({"title", "author__name"});
    ASSERT_EQ(vals.size(), 2u);
    EXPECT_EQ(std::get<std::string>(vals[0][0].second), "b6");
    EXPECT_EQ(std::get<std::string>(vals[0][1].second), "Ann");
    // get demands exactly one row. No book has 1000 pages, and all seven belong to Ann, so the two
    // calls fail with different errors.
    EXPECT_THROW(db::objects<Book>().get("pages", 1000), db::DoesNotExist);
    EXPECT_THROW(db::objects<Book>().get("author", ann.id), db::MultipleObjectsReturned);
    EXPECT_EQ(db::objects<Book>().order_by({"pages"}).first()->title, "b6");

    std::vector<int> sizes;
    // Seven rows in batches of three arrive as 3, 3 and 1: the last batch is just shorter, and no
    // empty one follows.
    db::objects<Book>().for_each_batch(
        3, [&](std::vector<Book>& b) { sizes.push_back(static_cast<int>(b.size())); });
    EXPECT_EQ(sizes, (std::vector<int>{3, 3, 1}));
}

// Two ways to update are compared: the plain query set writes only the named fields, while the
// index manager also stamps lastSaveOrUpdate.
TEST_P(ModelsTest, UpdateChangesMatchingRowsAndIndexManagerTouchesLastSave) {
    Person ann = person("Ann"), bob = person("Bob");
    book("a", ann, 1);
    book("b", ann, 2);
    book("c", bob, 3);
    // The filter is on the author's name, in another table, but the returned count is that of the
    // books changed.
    EXPECT_EQ(db::objects<Book>().filter("author__name", "Ann").update({{"pages", Value(42)}}), 2);
    EXPECT_EQ(db::objects<Book>().filter("pages", 42).count(), 2);
    // Three saves and one plain update have happened by now, and none of them filled
    // lastSaveOrUpdate.
    EXPECT_EQ(db::objects<Book>().filter("lastSaveOrUpdate__isnull", false).count(), 0);
    EXPECT_EQ(db::index_nondeleted<Book>().filter("title", "c").update({{"pages", Value(5)}}), 1);
    auto c = db::objects<Book>().get("title", "c");
    EXPECT_EQ(c.pages, 5);
    ASSERT_TRUE(c.lastSaveOrUpdate);
    // A minute of tolerance checks that the stamp is the current time without depending on how
    // long the statement took.
    EXPECT_LT(std::chrono::abs(*c.lastSaveOrUpdate - db::now()), std::chrono::minutes(1));
    // Unknown field names in an update are refused, as they are in lookups.
    EXPECT_THROW(db::objects<Book>().update({{"nosuch", Value(1)}}), db::DatabaseError);
}

// Builds two separate chains. Ann's book has a tag, a detail and a review; Bob's stands on a shelf
// and later gets a loan. Each relation has another delete rule, so removing the person or the
// shelf shows the rules one by one.
TEST_P(ModelsTest, DeleteRulesApplyInCode) {
    Person ann = person("Ann"), bob = person("Bob");
    sample::Shelf shelf{.name = "s", .lft = 1};
    db::save(shelf);
    Book a = book("a", ann), b = book("b", bob);
    b.shelf_id = shelf.id;
    db::save(b);
    sample::Tag t{.label = "t"};
    db::save(t);
    db::add_related(a, "tags", {t.id});
    sample::BookDetail d{.book_id = a.id, .blurb = "x"};
    db::save(d);
    sample::Review r{.book_id = a.id, .text = "good"};
    db::save(r);

    std::vector<int> deleted_books;
    // The ids are collected to show that the cascade announces each book it deletes, as a direct
    // delete would.
    int c1 = db::connect_post_delete<Book>([&](const Book& x) { deleted_books.push_back(x.id); });
    // Cascade: a person removed for good takes their books, and the books' details and tag links.
    db::remove(ann, true);
    // The handlers belong to Book's metadata, which outlives this test. One left connected would
    // later write into deleted_books after it is gone.
    Book::meta().signals.post_delete.disconnect(c1);
    EXPECT_EQ(deleted_books, std::vector<int>{a.id});
    EXPECT_FALSE(db::objects<Book>().filter("id", a.id).exists());
    // The detail went although only the person was named: the cascade goes from person to book and
    // from there to the detail.
    EXPECT_EQ(db::objects<sample::BookDetail>().count(), 0);
    EXPECT_TRUE(db::related_ids(a, "tags").empty());
    // Do nothing: the review still names the deleted book.
    EXPECT_EQ(db::objects<sample::Review>().get("id", r.id).book_id, a.id);
    // Set null.
    db::remove(shelf);
    // b in memory still holds the old shelf id, so the row has to be read again to see the null.
    EXPECT_FALSE(db::objects<Book>().get("id", b.id).shelf_id);
    // Protect: nothing is deleted, not even the cascading part.
    sample::Loan loan{.book_id = b.id, .borrower = "z"};
    db::save(loan);
    EXPECT_THROW(db::remove(bob, true), db::ProtectedError);
    EXPECT_TRUE(db::objects<Person>().filter("id", bob.id).exists());
    EXPECT_TRUE(db::objects<Book>().filter("id", b.id).exists());
    // Once the loan is gone nothing protects the book, and the same call as before goes through.
    db::remove(loan);
    db::remove(bob, true);
    EXPECT_EQ(db::objects<Book>().count(), 0);
}

// Follows books through three states: live, marked with a removalDate, and gone. remove moves a
// record one step, so a first call marks it and a second deletes it, and undelete takes it back
// from marked to live.
TEST_P(ModelsTest, SoftDeleteAndUndo) {
    Person ann = person("Ann");
    Book a = book("a", ann), b = book("b", ann), c = book("c", ann);
    // The handlers are connected after the three books were stored, so the counters start at zero
    // for the removals.
    int saves = 0, deletes = 0;
    int s1 = db::connect_post_save<Book>([&](const Book&, bool) { ++saves; });
    int s2 = db::connect_post_delete<Book>([&](const Book&) { ++deletes; });

    db::remove(a);  // live: only marked
    // The mark is also set in the caller's record, and marking counts as a save: post_save fires
    // and post_delete does not.
    EXPECT_TRUE(a.removalDate);
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(deletes, 0);
    // With one of three books marked, nondeleted sees 2, deleted sees 1, live() narrows a plain
    // query to 2, and objects shows all 3. Counting with objects is thus how the tests tell marked
    // rows from deleted ones.
    EXPECT_EQ(db::nondeleted<Book>().count(), 2);
    EXPECT_EQ(db::deleted<Book>().count(), 1);
    EXPECT_EQ(db::objects<Book>().live().count(), 2);
    EXPECT_EQ(db::objects<Book>().count(), 3);

    db::undelete(a);
    EXPECT_FALSE(db::objects<Book>().get("id", a.id).removalDate);
    // undelete made the book live again, so this call marks it once more and the next one deletes
    // it.
    db::remove(a);
    db::remove(a);  // already removed: gone for good
    EXPECT_EQ(deletes, 1);
    EXPECT_FALSE(db::objects<Book>().filter("id", a.id).exists());

    // Query-set delete: removed rows go for good, live ones get one removal time.
    db::remove(b);
    // b is marked and c is live, so the same call deletes the one and marks the other. Both count,
    // which makes 2.
    auto res = db::objects<Book>().remove();
    EXPECT_EQ(res.count, 2);
    EXPECT_FALSE(db::objects<Book>().filter("id", b.id).exists());
    // The result carries the time used for the marks, so a caller can find these rows again, as
    // the undo below does.
    auto cc = db::objects<Book>().get("id", c.id);
    ASSERT_TRUE(cc.removalDate);
    EXPECT_LT(std::chrono::abs(*cc.removalDate - res.removal_time), std::chrono::milliseconds(1));

    // Undo window of one second from the removal time.
    auto undo = db::deleted<Book>().filter(
        "removalDate__range",
        std::vector<Value>{res.removal_time, res.removal_time + std::chrono::seconds(1)});
    // Writing an empty Value clears the date and so brings c back. The window starts at the
    // removal time itself, so the range must include its lower end.
    EXPECT_EQ(undo.update({{"removalDate", Value()}}), 1);
    EXPECT_EQ(db::nondeleted<Book>().count(), 1);

    // Roll-off bounds.
    cc = db::objects<Book>().get("id", c.id);
    db::remove(cc);
    // c was marked a moment ago. With a limit one hour ahead it counts as old enough, and with a
    // limit one hour back it does not.
    EXPECT_EQ(db::objects<Book>()
                  .filter(db::get_roll_off_filter_args(db::now() + std::chrono::hours(1)))
                  .count(),
              1);
    EXPECT_EQ(db::objects<Book>()
                  .filter(db::get_roll_off_filter_args(db::now() - std::chrono::hours(1)))
                  .count(),
              0);
    // Picks the marked rows with no time limit, which here is c alone. remove(true) then deletes
    // without the marking step, so nothing is left to pick.
    EXPECT_EQ(db::objects<Book>().filter(db::no_roll_off_filter_args(Book::meta())).count(), 1);
    EXPECT_EQ(db::objects<Book>().remove(true).count, 1);
    EXPECT_EQ(db::objects<Book>().filter(db::no_roll_off_filter_args(Book::meta())).count(), 0);
    // Both handlers refer to local counters and must be gone before those are.
    Book::meta().signals.post_save.disconnect(s1);
    Book::meta().signals.post_delete.disconnect(s2);
}

// Bulk calls must give the same results as single saves: ids in the records, signals, and text cut
// to the field's length.
TEST_P(ModelsTest, BulkInsertAndUpdateWithSignals) {
    Person ann = person("Ann");
    std::vector<Book> books(25);
    for (std::size_t i = 0; i < books.size(); ++i) {
        books[i].title = "t" + std::to_string(i);
        books[i].pages = static_cast<int>(i);
        books[i].author_id = ann.id;
        // Thirteen characters for a field of ten, so "0123456789" should be stored in each of the
        // 25 rows.
        books[i].code = "0123456789ABC";
    }
    std::vector<std::pair<int, bool>> seen;
    int conn = db::connect_post_save<Book>(
        [&](const Book& b, bool created) { seen.emplace_back(b.id, created); });
    // Batches of 7 split 25 records into 7, 7, 7 and 4, so the ids must be matched to the records
    // across four batches.
    db::bulk_create_with_signals(books, 7);  // several batches
    Book::meta().signals.post_save.disconnect(conn);
    ASSERT_EQ(seen.size(), books.size());
    // Signals come in the order of the vector with the created flag true. Reading each row by its
    // id and comparing titles would reveal ids given to the wrong records, which positive numbers
    // alone would not.
    for (std::size_t i = 0; i < books.size(); ++i) {
        EXPECT_GT(books[i].id, 0);
        EXPECT_EQ(seen[i], std::make_pair(books[i].id, true));
        EXPECT_EQ(db::objects<Book>().get("id", books[i].id).title, books[i].title)
            << "ids match rows";
    }
    EXPECT_EQ(db::objects<Book>().filter("code", "0123456789").count(), 25)
        << "bulk insert cuts text";

    // Every record gets a different value, from 1000 to 1024, so an update that wrote one value to
    // all rows would fail at "t3", which must become 1003.
    for (auto& b : books) b.pages += 1000;
    // The returned number adds up all the batches: 10, 10 and 5.
    EXPECT_EQ(db::bulk_update(books, {"pages"}, 10), 25);
    EXPECT_EQ(db::objects<Book>().filter("pages__gte", 1000).count(), 25);
    EXPECT_EQ(db::objects<Book>().get("title", "t3").pages, 1003);

    std::vector<Book> plain(3);
    for (auto& b : plain) b.author_id = ann.id;
    // Without a batch size or signals; 25 rows from before and these 3 make 28.
    db::bulk_create(plain);
    EXPECT_EQ(db::objects<Book>().count(), 28);
}

// Filling is repeatable: a second run compares the stored rows with the entries and writes just
// what differs.
TEST_P(ModelsTest, FillStaticDataCreatesAndUpdatesOnlyDifferences) {
    std::ostringstream log;
    // The log goes into a string so that the test can read it, and the pattern "%v" leaves the
    // bare message, since a time or level in front would defeat the exact comparison below.
    auto logger = std::make_shared<spdlog::logger>(
        "fill", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
    logger->set_pattern("%v");
    db::fill_static_data<sample::BookStatus>(sample::book_statuses(), logger);
    // The logger may be left out.
    db::fill_static_data<sample::Format>(sample::formats());
    EXPECT_EQ(db::objects<sample::BookStatus>().count(), 3);
    auto lost = db::objects<sample::BookStatus>().get("id", 3);
    EXPECT_EQ(lost.name, "Lost");
    EXPECT_EQ(lost.isError, 1);
    EXPECT_EQ(lost.isDetached, 1);
    EXPECT_EQ(lost.isWarning, 0);
    EXPECT_THAT(log.str(), ::testing::HasSubstr("created item: Damaged in bookstatus db table"));

    // A changed row is put back, a row that is not an entry stays.
    db::objects<sample::BookStatus>().filter("id", 2).update(
        {{"name", Value("Torn")}, {"isWarning", Value(0)}});
    // The row has an id of its own choosing that matches no entry. As the id is set before the row
    // exists, force_insert asks for an INSERT outright.
    sample::BookStatus extra;
    extra.id = 9;
    extra.name = "Extra";
    db::save(extra, {.force_insert = true});
    // Drops the messages of the first run, so that what follows is the second run's output alone.
    log.str("");
    db::fill_static_data<sample::BookStatus>(sample::book_statuses(), logger);
    // The whole log is compared: one line for row 2, although two of its fields were changed, and
    // nothing for the unchanged entries or for the extra row.
    EXPECT_EQ(log.str(), "updated item id: 2 with Damaged True in bookstatus db table\n");
    EXPECT_EQ(db::objects<sample::BookStatus>().get("id", 2).name, "Damaged");
    // Three entries and the extra row, which the second fill neither changed nor removed.
    EXPECT_EQ(db::objects<sample::BookStatus>().count(), 4);

    // The next generated identifier follows the seeded ones.
    db::SetSequence(sample::Format::meta());
    // Rows stored with explicit ids do not move PostgreSQL's sequence, so without the SetSequence
    // call above the next insert could be given an id already taken. The seeded formats end at 3,
    // so this one must get 4.
    sample::Format f{.name = "Audio"};
    db::save(f);
    EXPECT_EQ(f.id, 4);
    EXPECT_EQ(sample::formats()["EBOOK"].name, "E-book");
    // The keys come in a fixed order that is not alphabetical, so the collection must keep its own
    // order instead of sorting.
    EXPECT_EQ(sample::formats().keys(),
              (std::vector<std::string>{"HARDCOVER", "PAPERBACK", "EBOOK"}));
}

// Transactions come in two forms: a function that runs a callable, and a guard object whose scope
// is the block.
TEST_P(ModelsTest, AtomicBlocksCommitRollBackAndNest) {
    Person ann = person("Ann");
    // The exception must both undo the insert and reach the caller; swallowing it would hide the
    // failure.
    EXPECT_THROW(db::atomic([&] {
                     book("gone", ann);
                     throw std::runtime_error("fail");
                 }),
                 std::runtime_error);
    EXPECT_EQ(db::objects<Book>().count(), 0);
    int committed = 0;
    {
        // The guard has no call for success: leaving the scope normally commits, and leaving it
        // through an exception rolls back.
        db::Atomic outer;
        book("kept", ann);
        // Held back until the outermost block has committed, so the counter is still 0 at the end
        // of the block and 1 after it.
        db::on_commit([&] { ++committed; });
        try {
            // The exception passes out of this scope, so the inner block is undone, but it is
            // caught before it reaches the outer one. "kept" must survive and "inner" must not.
            db::Atomic inner;
            book("inner", ann);
            throw std::runtime_error("inner fails");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(committed, 0);
    }
    EXPECT_EQ(committed, 1);
    EXPECT_EQ(titles(db::objects<Book>()), std::vector<std::string>{"kept"});
}

// The handler is connected just for the add, remove and clear in the first half, which is why
// actions holds exactly three entries at the end although more links change later.
TEST_P(ModelsTest, ManyToManyAndOneToOne) {
    Person ann = person("Ann");
    Book a = book("a", ann);
    sample::Tag t1{.label = "x"}, t2{.label = "y"};
    db::save(t1);
    db::save(t2);
    std::vector<std::string> actions;
    int conn = Book::meta().signals.m2m_changed.connect(
        [&](const void*, const std::string& action, const std::string&,
            const std::vector<std::int64_t>&) { actions.push_back(action); });
    // The first tag is named twice, but a link is stored once: the ids read back are t1 and t2.
    db::add_related(a, "tags", {t1.id, t2.id, t1.id});
    EXPECT_EQ(db::related_ids(a, "tags"), (std::vector<std::int64_t>{t1.id, t2.id}));
    db::remove_related(a, "tags", {t1.id});
    EXPECT_EQ(db::related_ids(a, "tags"), (std::vector<std::int64_t>{t2.id}));
    db::clear_related(a, "tags");
    EXPECT_TRUE(db::related_ids(a, "tags").empty());
    // From here on no more actions are recorded, so the later links and clearings do not change
    // the list checked below.
    Book::meta().signals.m2m_changed.disconnect(conn);
    // Lookups through the relation, each book once.
    Book b = book("b", ann);
    db::add_related(a, "tags", {t1.id, t2.id});
    db::add_related(b, "tags", {t2.id});
    // Book "a" carries both labels and matches twice, yet must appear once.
    EXPECT_EQ(titles(db::objects<Book>().filter("tags__label__in", std::vector<Value>{"x", "y"})),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(titles(db::objects<Book>().filter("tags", t1.id)), std::vector<std::string>{"a"});
    // Both books have tags at this point, so none is without one.
    EXPECT_EQ(titles(db::objects<Book>().filter("tags__isnull", true)), std::vector<std::string>{});
    EXPECT_EQ(db::objects<Book>().filter("tags__label", "y").count(), 2);
    db::clear_related(a, "tags");
    db::clear_related(b, "tags");
    EXPECT_EQ(actions, (std::vector<std::string>{"post_add", "post_remove", "post_clear"}));

    // A missing related row gives an empty result, not an error. A name that is no relation
    // throws, as the last line of the test shows, so a typing mistake is not taken for a missing
    // row.
    EXPECT_FALSE((db::access_one_to_one_field<sample::BookDetail>(a, "detail")));
    sample::BookDetail d{.book_id = a.id, .blurb = "hello"};
    db::save(d);
    auto got = db::access_one_to_one_field<sample::BookDetail>(a, "detail");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->blurb, "hello");
    EXPECT_THROW((db::access_one_to_one_field<sample::BookDetail>(a, "nosuch")), db::DatabaseError);
}

// Uses a database of its own, whose sessions count as idle after 200 milliseconds, so the
// fixture's sessions do not disturb the counts.
TEST_P(ModelsTest, SessionsArePerThreadAndCloseWhenIdle) {
    std::string skip;
    auto t = db::testing::TestDatabase::create(GetParam(), skip, std::chrono::milliseconds(200));
    ASSERT_TRUE(t);
    t->db->query("SELECT 1");
    // A query from a second thread must open a second session. It is still counted after the
    // thread has ended, as sessions are closed for being idle.
    std::thread other([&] { t->db->query("SELECT 1"); });
    other.join();
    EXPECT_EQ(t->db->open_sessions(), 2);
    // Polls for up to 100 times 20 milliseconds, two seconds in all, and stops as soon as the
    // sessions are closed, which is quicker and steadier than one fixed sleep.
    for (int i = 0; i < 100 && t->db->open_sessions() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(t->db->open_sessions(), 0);
    EXPECT_EQ(db::value_to_int(t->db->query("SELECT 2").at(0).at(0)), 2) << "reopens on demand";
    // A session inside a transaction is never closed under its user.
    {
        db::Atomic a(*t->db);
        // Twice the idle limit passes without a statement, but the open transaction would be lost
        // with its session, so the session has to stay.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_EQ(t->db->open_sessions(), 1);
        t->db->query("SELECT 1");
    }
}

// safe_get_or_create copes with rows that are already duplicated: it keeps one and clears the rest
// away instead of failing as get does.
TEST_P(ModelsTest, SafeGetOrCreateAndUniqueSlugs) {
    Person ann = person("Ann");
    // The key is given under the relation's name, "author", with the person's id as its value.
    auto [b1, created] =
        db::safe_get_or_create<Book>({{"title", Value("dup")}, {"author", Value(ann.id)}});
    EXPECT_TRUE(created);
    Book b2 = book("dup", ann), b3 = book("dup", ann);
    db::remove(b3);  // already removed: goes for good in the clean-up
    // Three rows share the title now. The first stored, b1, is kept; b2 is live and gets marked;
    // b3 is marked already and is deleted.
    auto [kept, created2] = db::safe_get_or_create<Book>({{"title", Value("dup")}});
    EXPECT_FALSE(created2);
    EXPECT_EQ(kept.id, b1.id);
    EXPECT_FALSE(db::objects<Book>().filter("id", b3.id).exists());
    EXPECT_TRUE(db::objects<Book>().get("id", b2.id).removalDate)
        << "live duplicates are removed softly";

    // Each slug is checked against stored records, so p1 and p2 must be saved before the next one
    // is made. All three texts reduce to "main-street-north", with small letters and each run of
    // other characters turned into one hyphen, so the second and third get -2 and -3.
    Person p1, p2, p3;
    db::unique_slugify(p1, "Main Street / North!");
    db::save(p1);
    db::unique_slugify(p2, "main street north");
    db::save(p2);
    db::unique_slugify(p3, "Main-Street North");
    EXPECT_EQ(p1.slug, "main-street-north");
    EXPECT_EQ(p2.slug, "main-street-north-2");
    EXPECT_EQ(p3.slug, "main-street-north-3");
    // p1 is stored with this very slug. Its own row must be left out of the check, or it would be
    // renamed to a numbered slug each time it is processed.
    db::unique_slugify(p1, "main street north");
    EXPECT_EQ(p1.slug, "main-street-north") << "a record does not clash with itself";
}

TEST_P(ModelsTest, ALostConnectionIsReplacedOnNextUse) {
    if (GetParam().engine != db::Engine::PostgreSQL)
        GTEST_SKIP() << "needs a server that can end a session";
    db::Database& d = *tdb_->db;
    // Identifies the server process behind this thread's session, to end it and later to show that
    // a different one answers.
    auto pid = db::value_to_int(d.query("SELECT pg_backend_pid()").at(0).at(0));
    {
        std::string skip;
        // A second database object brings its own session, because the statement that ends the
        // process has to come from another connection.
        auto admin = db::testing::TestDatabase::create(GetParam(), skip);
        admin->db->query("SELECT pg_terminate_backend(:p1)", {Value(pid)});
    }
    // The first use after the loss fails and is not repeated silently. The failure makes the layer
    // give up the dead session, so the next call opens a new one.
    EXPECT_ANY_THROW(d.query("SELECT 1"));
    EXPECT_EQ(db::value_to_int(d.query("SELECT 1").at(0).at(0)), 1);
    EXPECT_NE(db::value_to_int(d.query("SELECT pg_backend_pid()").at(0).at(0)), pid);
}

// These functions return a callable instead of acting, and nothing is written until it is called.
// The tests below therefore end their calls with a second pair of parentheses.
TEST_P(ModelsTest, DeferredWritesRunWhenCalled) {
    std::vector<Person> people{{}, {}};
    people[0].name = "ann";
    people[1].name = "bo";
    // Zero is the id of a record not stored yet; the insert gives out the real one.
    std::vector<sample::Tag> tags{{0, "red"}, {0, "blue"}};
    auto create = db::bulk_create_with_multiple_models(people, tags);
    EXPECT_EQ(db::objects<Person>().count(), 0) << "nothing happens before the call";
    create();
    EXPECT_EQ(db::objects<Person>().count(), 2);
    EXPECT_EQ(db::objects<sample::Tag>().count(), 2);

    // Sorted by label, so stored[0] is "blue" and stored[1] is "red". Both are renamed by one
    // deferred update.
    auto stored = db::objects<sample::Tag>().order_by({"label"}).all();
    stored[0].label = "blue-2";
    stored[1].label = "red-2";
    db::bulk_update_multiple_models(stored)();
    std::vector<std::string> labels;
    for (auto& t : db::objects<sample::Tag>().order_by({"label"}).all()) labels.push_back(t.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"blue-2", "red-2"}));

    // Rows without an identifier are passed over; the others go for good.
    std::vector<sample::Tag> doomed{stored[0], sample::Tag{0, "never stored"}};
    // The record with id 0 has no row to delete, so one of the two tags goes and one stays.
    db::bulk_make_safe_delete(doomed)();
    EXPECT_EQ(db::objects<sample::Tag>().count(), 1);
    auto p = db::objects<Person>().order_by({"name"}).first();
    // Person has soft delete, and objects also counts marked rows. The count falling from 2 to 1
    // therefore proves that the row is really gone.
    db::make_safe_delete (*p)();
    EXPECT_EQ(db::objects<Person>().count(), 1) << "soft-delete records are deleted for good";
    // A person who was never stored: the call has nothing to delete and must simply pass.
    db::make_safe_delete(Person{})();
}

// Three helpers are checked on one set of versions: sorting by version, deleting a large result
// for good, and listing a model's field names.
TEST_P(ModelsTest, VersionOrderLargeDeletesAndFieldNames) {
    auto author = person("versions");
    for (const char* v : {"24.11.0.0", "3.0.0.1", "24.2.10.1", "24.11.0.0-rc", "dev", "3.0.0.1.7"})
        book(v, author);
    auto order = [](bool descending) {
        std::vector<std::string> out;
        for (auto& b : db::split_version_and_order_by_int(db::objects<Book>(), "title", descending))
            out.push_back(b.title);
        return out;
    };
    // The parts are compared as numbers, so 24.2 comes before 24.11, while plain text order would
    // turn them round. A title without numbers comes first, and a longer version follows the
    // shorter one it begins with.
    EXPECT_EQ(order(false), (std::vector<std::string>{"dev", "3.0.0.1", "3.0.0.1.7", "24.2.10.1",
                                                      "24.11.0.0", "24.11.0.0-rc"}));
    auto down = order(true);
    EXPECT_EQ(down.front(), "24.11.0.0-rc");
    EXPECT_EQ(down.back(), "dev");

    // Three titles start with "24.". core() hands over the query without its record type, and the
    // result is the number of rows removed.
    EXPECT_EQ(db::safe_delete_if_large_query_set(
                  db::objects<Book>().filter("title__startswith", Value("24.")).core()),
              3);
    EXPECT_EQ(db::objects<Book>().count(), 3) << "removed for good, not soft-deleted";
    // A query that matches nothing gives 0 and no error.
    EXPECT_EQ(db::safe_delete_if_large_query_set(
                  db::objects<Book>().filter("title", Value("none")).core()),
              0);

    // The list has relations under their own names, such as "author", and also the names by which
    // other models' rows are reached from a book, such as "loan".
    auto names = db::get_models_meta_fieldnames(Book::meta());
    for (const char* n : {"title", "author", "shelf", "removalDate", "detail", "loan", "review"})
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
}

// The database sorts by version as the in-memory sort does: its own field, and a value of a
// related row read through a correlated sub-select (a paged list sorts in its statement).
TEST_P(ModelsTest, VersionOrderInTheStatement) {
    // The list has numbers of different length, a missing last part, a lone "2" and a text without
    // digits, since these are the places where a sort in SQL could part from the one in memory.
    const std::vector<std::string> versions = {"10.2.0.1", "9.12.0.1", "24.2.10.1", "3.0.0.1.7",
                                               "3.0.0.1",  "dev",      "2",         "9.12.0"};
    // Every book gets an author of its own with the version in the name, so sorting authors by
    // their book must give the same sequence as sorting the books.
    for (const auto& v : versions) book(v, person("author of " + v));
    for (bool descending : {false, true}) {
        std::vector<std::string> expected;
        for (auto& b : db::split_version_and_order_by_int(db::objects<Book>(), "title", descending))
            expected.push_back(b.title);
        // An empty or short expected list could make the comparisons below pass while proving
        // little.
        ASSERT_EQ(expected.size(), versions.size());

        db::QueryCore books = db::objects<Book>().core();
        // The computed value gets a name, which set_order then uses like a field, with a minus
        // sign for descending order.
        books.add_order_value("version", db::version_order("title"));
        books.set_order({descending ? "-version" : "version"});
        std::vector<std::string> own;
        for (const auto& row : books.values({"title"})) own.push_back(db::to_text(row[0].second));
        EXPECT_EQ(own, expected) << "descending " << descending;

        // Each author by the title of their (one) book; an author without a book counts as "".
        db::QueryCore titles = db::objects<Book>().core();
        // The sub-select must yield one row for each person, so it takes the first by id. It is
        // tied to the outer person through "author" and gives back the title.
        titles.set_order({"id"});
        titles.set_limit(1, 0);
        db::QueryCore authors =
            db::objects<Person>().filter("name__startswith", Value("author of ")).core();
        authors.add_order_value(
            "version", db::version_order(db::correlated_select(titles, "author", "title")));
        authors.set_order({descending ? "-version" : "version"});
        std::vector<std::string> related;
        // "author of " has ten characters; cutting them off leaves the version to compare with the
        // expected titles.
        for (const auto& row : authors.values({"name"}))
            related.push_back(db::to_text(row[0].second).substr(10));
        EXPECT_EQ(related, expected) << "descending " << descending;
    }
}

TEST_P(ModelsTest, ResetClosesIdleConnectionsAndLeavesBusyOnesAlone) {
    person("before");
    // Two flags put the threads in step: holding says that the other thread has its session in
    // use, release lets it finish. Without the first, the reset might run before there is a busy
    // session to spare.
    std::atomic<bool> holding{false}, release{false};
    std::thread busy([&] {
        // The lease keeps the session in use for as long as it lives, so it spans the reset made
        // by the main thread.
        db::Database::Lease lease(*tdb_->db);
        lease.session() << "SELECT 1";
        holding = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Its session survived the reset and still answers.
        int one = 0;
        lease.session() << "SELECT 1", soci::into(one);
        EXPECT_EQ(one, 1);
    });
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Two sessions are open, this thread's, last used to store "before", and the leased one. Only
    // the idle one may be closed, so the result is 1.
    EXPECT_EQ(db::DatabaseConnectionManager::reset_connections(*tdb_->db), 1)
        << "only this thread's idle session";
    release = true;
    busy.join();
    EXPECT_EQ(db::objects<Person>().count(), 1) << "the next use connects again";
}

// Keys are database constraints as well: SQL that goes around the delete rules cannot leave an
// orphan, while the rules themselves (children first) still work; where the engine defers the
// check, a transaction may be briefly inconsistent.
TEST_P(ModelsTest, ForeignKeysAreDatabaseConstraints) {
    Person ann = person("Ann");
    Book a = book("a", ann);
    db::Database& d = db::Database::get();
    // Quoting differs between engines, so hand-written SQL has to ask the dialect.
    const auto& q = [&](const std::string& x) { return d.dialect().quote(x); };
    // Raw SQL knows nothing of the delete rules, so it is the constraint in the database that has
    // to stop this: a book still names the person.
    EXPECT_ANY_THROW(d.execute("DELETE FROM " + q("people_person") + " WHERE " + q("id") + " = :p1",
                               {Value(std::int64_t{ann.id})}));
    EXPECT_TRUE(db::objects<Person>().filter("id", ann.id).exists());
    Book orphan = a;
    // With the id set back to 0 the copy counts as a new record, so save inserts it instead of
    // updating the original. Its author id belongs to nobody.
    orphan.id = 0;
    orphan.author_id = ann.id + 1000;
    EXPECT_ANY_THROW(db::save(orphan));
    EXPECT_EQ(db::objects<Book>().count(), 1);
    // The delete rules delete the referring rows first: no constraint stands in their way.
    sample::Loan loan{.book_id = a.id, .borrower = "z"};
    db::save(loan);
    // The loan protects the book, so it has to go before the cascade from Ann can take the book.
    db::objects<sample::Loan>().remove();
    db::remove(ann, true);
    EXPECT_EQ(db::objects<Book>().count(), 0);
    if (d.dialect().deferrable_foreign_keys()) {
        // The child first, its parent later in the same transaction: checked at commit.
        db::atomic([&] {
            // The id 77 is chosen in advance so that the book can name the shelf before the shelf
            // has a row.
            sample::Shelf s{.id = 77, .name = "late", .lft = 1};
            Person p = person("P");
            Book b = book("b", p);
            b.shelf_id = 77;
            db::save(b);
            // The missing parent is stored last. By the time of the commit the key is valid, so a
            // check made then passes where an immediate one would have refused the book.
            db::save(s, {.force_insert = true});
        });
        EXPECT_EQ(db::objects<Book>().get("title", "b").shelf_id, 77);

        // A commit the deferred check refuses leaves nothing behind: no rows, no callbacks (then
        // or at the next commit), and the next transaction starts afresh.
        int committed = 0;
        // Every statement in the block succeeds and only the commit fails, so the error comes when
        // the work is already done. All of it has to be undone, the valid person "Q" included.
        EXPECT_ANY_THROW(db::atomic([&] {
            Person p = person("Q");
            Book dangling = book("dangling", p);
            dangling.shelf_id = 78;  // never made
            db::save(dangling);
            db::on_commit([&] { ++committed; });
        }));
        EXPECT_EQ(committed, 0);
        EXPECT_FALSE(db::objects<Book>().filter("title", "dangling").exists());
        EXPECT_FALSE(db::objects<Person>().filter("name", "Q").exists());
        // An ordinary transaction right after the failed one. If the callback had been left
        // waiting it would run now and raise committed to 1, so the counter is checked again.
        db::atomic([&] { person("R"); });
        EXPECT_EQ(committed, 0);
        EXPECT_TRUE(db::objects<Person>().filter("name", "R").exists());
    }
}

// Related rows come with the rows: forward keys joined (also two levels deep and next to a
// filter through the same key), to-many relations in one statement each, whatever the row count.
TEST_P(ModelsTest, RelatedRowsLoadWithoutAStatementPerRow) {
    sample::Shelf shelf{.name = "top", .lft = 1};
    db::save(shelf);
    sample::Tag red{.label = "red"}, blue{.label = "blue"};
    db::save(red);
    db::save(blue);
    std::vector<Person> people;
    for (int i = 0; i < 3; ++i) people.push_back(person("P" + std::to_string(i)));
    // Fills numbers from..to-1 by fixed rules: the author by i % 3, a shelf and both tags for odd
    // numbers, a loan for multiples of 3. Starting the titles at 100 keeps them three digits long,
    // so text order is number order.
    auto add = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            Book b = book("B" + std::to_string(100 + i), people[static_cast<std::size_t>(i % 3)]);
            if (i % 2) {
                b.shelf_id = shelf.id;
                db::save(b);
                db::add_related(b, "tags", {red.id, blue.id});
            }
            if (i % 3 == 0) {
                sample::Loan loan{.book_id = b.id, .borrower = "L" + std::to_string(i)};
                db::save(loan);
            }
        }
    };
    auto query = [] {
        return db::objects<Book>()
            .filter("author__name__startswith", "P")
            .select_related({"author", "shelf"})
            .prefetch_related({"tags", "loan"})
            .order_by({"title"});
    };
    std::uint64_t counts[2];
    add(0, 10);
    // The first round reads 10 books, the second 100. Equal statement counts show that the cost
    // does not grow with the rows.
    for (int round = 0; round < 2; ++round) {
        db::StatementCounter counter;
        auto got = query().fetch();
        // Taken straight after the fetch, because the checks below run statements of their own.
        counts[round] = counter.count();
        ASSERT_EQ(got.rows.size(), round == 0 ? 10u : 100u);
        for (const Book& b : got.rows) {
            // Finds the loaded record by relation name and key. For the shelf the key may be
            // empty, and the result is then null.
            const Person* a = got.one<Person>("author", b.author_id);
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->name, db::objects<Person>().get("id", b.author_id).name);
            const sample::Shelf* s = got.one<sample::Shelf>("shelf", b.shelf_id);
            EXPECT_EQ(s != nullptr, b.shelf_id.has_value());
            if (s) {
                EXPECT_EQ(s->name, "top");
            }
            std::vector<std::int64_t> tag_ids;
            for (auto* t : got.many<sample::Tag>("tags", b)) tag_ids.push_back(t->id);
            EXPECT_EQ(tag_ids, db::related_ids(b, "tags"));
            auto loans = got.many<sample::Loan>("loan", b);
            EXPECT_EQ(loans.size(),
                      db::objects<sample::Loan>().filter("book", Value(b.id)).count());
            for (auto* l : loans) EXPECT_EQ(l->book_id, b.id);
        }
        if (round == 0) add(10, 100);
    }
    // Author and shelf come by join in the first statement; tags and loans take one more each.
    EXPECT_EQ(counts[0], 3u) << "rows with author and shelf, tags, loans";
    EXPECT_EQ(counts[1], counts[0]);

    // Two levels: the detail's book and that book's author in the same statement.
    Book first = db::objects<Book>().order_by({"id"}).first().value();
    sample::BookDetail detail{.book_id = first.id, .blurb = "x"};
    db::save(detail);
    db::StatementCounter counter;
    // Naming "book__author" also brings the book in between, which is then found under the path
    // "book".
    auto details = db::objects<sample::BookDetail>().select_related({"book__author"}).fetch();
    EXPECT_EQ(counter.count(), 1u);
    ASSERT_EQ(details.rows.size(), 1u);
    auto* b = details.one<Book>("book", details.rows[0].book_id);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->title, first.title);
    auto* a = details.one<Person>("book__author", b->author_id);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->id, first.author_id);
    // A forward key can be prefetched too, and an empty result costs no extra statement.
    counter.reset();
    // With no rows there are no keys to look up, so the prefetch must not send a second statement.
    auto none = db::objects<Book>().filter("title", "nothing").prefetch_related({"author"}).fetch();
    EXPECT_TRUE(none.rows.empty());
    EXPECT_EQ(counter.count(), 1u);
    auto pre =
        db::objects<Book>().filter("id", Value(first.id)).prefetch_related({"author"}).fetch();
    EXPECT_NE(pre.one<Person>("author", first.author_id), nullptr);
    // A many-to-many of the records a reverse relation prefetched comes for all of them at
    // once; it must follow that relation.
    counter.reset();
    auto authors = db::objects<Person>()
                       .filter("name__startswith", "P")
                       .prefetch_related({"books", "books__tags"})
                       .fetch();
    EXPECT_EQ(counter.count(), 3u) << "people, their books, those books' tags";
    std::size_t tagged = 0;
    for (const Person& p : authors.rows)
        for (const Book* bk : authors.many<Book>("books", p)) {
            std::vector<std::int64_t> ids;
            // The deeper records are kept by path and by the id of the record they belong to,
            // without a type, so the caller has to cast to the model at the end of the path.
            const auto* tags = authors.related.many("books__tags", bk->id);
            ASSERT_NE(tags, nullptr);
            for (const auto& t : *tags) ids.push_back(static_cast<const sample::Tag*>(t.get())->id);
            auto expected = db::related_ids(*bk, "tags");
            // Both lists are sorted because just the set of tags matters here, not the order in
            // which they came.
            std::sort(ids.begin(), ids.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(ids, expected);
            tagged += ids.empty() ? 0 : 1;
        }
    // Of the numbers 0 to 99 the 50 odd ones got tags.
    EXPECT_EQ(tagged, 50u);
    // "books" itself was not asked for, so there are no loaded books whose tags could be fetched.
    EXPECT_THROW(db::objects<Person>().prefetch_related({"books__tags"}).fetch(),
                 db::DatabaseError);
    // A reverse key of those records, and a forward key of what that loaded, likewise: one
    // statement each for all the people, also when no one matches.
    counter.reset();
    auto lenders = db::objects<Person>()
                       .filter("name__startswith", "P")
                       .prefetch_related({"books", "books__loan", "books__loan__book"})
                       .fetch();
    EXPECT_EQ(counter.count(), 4u) << "people, their books, those books' loans, the loans' books";
    std::size_t lent = 0;
    for (const Person& p : lenders.rows)
        for (const Book* bk : lenders.many<Book>("books", p)) {
            const auto* loans = lenders.related.many("books__loan", bk->id);
            ASSERT_NE(loans, nullptr);
            EXPECT_EQ(static_cast<long long>(loans->size()),
                      db::objects<sample::Loan>().filter("book", Value(bk->id)).count());
            for (const auto& l : *loans) {
                const auto& loan = *static_cast<const sample::Loan*>(l.get());
                // From the loan back to its book: the key is the book's id, and the record must be
                // the book the walk started from.
                const auto* again = static_cast<const Book*>(
                    lenders.related.one("books__loan__book", loan.book_id));
                ASSERT_NE(again, nullptr);
                EXPECT_EQ(again->title, bk->title);
                ++lent;
            }
        }
    // Loans went to the multiples of 3 from 0 to 99, which are 34.
    EXPECT_EQ(lent, 34u);
    // An empty first result stops the whole chain, so three prefetched levels still cost one
    // statement.
    counter.reset();
    auto nobody = db::objects<Person>()
                      .filter("name", "nobody")
                      .prefetch_related({"books", "books__loan", "books__loan__book"})
                      .fetch();
    EXPECT_TRUE(nobody.rows.empty());
    EXPECT_EQ(counter.count(), 1u);

    // Names are checked when the query runs; building the query alone does not fail.
    auto bad = db::objects<Book>().select_related({"title"});
    EXPECT_THROW(bad.fetch(), db::DatabaseError);
    EXPECT_THROW(db::objects<Book>().select_related({"nothing"}).fetch(), db::DatabaseError);
    EXPECT_THROW(db::objects<Book>().prefetch_related({"nothing"}).fetch(), db::DatabaseError);
    // No row has this title, yet the wrong name is reported. A mistake would otherwise stay hidden
    // until the first row turned up.
    EXPECT_THROW(db::objects<Book>().filter("title", "none").prefetch_related({"pages"}).fetch(),
                 db::DatabaseError)
        << "also when no row matches";
}

// A related record read in part holds its key and the asked fields as a whole read gives them
// (bytes, times and JSON too) and what a new record holds in every other field, and the statement
// reads no other column of it; a path also asked whole, or passed through by a longer path, is
// read whole.
TEST_P(ModelsTest, RelatedRecordsReadInPartHoldOnlyTheAskedFields) {
    // Covered has a shelf and a detail, Plain only a detail, Second only a shelf. The details thus
    // lead to two books, and the shelf part has a row without a related record and two that share
    // one.
    Person author = person("Pa");
    sample::Shelf top{.name = "top", .lft = 7};
    db::save(top);
    Book covered = book("Covered", author, 321);
    covered.cover = {0x00, 0xFF, 0x27};
    covered.published = db::parse_datetime("2024-02-29 23:59:58.123456");
    covered.meta_info = {{"k", {1, 2}}};
    covered.shelf_id = top.id;
    db::save(covered);
    Book plain = book("Plain", author, 12);
    Book second = book("Second", author, 5);
    second.shelf_id = top.id;
    db::save(second);
    for (const Book* b : {&covered, &plain}) {
        sample::BookDetail d{.book_id = b->id, .blurb = "x"};
        db::save(d);
    }

    // The details were stored for Covered first and Plain second, so with the order by id rows[0]
    // and rows[1] are known below.
    const auto details = db::objects<sample::BookDetail>().order_by({"id"});
    // whole says whether the book is expected complete, author_loaded whether the path on to the
    // author was read too.
    struct Case {
        std::string name;
        db::QuerySet<sample::BookDetail> rows;
        bool whole;
        bool author_loaded;
    } cases[] = {
        {"in part, the fields of two calls",
         details.select_related_fields("book", {"cover", "published"})
             .select_related_fields("book", {"meta_info", "title", "id"}),
         false, false},
        {"asked whole after",
         details.select_related_fields("book", {"title"}).select_related({"book"}), true, false},
        {"asked whole before",
         details.select_related({"book"}).select_related_fields("book", {"title"}), true, false},
        {"passed through by a longer path",
         details.select_related_fields("book", {"title"}).select_related({"book__author"}), true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db::StatementLog log;
        auto got = c.rows.fetch();
        ASSERT_EQ(log.statements().size(), 1u);
        const std::string& sql = log.statements()[0].sql;
        // "pages" is in none of the partial field lists, so its name in the statement shows
        // whether the whole record was read.
        EXPECT_EQ(sql.find("pages") != std::string::npos, c.whole) << sql;
        ASSERT_EQ(got.rows.size(), 2u);
        const Book* b = got.one<Book>("book", got.rows[0].book_id);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->id, covered.id);
        EXPECT_EQ(b->title, "Covered");
        if (!c.whole) {
            EXPECT_EQ(b->cover, covered.cover);
            ASSERT_TRUE(b->published);
            EXPECT_EQ(db::format_datetime(*b->published), "2024-02-29 23:59:58.123456");
            EXPECT_EQ(b->meta_info, covered.meta_info);
        }
        // Covered has 321 pages. A partial read leaves the 0 of a new record, so callers must not
        // take fields they did not ask for as stored values.
        EXPECT_EQ(b->pages, c.whole ? 321 : 0);
        EXPECT_EQ(b->author_id, c.whole ? author.id : 0);
        EXPECT_EQ(b->shelf_id, c.whole ? std::optional<std::int64_t>(top.id) : std::nullopt);
        const Book* p = got.one<Book>("book", got.rows[1].book_id);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->title, "Plain");
        EXPECT_EQ(got.related.loaded("book__author"), c.author_loaded);
        if (c.author_loaded) {
            EXPECT_NE(got.one<Person>("book__author", b->author_id), nullptr);
        }
    }

    // Rows without a related record keep none; rows sharing one share its record.
    auto shelved = db::objects<Book>().order_by({"title"}).select_related_fields("shelf", {"name"});
    auto got = shelved.fetch();
    ASSERT_EQ(got.rows.size(), 3u);
    EXPECT_EQ(got.one<sample::Shelf>("shelf", got.rows[1].shelf_id), nullptr);
    // Two rows name the shelf, but its id is kept once.
    EXPECT_EQ(got.related.ids("shelf"), std::vector<std::int64_t>{top.id});
    for (std::size_t i : {0u, 2u}) {
        const auto* s = got.one<sample::Shelf>("shelf", got.rows[i].shelf_id);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->name, "top");
        // The stored value is 7; the 0 shows that lft was not read.
        EXPECT_EQ(s->lft, 0) << "not asked";
    }

    // Names are checked when the query runs.
    auto unknown = db::objects<Book>().select_related_fields("shelf", {"nothing"});
    EXPECT_THROW(unknown.fetch(), db::DatabaseError);
    EXPECT_THROW(db::objects<Book>().select_related_fields("title", {"name"}).fetch(),
                 db::DatabaseError);
}

// One model that several prefetched paths lead to is read in one statement for all of them; each
// path still holds only the records its own rows name, and another model keeps its own statement.
TEST_P(ModelsTest, OneModelReachedThroughSeveralPathsIsReadOnce) {
    Person a = person("Pa"), b = person("Pb");
    std::vector<Book> books;
    // T0 and T1 are Pa's, T2 and T3 are Pb's. T1 alone has both a loan and a review, so the two
    // paths back to Book overlap in one record and differ in the others.
    for (int i = 0; i < 4; ++i) books.push_back(book("T" + std::to_string(i), i < 2 ? a : b));
    // Loans on T0 and T1, reviews on T1 and T2, nothing on T3.
    for (int i : {0, 1}) {
        sample::Loan loan{.book_id = books[i].id, .borrower = "L"};
        db::save(loan);
    }
    for (int i : {1, 2}) {
        sample::Review review{.book_id = books[i].id, .text = "r"};
        db::save(review);
    }
    db::StatementCounter counter;
    auto got = db::objects<Book>()
                   .filter("title__startswith", "T")
                   .prefetch_related({"loan", "review", "loan__book", "review__book", "author"})
                   .fetch();
    // Separate reads for the two paths would make six statements. "loan__book" and "review__book"
    // share one, while the authors are another model and keep their own.
    EXPECT_EQ(counter.count(), 5u) << "books, loans, reviews, the books of both, the authors";
    ASSERT_EQ(got.rows.size(), 4u);
    // Tells whether a path holds the book, and checks the title when it does, so a record kept
    // under a wrong id would be noticed too.
    const auto holds = [&](const std::string& path, int i) {
        const auto* bk = static_cast<const Book*>(got.related.one(path, books[i].id));
        if (bk) {
            EXPECT_EQ(bk->title, books[i].title);
        }
        return bk != nullptr;
    };
    EXPECT_TRUE(holds("loan__book", 0));
    EXPECT_TRUE(holds("loan__book", 1));
    // T2 was read in the shared statement for the sake of its review and must not show up under
    // the loans' path.
    EXPECT_FALSE(holds("loan__book", 2));
    EXPECT_FALSE(holds("review__book", 0));
    EXPECT_TRUE(holds("review__book", 1));
    EXPECT_TRUE(holds("review__book", 2));
    EXPECT_FALSE(holds("review__book", 3));
    EXPECT_NE(got.one<Person>("author", a.id), nullptr);
    EXPECT_NE(got.one<Person>("author", b.id), nullptr);
}

// A slice of a few records reads its reverse relations through a sub-select of its own
// conditions (on PostgreSQL in one wait with the records): each record gets exactly its own
// related rows, wherever the slice falls, and the rows of records outside it are not kept.
TEST_P(ModelsTest, AFewRecordsGetExactlyTheirOwnReverseRelations) {
    Person a = person("Pa"), b = person("Pb");
    std::vector<Book> books;
    for (int i = 0; i < 8; ++i) {
        books.push_back(book("T" + std::to_string(i), i % 2 ? a : b));
        // The loans follow i % 3, so the books have 0, 1, 2, 0, 1, 2, 0 and 1 of them, and the
        // even ones also have a review. Neighbours differ, which makes rows given to the wrong
        // book visible.
        for (int k = 0; k < i % 3; ++k) {
            sample::Loan loan{.book_id = books.back().id, .borrower = "L" + std::to_string(k)};
            db::save(loan);
        }
        if (i % 2 == 0) {
            sample::Review review{.book_id = books.back().id, .text = "r" + std::to_string(i)};
            db::save(review);
        }
    }
    auto query = [] {
        return db::objects<Book>()
            .filter("author__name__startswith", "P")
            .order_by({"-title"})
            .prefetch_related({"loan", "review"});
    };
    struct Slice {
        long long start, stop;
    };
    // The order is descending, so 0 to 2 is T7 and T6. The slice 7 to 9 runs over the end and has
    // T0 alone, and 20 to 22 is empty.
    for (const Slice& s :
         {Slice{0, 2}, Slice{1, 3}, Slice{5, 7}, Slice{7, 9}, Slice{0, 1}, Slice{20, 22}}) {
        // Twice: the second time the statements are kept and may go together.
        for (int round = 0; round < 2; ++round) {
            auto got = query().slice(s.start, s.stop).fetch();
            // The ids are read by a separate query for the same slice, as a reference for both the
            // choice of rows and their order.
            const auto expected = query().slice(s.start, s.stop).ids();
            std::vector<std::int64_t> ids;
            for (const Book& bk : got.rows) ids.push_back(bk.id);
            ASSERT_EQ(ids, expected) << "slice " << s.start << ".." << s.stop;
            for (const Book& bk : got.rows) {
                std::vector<std::int64_t> loans, reviews;
                for (auto* l : got.many<sample::Loan>("loan", bk)) loans.push_back(l->id);
                for (auto* r : got.many<sample::Review>("review", bk)) reviews.push_back(r->id);
                auto sorted = [](std::vector<std::int64_t> v) {
                    std::sort(v.begin(), v.end());
                    return v;
                };
                EXPECT_EQ(sorted(loans),
                          sorted(db::objects<sample::Loan>().filter("book", Value(bk.id)).ids()));
                EXPECT_EQ(sorted(reviews),
                          sorted(db::objects<sample::Review>().filter("book", Value(bk.id)).ids()));
            }
            for (const Book& other : books) {
                if (std::find(ids.begin(), ids.end(), other.id) != ids.end()) continue;
                const auto* kept = got.related.many("loan", other.id);
                // A sub-select without the slice's bounds would also fetch loans of other books.
                // Nothing kept and an empty list are both accepted.
                EXPECT_TRUE(kept == nullptr || kept->empty()) << "loans of book " << other.id;
            }
        }
    }
}

// A page and the count of everything it was sliced from, read together: the count is the
// whole query's whatever the slice (past the end included), the records are the slice's, in
// order, with their relations; on PostgreSQL the second round sends both at once.
TEST_P(ModelsTest, APageReadWithItsCountGetsTheCountOfTheWholeQuery) {
    Person a = person("Ca"), b = person("Cb");
    // The eight numbers that 3 does not divide go to Ca, so by_a below matches 8 books. Loans go
    // to 0, 4 and 8, and the last two of these are Ca's.
    for (int i = 0; i < 12; ++i) {
        Book bk = book("K" + std::to_string(i), i % 3 ? a : b, 10 * i);
        if (i % 4 == 0) {
            sample::Loan loan{.book_id = bk.id, .borrower = "L" + std::to_string(i)};
            db::save(loan);
        }
    }
    struct Case {
        const char* what;
        db::QuerySet<Book> query;
        long long start;
        std::optional<long long> stop;
    };
    const auto by_a = db::objects<Book>().filter("author", Value(a.id)).order_by({"-title"});
    // With 8 matches, 6 to 20 leaves 2 records, 30 to 40 none, and from 5 without a stop 3. The
    // count must be 8 each time. The case with relations takes K8, K7, K5 and K4, of which the
    // first and last have a loan.
    const Case cases[] = {
        {"first page", by_a, 0, 3},
        {"middle page", by_a, 2, 5},
        {"last, short page", by_a, 6, 20},
        {"past the end", by_a, 30, 40},
        {"no stop", by_a, 5, std::nullopt},
        {"nothing matches", db::objects<Book>().filter("title", "none"), 0, 10},
        {"a few, with relations", by_a.prefetch_related({"loan"}).select_related({"author"}), 0, 4},
    };
    for (const Case& c : cases) {
        const long long whole = c.query.count();
        const auto expected = c.query.slice(c.start, c.stop).ids();
        for (int round = 0; round < 2; ++round) {
            // Starts at a value no count can have, so a call that failed to set it would be
            // noticed, also where the true count is 0.
            long long count = -1;
            db::LoadedRecords got = c.query.slice(c.start, c.stop).core().load_counted(count);
            EXPECT_EQ(count, whole) << c.what << ", round " << round;
            std::vector<std::int64_t> ids;
            for (const auto& r : got.records) ids.push_back(static_cast<const Book*>(r.get())->id);
            EXPECT_EQ(ids, expected) << c.what << ", round " << round;
            // One case alone asks for relations; the others have nothing further to compare.
            if (c.query.core().prefetch_related().empty()) continue;
            for (const auto& r : got.records) {
                const auto* bk = static_cast<const Book*>(r.get());
                const auto* loans = got.related.many("loan", bk->id);
                EXPECT_EQ(loans ? loans->size() : 0u,
                          db::objects<sample::Loan>().filter("book", Value(bk->id)).ids().size())
                    << c.what << ", book " << bk->title;
                EXPECT_NE(got.related.one("author", bk->author_id), nullptr) << c.what;
            }
        }
    }
}

// Each condition is checked by its titles and by its count, then the same forms are used on a
// large set, in an update, and with a lookup they do not support.
TEST_P(ModelsTest, SubSelectsNarrowByAnotherQueryInTheSameStatement) {
    Person ann = person("Ann"), bob = person("Bob"), cy = person("Cy");
    sample::Shelf low{.name = "low", .lft = 1}, high{.name = "high", .lft = 9};
    db::save(low);
    db::save(high);
    Book a1 = book("a1", ann, 50), a2 = book("a2", ann, 300), b1 = book("b1", bob, 120);
    book("c1", cy, 10);
    a1.shelf_id = low.id;
    b1.shelf_id = high.id;
    db::save(a1);
    db::save(b1);
    db::remove(cy);  // soft: cy's book stays, cy is no longer live

    // Cy is marked as removed, so the live people are Ann and Bob.
    auto live_people = db::objects<Person>().live().core();
    auto long_books = db::objects<Book>().filter("pages__gte", 100).core();
    const auto shelf_of = [&](const char* name) {
        return db::objects<sample::Shelf>().filter("name", Value(name)).core();
    };
    struct Case {
        const char* what;
        db::Q where;
        std::vector<std::string> titles;
    };
    // In SQL, NOT IN over a list holding NULL is never true, so the shelves of a1 and c1, low and
    // none, would reject every book; the expected result still keeps a2, b1 and c1. For the slice,
    // descending pages give a2, b1, a1, c1, and positions 1 to 3 are b1 and a1.
    const std::vector<Case> cases{
        {"in a sub-select of ids",
         db::Q("author__in", db::select_of(live_people)),
         {"a1", "a2", "b1"}},
        {"in a sub-select of a field",
         db::Q("author__in", db::select_of(long_books, "author")),
         {"a1", "a2", "b1"}},
        {"through a relation of the outer query",
         db::Q("author__name__in", db::select_of(live_people, "name")),
         {"a1", "a2", "b1"}},
        // The sub-select's empty values never make NOT IN keep nothing.
        {"not in a sub-select holding empty values",
         ~db::Q("shelf__in",
                db::select_of(db::objects<Book>()
                                  .filter("title__in", std::vector<Value>{Value("a1"), Value("c1")})
                                  .core(),
                              "shelf")),
         {"a2", "b1", "c1"}},
        {"compared with a one-row sub-select",
         db::Q("shelf__lft__gte", db::select_of(shelf_of("high"), "lft")),
         {"b1"}},
        {"equal to a one-row sub-select that finds nothing",
         db::Q("shelf__lft", db::select_of(shelf_of("none"), "lft")),
         {}},
        {"sub-selects inside sub-selects",
         db::Q("author__in",
               db::select_of(db::objects<Person>()
                                 .filter("books__shelf__in", db::select_of(shelf_of("low")))
                                 .core())),
         {"a1", "a2"}},
        {"or-ed with a plain lookup",
         db::Q("author__in", db::select_of(db::objects<Person>().filter("name", "Bob").core())) |
             db::Q("pages", 10),
         {"b1", "c1"}},
        // A page of another query's rows, in that query's order: MariaDB reads it through a
        // derived table, as it takes no LIMIT in an IN sub-select.
        {"in a slice of an ordered sub-select",
         db::Q("id__in",
               db::select_of(db::objects<Book>().order_by({"-pages"}).slice(1, 3).core())),
         {"a1", "b1"}},
        {"in a slice ordered through a relation",
         db::Q("id__in",
               db::select_of(
                   db::objects<Book>().order_by({"-author__name", "title"}).slice(0, 2).core())),
         {"b1", "c1"}},
    };
    for (const auto& c : cases) {
        auto qs = db::objects<Book>().filter(c.where);
        EXPECT_EQ(titles(qs), c.titles) << c.what;
        // The count goes through a statement of its own and must agree with the rows.
        EXPECT_EQ(qs.count(), static_cast<long long>(c.titles.size())) << c.what;
    }

    // The sub-select binds its own values only, after the outer ones: a sub-select over any
    // number of rows is one statement with a few values.
    std::vector<Book> many(tdb_->db->dialect().max_bound_values() + 1);
    // There is one more book than the dialect allows bound values in one statement, so passing the
    // ids one by one could not work. No earlier book has 7 pages, which makes these easy to single
    // out.
    for (std::size_t i = 0; i < many.size(); ++i) {
        many[i].title = "bulk" + std::to_string(i);
        many[i].author_id = bob.id;
        many[i].pages = 7;
    }
    db::bulk_create(many);
    db::StatementCounter counter;
    auto page =
        db::objects<Book>()
            .filter("pages", 7)
            .filter("author__in", db::select_of(db::objects<Person>().filter("name", "Bob").core()))
            .filter("id__in", db::select_of(db::objects<Book>().filter("pages__lt", 8).core()))
            .select_related({"author"})
            .order_by({"-title"})
            .slice(0, 20)
            .fetch();
    EXPECT_EQ(page.rows.size(), 20u);
    EXPECT_NE(page.one<Person>("author", page.rows[0].author_id), nullptr);
    // Two sub-selects and the joined author are all part of a single statement.
    EXPECT_EQ(counter.count(), 1u);
    EXPECT_EQ(db::objects<Book>()
                  .filter("id__in", db::select_of(db::objects<Book>().filter("pages", 7).core()))
                  .count(),
              static_cast<long long>(many.size()));
    // Updates and deletes through a sub-select of their own table (MySQL refuses such an
    // UPDATE; the layer changes the rows by identifier there).
    EXPECT_EQ(db::objects<Book>()
                  .filter("id__in", db::select_of(db::objects<Book>().filter("pages", 7).core()))
                  .update({{"pages", Value(8)}}),
              static_cast<long long>(many.size()));
    EXPECT_EQ(db::objects<Book>().filter("pages", 8).count(), static_cast<long long>(many.size()));

    // Lookups a sub-select cannot stand for fail when the query runs.
    EXPECT_THROW(db::objects<Book>()
                     .filter(db::Q("title__icontains", db::select_of(live_people, "name")))
                     .count(),
                 db::DatabaseError);
}

// A condition "relation in the rows of its model that ..." on a statement that joins that
// relation's records is written on the join: the rows kept and the records joined are those of
// the sub-select form, wherever the condition stands and whatever the sub-select reads.
TEST_P(ModelsTest, AConditionOnAJoinedRelationKeepsTheRowsOfItsSubSelect) {
    Person ann = person("Ann"), bob = person("Bob"), cy = person("Cy");
    // Ann alone gets a nickname. For Bob and Cy it stays NULL, which the negated case needs.
    ann.nickname = "Al";
    db::save(ann);
    sample::Shelf low{.name = "low", .lft = 1}, high{.name = "high", .lft = 9};
    db::save(low);
    db::save(high);
    Book a1 = book("a1", ann, 50), a2 = book("a2", ann, 300), b1 = book("b1", bob, 120);
    book("c1", cy, 10);  // on no shelf
    a1.shelf_id = low.id;
    a2.shelf_id = low.id;  // two of Ann's books on one shelf: a join to them would repeat her
    b1.shelf_id = high.id;
    db::save(a1);
    db::save(a2);
    db::save(b1);
    db::remove(cy);  // soft: cy's book stays, cy is no longer live

    const auto people = [] { return db::objects<Person>(); };
    const auto shelves = [] { return db::objects<sample::Shelf>(); };
    struct Case {
        const char* what;
        db::Q where;
        std::vector<std::string> titles;
    };
    // Sorted by name the people are Ann, Bob and Cy, so the slice 1 to 2 is Bob and gives b1. In
    // the case with several values, 50 pages or more leaves a1, a2 and b1, the names Ann and Cy
    // leave a1 and a2, and a title before "a2" leaves a1; values bound in the wrong order would
    // change that.
    const std::vector<Case> cases{
        {"live authors",
         db::Q("author__in", db::select_of(people().live().core())),
         {"a1", "a2", "b1"}},
        // Books on no shelf have no shelf record: never in the shelves' rows, but kept by NOT.
        {"on a shelf by its name",
         db::Q("shelf__in", db::select_of(shelves().filter("name", "low").core())),
         {"a1", "a2"}},
        {"not on that shelf",
         ~db::Q("shelf__in", db::select_of(shelves().filter("name", "low").core())),
         {"b1", "c1"}},
        // An author without a nickname compares as unknown with one: NOT must still keep them.
        {"not by the author called so",
         ~db::Q("author__in", db::select_of(people().filter("nickname", "Al").core())),
         {"b1", "c1"}},
        {"on that shelf or short",
         db::Q("shelf__in", db::select_of(shelves().filter("name", "low").core())) |
             db::Q("pages", 10),
         {"a1", "a2", "c1"}},
        {"values before, inside and after the sub-select",
         db::Q("pages__gte", 50) &
             db::Q("author__in",
                   db::select_of(
                       people()
                           .filter("name__in", std::vector<Value>{Value("Ann"), Value("Cy")})
                           .core())) &
             db::Q("title__lt", "a2"),
         {"a1"}},
        {"through the relation's own relation",
         db::Q("author__in",
               db::select_of(people()
                                 .filter("books__shelf__in",
                                         db::select_of(shelves().filter("lft__lt", 5).core()))
                                 .core())),
         {"a1", "a2"}},
        {"in a slice of the relation's rows",
         db::Q("author__in", db::select_of(people().order_by({"name"}).slice(1, 2).core())),
         {"b1"}},
        {"after a condition that joined the record first",
         db::Q("author__name", "Bob") & db::Q("author__in", db::select_of(people().live().core())),
         {"b1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Joining both relations gives the conditions on author and shelf a join they can be
        // written on.
        auto joined = db::objects<Book>().filter(c.where).select_related({"author", "shelf"});
        std::vector<std::string> got;
        for (const Book& b : joined.order_by({"title"}).fetch().rows) got.push_back(b.title);
        EXPECT_EQ(got, c.titles);
        auto page = joined.order_by({"title"}).fetch();
        for (const Book& b : page.rows) {
            // The record kept must be the book's own author, so a join narrowed by the condition
            // may not lose it or swap it for another.
            const Person* author = page.one<Person>("author", b.author_id);
            ASSERT_NE(author, nullptr);
            EXPECT_EQ(author->id, b.author_id);
        }
        // The same condition without any joined relation, which must select the same books.
        EXPECT_EQ(titles(db::objects<Book>().filter(c.where)), c.titles);
    }

    // The statement reads the authors' table once: through the join it reads their records by.
    db::StatementLog log;
    auto page = db::objects<Book>()
                    .filter("author__in", db::select_of(people().live().core()))
                    .select_related({"author"})
                    .fetch();
    ASSERT_EQ(log.statements().size(), 1u);
    const std::string& sql = log.statements()[0].sql;
    const std::string table = tdb_->db->dialect().quote(Person::meta().table);
    std::size_t seen = 0;
    // Counts the quoted table name. A second hit would mean that a sub-select on the people is
    // still there beside the join.
    for (auto at = sql.find(table); at != std::string::npos; at = sql.find(table, at + 1)) ++seen;
    EXPECT_EQ(seen, 1u) << sql;
    EXPECT_EQ(page.rows.size(), 3u);
}

TEST_P(ModelsTest, CorrelatedSubSelectsJudgeEachRecordByItsOwnNewestRelatedRow) {
    // Ann has a thin and a thick book, Bob one, Cy two of equal size with the first on the shelf,
    // and Dee none.
    Person ann = person("Ann"), bob = person("Bob"), cy = person("Cy"), dee = person("Dee");
    sample::Shelf low{.name = "low", .lft = 1};
    db::save(low);
    Book a1 = book("a1", ann, 50), c1 = book("c1", cy, 10);
    book("a2", ann, 300);
    book("b1", bob, 120);
    book("c2", cy, 10);
    for (Book* b : {&a1, &c1}) {
        b->shelf_id = low.id;
        db::save(*b);
    }
    // Each person's thickest book; among equal pages the first stored.
    auto thickest = [] {
        auto rows = db::objects<Book>().order_by({"-pages", "id"}).slice(0, 1).core();
        // The sub-select runs for each person on that person's books, thickest first. The id as
        // second key decides between equal pages, so for Cy it picks c1.
        return db::Q("books__id", db::correlated_select(rows, "author"));
    };
    const auto names = [](const db::Q& where) {
        // A set is enough, as neither order nor repeated names are checked here.
        std::set<std::string> out;
        for (const auto& p : db::objects<Person>().filter(where).all()) out.insert(p.name);
        return out;
    };
    using Names = std::set<std::string>;
    // Both conditions have to hold for the same book. If they could be met by different ones, Ann
    // would be kept by her book of 50 pages.
    EXPECT_EQ(names(thickest() & db::Q("books__pages__lt", 200)), (Names{"Bob", "Cy"}))
        << "Ann's thin book does not count: her thickest has 300 pages";
    EXPECT_EQ(names(thickest() & db::Q("books__shelf", Value(low.id))), (Names{"Cy"}))
        << "of Cy's two equal books the first stored is the one on the shelf";
    // The branch for people without books brings in Dee, for whom the sub-select finds nothing.
    EXPECT_EQ(
        names((thickest() & db::Q("books__pages__gte", 200)) | db::Q("books__isnull", Value(true))),
        (Names{"Ann", "Dee"}));
    EXPECT_THROW(db::objects<Person>()
                     .filter("books__id",
                             db::correlated_select(db::objects<Book>().slice(0, 1).core(), "title"))
                     .count(),
                 db::DatabaseError)
        << "the correlation must go through a foreign key";

    // The shelves of the books a reverse relation prefetched: one statement for all of them.
    db::StatementCounter counter;
    auto people = db::objects<Person>().prefetch_related({"books", "books__shelf"}).fetch();
    EXPECT_EQ(counter.count(), 3u) << "people, their books, those books' shelves";
    for (const Person& p : people.rows)
        for (const Book* bk : people.many<Book>("books", p)) {
            // A book without a shelf has no key to look up, so null is the expected answer for all
            // but a1 and c1.
            const void* shelf =
                bk->shelf_id ? people.related.one("books__shelf", *bk->shelf_id) : nullptr;
            EXPECT_EQ(shelf != nullptr, bk->title == "a1" || bk->title == "c1") << bk->title;
        }
    EXPECT_THROW(db::objects<Person>().prefetch_related({"books__shelf"}).fetch(),
                 db::DatabaseError)
        << "the relation must be prefetched before its key";
}

TEST_P(ModelsTest, ASumOfCorrelatedCountsOrdersTheRecordsInTheirStatement) {
    const Person ann = person("Ann"), bob = person("Bob"), cy = person("Cy"), dee = person("Dee");
    book("a1", ann, 50);
    book("a2", ann, 300);
    book("b1", bob, 120);
    book("c1", cy, 10);
    book("c2", cy, 10);
    // Builds a count of the books meeting a condition, tied to the outer person through "author";
    // an empty condition counts all the person's books.
    auto books = [](db::Q where) {
        db::QueryCore rows = db::objects<Book>().core();
        rows.add(std::move(where));
        return db::correlated_count(rows, "author");
    };
    // thin, mid and thick do not overlap and together take in every book stored here, so adding
    // the three counts gives the same numbers as counting all.
    const db::Q all, thin("pages__lt", 100),
        mid("pages__range", std::vector<Value>{Value(100), Value(199)}), thick("pages__gte", 200);
    struct Case {
        const char* what;
        std::function<db::SubSelect()> value;
        std::string order;
        std::vector<std::string> names;
    };
    // Ties keep the order of the identifiers; no single term gives any of these orders.
    const Case cases[] = {
        {"books, thick ones twice (3 1 2 0)",
         [&] {
             return db::sum_of({books(all), books(thick)});
         },
         "weight",
         {"Dee", "Bob", "Cy", "Ann"}},
        {"a sum inside a sum counts every book once (2 1 2 0)",
         [&] {
             return db::sum_of({books(thin), db::sum_of({books(mid), books(thick)})});
         },
         "-weight",
         {"Ann", "Cy", "Bob", "Dee"}},
        {"one term is a plain count (1 0 2 0)",
         [&] { return db::sum_of({books(thin)}); },
         "-weight",
         {"Cy", "Ann", "Bob", "Dee"}},
    };
    for (const auto& k : cases) {
        db::QueryCore people = db::objects<Person>().core();
        people.add_order_value("weight", k.value());
        // The id settles ties: Ann and Cy both reach 2 in the second case, and Ann was stored
        // first.
        people.set_order({k.order, "id"});
        db::StatementCounter counter;
        std::vector<std::string> names;
        for (const auto& row : people.values({"name"})) names.push_back(db::to_text(row[0].second));
        EXPECT_EQ(names, k.names) << k.what;
        EXPECT_EQ(counter.count(), 1u) << k.what;
    }
    // There is no value for a sum without terms, so it is refused when it is built.
    EXPECT_THROW(db::sum_of({}), db::DatabaseError);
    EXPECT_THROW(db::Q("id__gt", db::sum_of({books(all), books(thick)})), db::DatabaseError)
        << "a condition compares with one sub-select only";
}

TEST_P(ModelsTest, ManyToManyOfJoinedRecordsLoadsForTheWholePage) {
    Person ann = person("Ann");
    sample::Tag x{.label = "x"}, y{.label = "y"};
    db::save(x);
    db::save(y);
    std::vector<Book> books;
    // Even numbers get tag x and multiples of 3 get y: b0 has both, b2 and b4 have x, b3 has y,
    // and b1 and b5 have none.
    for (int i = 0; i < 6; ++i) {
        books.push_back(book("b" + std::to_string(i), ann));
        if (i % 2 == 0) db::add_related(books.back(), "tags", {x.id});
        if (i % 3 == 0) db::add_related(books.back(), "tags", {y.id});
        sample::BookDetail detail;
        detail.book_id = books.back().id;
        detail.blurb = "about " + books.back().title;
        db::save(detail);
    }
    db::StatementCounter counter;
    auto details = db::objects<sample::BookDetail>()
                       .select_related({"book"})
                       .prefetch_related({"book__tags"})
                       .fetch();
    EXPECT_EQ(counter.count(), 2u) << "the details with their books, then every book's tags";
    ASSERT_EQ(details.rows.size(), 6u);
    for (std::size_t i = 0; i < books.size(); ++i) {
        const auto* tags = details.related.many("book__tags", books[i].id);
        // Also required for b1 and b5: a book without tags has an empty list, so "none" can be
        // told from "not loaded".
        ASSERT_NE(tags, nullptr);
        std::vector<std::int64_t> ids;
        for (const auto& t : *tags) ids.push_back(static_cast<const sample::Tag*>(t.get())->id);
        EXPECT_EQ(ids, db::related_ids(books[i], "tags")) << books[i].title;
    }
    // Only a relation the query joins can be loaded that way.
    EXPECT_THROW(db::objects<sample::BookDetail>().prefetch_related({"book__tags"}).fetch(),
                 db::DatabaseError);
    // Here the book is joined, but "author" is a key of the book and not a many-to-many relation,
    // and this way of loading does not take it.
    EXPECT_THROW(db::objects<sample::BookDetail>()
                     .select_related({"book"})
                     .prefetch_related({"book__author"})
                     .fetch(),
                 db::DatabaseError);
}

// Models of their own for the test below, under an application nothing else uses.
struct LateOwner {
    std::int32_t id = 0;
    std::string name;
    std::optional<db::DateTime> seen;
};
// Registered in the middle of the test, after its owner has been asked for reverse relations.
struct LateReader {
    std::int32_t id = 0;
    std::int64_t owner_id = 0;
};

// Reverse relations and select lists are worked out once and kept: a model registered after a
// lookup is still found under its name, and each engine and alias has a list of its own.
TEST(ModelMetadata, KeptLookupsFollowLaterModelsAndEachEngineAndAlias) {
    // Static, so that the model lives on after the test; the registry hands out plain pointers to
    // models.
    static const auto owner = [] {
        db::ModelBuilder<LateOwner> b("latecomers", "LateOwner");
        b.auto_id(&LateOwner::id);
        b.char_field(&LateOwner::name, "name", 50);
        b.field(&LateOwner::seen, "seen", db::FieldKind::DateTime, {.null = true});
        return b.build();
    }();
    auto& registry = db::ModelRegistry::instance();
    // Both names are asked for before the reader exists. These two failed lookups matter: if they
    // were kept for good, the reader registered below would never be found.
    EXPECT_EQ(registry.reverse_relation(*owner, "readers").first, nullptr);
    EXPECT_EQ(registry.reverse_relation(*owner, "latereader").first, nullptr);

    static const auto reader = [] {
        db::ModelBuilder<LateReader> b("latecomers", "LateReader");
        b.auto_id(&LateReader::id);
        b.foreign_key(&LateReader::owner_id, "owner", "latecomers.LateOwner",
                      db::OnDelete::DoNothing, {.related_name = "readers"});
        return b.build();
    }();
    // Gives the model that holds the key and the key's field, so a caller knows both the table to
    // read and the column to match.
    auto [other, fk] = registry.reverse_relation(*owner, "readers");
    EXPECT_EQ(other, reader.get());
    ASSERT_NE(fk, nullptr);
    EXPECT_EQ(fk->name, "owner");
    // With a related name the model's own name is no way to it.
    EXPECT_EQ(registry.reverse_relation(*owner, "latereader").first, nullptr);

    const auto pg = db::Dialect::create(db::Engine::PostgreSQL);
    // Copied into a string of its own, so later calls are compared with the first answer.
    // select_list works the list out anew and serves as the reference.
    const std::string original = owner->cached_select_list(*pg, "t0");
    EXPECT_EQ(original, db::select_list(*owner, *pg, "t0"));
    EXPECT_EQ(owner->cached_select_list(*pg, "t0"), original);
    EXPECT_EQ(owner->cached_select_list(*pg, "t1"), db::select_list(*owner, *pg, "t1"));
    const auto sqlite = db::Dialect::create(db::Engine::SQLite);
    EXPECT_EQ(owner->cached_select_list(*sqlite, "t0"), db::select_list(*owner, *sqlite, "t0"));
    // The alias is the same and just the engine differs; a store keyed by alias alone would return
    // the PostgreSQL list here.
    EXPECT_NE(owner->cached_select_list(*sqlite, "t0"), original);
}

// Runs each ModelsTest once per engine and puts the engine's name into the test's name. The
// metadata test above takes no parameter and runs once.
INSTANTIATE_TEST_SUITE_P(Engines, ModelsTest, ::testing::ValuesIn(db::testing::all_engines()),
                         [](const auto& info) { return db::testing::param_name(info.param); });

}  // namespace

#include <gtest/gtest.h>

#include "settings/ini.hpp"

namespace s = kestrane::settings;

TEST(Ini, ReadsItemsAsTheConfigurationFileWritesThem) {
    auto doc = s::read_ini_config(
        "[Kestrane]\n"
        "# comment\n"
        "  ; indented comment\n"
        "DefaultEngine = kestrane.db.postgresql\n"
        "defaultpass=p%ss$word = x\n"
        "MediaRoot: C:\\media\\\n"
        "extra_params = sslmode=require;\n"
        "   connect_timeout=10\n"
        "\n"
        "Empty =\n"
        "[Second]\n"
        "DefaultName = ignored\n");
    ASSERT_EQ(doc.sections.size(), 2u);
    const auto& sec = doc.sections[0];
    EXPECT_EQ(sec.get("DEFAULTENGINE"), "kestrane.db.postgresql");
    EXPECT_EQ(sec.get("DefaultPass"), "p%ss$word = x")
        << "no interpolation, first delimiter splits";
    EXPECT_EQ(sec.get("mediaroot"), "C:\\media\\");
    EXPECT_EQ(sec.get("extra_params"), "sslmode=require;\nconnect_timeout=10");
    EXPECT_EQ(sec.get("empty"), "");
    EXPECT_FALSE(sec.get("DefaultName").has_value());
}

TEST(Ini, RefusesWhatTheFormatForbids) {
    const char* bad[] = {
        "[a]\nkey=1\nKEY=2\n",     // a key twice, in any case
        "[a]\nx=1\n[a]\ny=2\n",    // a section twice
        "[a]\njust some words\n",  // no delimiter
        "[a]\n= value\n",          // empty key
        "key=1\n",                 // item before any section
    };
    for (const char* t : bad) EXPECT_THROW(s::read_ini_config(t), s::IniError) << t;
}

TEST(Ini, SecondPassDropsNonPrintableCharacters) {
    // A line of stray bytes fails the first pass; without them it is an empty line.
    auto doc = s::read_ini_config("[a]\nDefaultName = db\n\x01\x02\xff\nDefaultHost = h\xc3\xa9\n");
    EXPECT_EQ(doc.sections[0].get("defaultname"), "db");
    EXPECT_EQ(doc.sections[0].get("defaulthost"), "h") << "the second pass read the cleaned text";
    // A duplicate stays a duplicate after cleaning.
    EXPECT_THROW(s::read_ini_config("[a]\nk=1\n\x01\nk=2\n"), s::IniError);
}

TEST(Ini, WritesSectionsInOrder) {
    s::IniDocument d;
    d.sections.push_back({"root", {{"a", "1"}, {"b", "two\nlines"}}});
    d.sections.push_back({"x", {}});
    std::string text = s::parser_to_stringio(d);
    EXPECT_EQ(text, "[root]\na = 1\nb = two\n\tlines\n\n[x]\n\n");
    auto back = s::read_ini_config(text);
    EXPECT_EQ(back.sections[0].get("b"), "two\nlines");
}

// INI text as the configuration file uses it: sections in square brackets, one "key = value"
// (or "key: value") item per line, key names matched without regard to case, values trimmed,
// no interpolation ("%" and "$" are plain), full-line comments beginning with "#" or ";",
// indented lines continuing the value above; a repeated section or key is an error.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrane::settings {

class IniError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct IniSection {
    std::string name;
    // Keys in lower case, in the order of the text.
    std::vector<std::pair<std::string, std::string>> items;

    // The value of `key` (any case), or nothing.
    std::optional<std::string> get(std::string_view key) const;
    // Sets or appends (key kept as given in lower case).
    void set(std::string_view key, std::string value);
};

struct IniDocument {
    std::vector<IniSection> sections;
};

// One strict pass over the text. Raises IniError naming the line for a line that is no item,
// section or comment, an item before any section, an empty key, or a repeated section or key.
IniDocument parse_ini(std::string_view text);

// parse_ini; when that fails, once more after dropping every character that is not printable
// ASCII or white space. The second failure is raised.
IniDocument read_ini_config(std::string_view text);

// The INI text of a document: per section "[name]", one "key = value" line per item (a value's
// further lines indented by a tab), then an empty line.
std::string parser_to_stringio(const IniDocument& doc);

}  // namespace kestrane::settings

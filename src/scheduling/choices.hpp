// The scheduling form fields that need no database: the names of the recurrence widget's fields,
// the version choices of software-update forms, and the reading of the recurrence fields into
// one rule.
//
// Everything here is pure and safe to call from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kestrane::scheduling {

// The field names of the recurrence widget, `RecurFields`.
struct RecurFields {
    static constexpr const char* byday = "byday";
    static constexpr const char* bymonthday = "bymonthday";
    static constexpr const char* bysetpos = "bysetpos";
    static constexpr const char* count = "count";
    static constexpr const char* dtstart = "dtstart";
    static constexpr const char* freq = "freq";
    static constexpr const char* interval = "interval";
    static constexpr const char* until = "until";
    static const std::vector<std::string>& all();
};

inline constexpr const char* RECOMMENDED_STRING = "Recommended";
inline constexpr int DEFAULT_INTERVAL_VALUE = 1;

// A version offered by a software-update form: the key stored when it is picked and the text
// shown.
struct VersionChoice {
    std::string key;
    std::string label;
    bool operator==(const VersionChoice&) const = default;
};

// The recommended version of a product: its identifier and its version text.
struct RecommendedVersion {
    std::string id;
    std::string name;
};

// The version choices of a software-update form from (key, version text) pairs: only texts made
// of two or more digit groups joined by "." or "_"; with a recommended version its own pair
// (by identifier or name) replaced by ("Recommended", "<name> (Recommended)") when its name
// qualifies; ordered by version, highest first, groups compared as numbers (5.10 above 5.9).
// Texts that compare equal keep their given order.
std::vector<VersionChoice> get_form_choices_for_recommended_products(
    const std::vector<std::pair<std::string, std::string>>& versions,
    const std::optional<RecommendedVersion>& recommended);

// One weekday of a rule: 0 Monday to 6 Sunday, with its optional signed position (1MO, -1FR).
struct RuleWeekday {
    int weekday = 0;
    std::optional<int> position;
    bool operator==(const RuleWeekday&) const = default;
};

// A rule read from the recurrence widget's fields.
struct WidgetRule {
    int freq = 0;  // 0 yearly, 1 monthly, 2 weekly, 3 daily, ... 6 secondly
    int interval = DEFAULT_INTERVAL_VALUE;
    std::vector<RuleWeekday> byday;
    std::optional<int> bysetpos;
    std::vector<int> bymonthday;  // 31 is stored as -1 (the last day of every month)
};

// Thrown for a field value the rule cannot take; `field` names the form field.
class RecurrenceFieldError : public std::runtime_error {
  public:
    RecurrenceFieldError(std::string field, const std::string& message)
        : std::runtime_error(message), field_(std::move(field)) {}
    const std::string& field() const { return field_; }

  private:
    std::string field_;
};

// Whether the `freq` text asks for no rule: empty, or the word none in any case.
bool no_frequency(const std::string& freq);
// The weekdays of a `byday` text: pieces split at "-", each a weekday number 0-6 or a code MO-SU
// with an optional signed position; other pieces are skipped.
std::vector<RuleWeekday> parse_byday(const std::string& text);
// The rule of the widget's texts (`freq` must not ask for no rule). Throws RecurrenceFieldError
// for a frequency outside 0-6 or a day of the month, set position or interval that is not a
// whole number.
WidgetRule parse_widget_rule(const std::string& freq, const std::string& interval,
                             const std::string& byday, const std::string& bymonthday,
                             const std::string& bysetpos);

// The start of a recurrence from the `dtstart` text in a common date-and-time notation
// ("2024-03-05 14:30", "2024-03-5 02:30 PM UTC", "2024-03-05T14:30:00Z", "2024-03-05",
// "03/05/2024 2:30 PM", ...). A value without a zone (or with a zone abbreviation other than
// UTC, GMT and Z) is read in `zone` (an IANA name). Nothing when the text is no date.
std::optional<std::chrono::sys_time<std::chrono::microseconds>> parse_start(
    const std::string& text, const std::string& zone);

// `t` in the zone (an IANA name; UTC when unknown) written with the strftime-style format.
std::string format_in_zone(std::chrono::sys_time<std::chrono::microseconds> t,
                           const std::string& zone, const std::string& format);

}  // namespace kestrane::scheduling

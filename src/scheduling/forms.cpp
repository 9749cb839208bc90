/*
 * Builds the scheduling form in its constructor and registers a clean step there that turns the
 * submitted texts into a due time and a recurrence. The clean step writes into a Cleaned record
 * shared through a pointer, and the accessors read that same record, so their values mean
 * something once validation has run. A posted scheduled time is considered first, and the
 * recurrence fields count when that one is blank. The form's create_scheduled_action adds the user
 * name and hands over to the free function, which makes a new action or re-times an existing one.
 */
#include "scheduling/forms.hpp"

#include <algorithm>

namespace kestrane::scheduling {

namespace {

using schedule::Recurrence;
using schedule::ScheduledAction;

constexpr const char* kTimeInputFormat = "%Y-%m-%d %I:%M %p";

// Not required, so a post without the recurrence widget passes field validation and the clean step
// decides what a blank means.
std::shared_ptr<forms::CharField> text_field(bool hidden) {
    auto f = std::make_shared<forms::CharField>();
    f->required = false;
    if (hidden) f->widget = forms::Widget::Hidden;
    return f;
}

// Reads the submitted text itself, not the cleaned value. Of several values under one name the
// last wins, and an absent name gives the empty text.
std::string last_raw(const forms::Form& f, const std::string& name) {
    auto raw = f.raw(name);
    return raw.empty() ? std::string() : raw.back();
}

// An all-blank text returns early, so the second search is sure to find a character: for " a "
// both searches give 1 and the length is 1 - 1 + 1 = 1.
std::string trimmed(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

struct ScheduledItemBaseForm::Cleaned {
    std::optional<db::DateTime> time;
    Recurrence recurrence;
    std::string notes;
};

// The cast relies on the Frequency enumerators having the widget's numbers, so 2 must stay weekly;
// parse_widget_rule has already refused numbers outside 0-6. An absent set position leaves the
// rule's list empty.
schedule::Rule to_rule(const WidgetRule& w) {
    schedule::Rule r;
    r.freq = static_cast<schedule::Frequency>(w.freq);
    r.interval = w.interval;
    for (const auto& d : w.byday) r.byday.push_back({d.weekday, d.position});
    if (w.bysetpos) r.bysetpos = {*w.bysetpos};
    r.bymonthday = w.bymonthday;
    return r;
}

ScheduledAction create_scheduled_action(std::int64_t update_type,
                                        std::optional<ScheduledAction> existing,
                                        const ActionValues& values) {
    // update_type and the slug, username and additionalData values are ignored on this path, so an
    // edited action keeps its own.
    if (existing) {
        existing->scheduledTime = values.scheduledTime.value_or(db::DateTime{});
        existing->set_recurrence(values.recurrences.value_or(Recurrence{}));
        // The optional is a by-value parameter, so its content can be moved out; returning
        // *existing without the move would copy it.
        return std::move(*existing);
    }
    ScheduledAction a;
    // The argument of value_or is evaluated first, so a slug is generated even when one was given
    // and is then dropped.
    a.slug = values.slug.value_or(db::generate_slug());
    a.updateType_id = update_type;
    a.username = values.username.value_or("");
    a.scheduledTime = values.scheduledTime.value_or(db::DateTime{});
    a.additionalData = values.additionalData.value_or("");
    a.set_recurrence(values.recurrences.value_or(Recurrence{}));
    return a;
}

ScheduledItemBaseForm::ScheduledItemBaseForm(const db::ModelMeta& child,
                                             const forms::ModelFormOptions& child_fields,
                                             std::optional<organization::EnterpriseUser> user,
                                             std::optional<std::string> username,
                                             const void* instance, std::string time_zone,
                                             db::Database& d)
    : child_(&child),
      user_(std::move(user)),
      zone_(std::move(time_zone)),
      cleaned_(std::make_shared<Cleaned>()) {
    // An explicit username wins even when it is empty. The test reads user_ because the parameter
    // has already been moved from.
    username_ = username ? *username : (user_ ? user_->username : std::string());

    auto notes = text_field(false);
    notes->widget = forms::Widget::Textarea;
    notes->label = "Notes";
    add("additionalData", notes);
    auto when = std::make_shared<forms::DateTimeField>();
    when->required = false;
    when->label = "Scheduled time";
    // The same format writes the initial value below, so a time that is shown and posted back
    // unchanged is accepted.
    when->input_formats = {kTimeInputFormat};
    add("scheduledTime", when);
    for (const char* name :
         {RecurFields::byday, RecurFields::bymonthday, RecurFields::bysetpos, RecurFields::dtstart})
        add(name, text_field(true));
    auto interval = std::make_shared<forms::IntegerField>();
    interval->required = false;
    interval->widget = forms::Widget::Hidden;
    add(RecurFields::interval, interval);
    add(RecurFields::freq, text_field(true));

    // The child kind's own fields follow the scheduling fields.
    forms::Form child_form = forms::model_form(child, child_fields, instance);
    // A child field whose name is already taken by a scheduling field is skipped, so the
    // scheduling field stays in force.
    for (const auto& [name, field] : child_form.fields())
        if (!this->field(name)) add(name, field);
    // Copied before the action's values are set below, so those replace a child's initial value of
    // the same name.
    for (auto it = child_form.initial.begin(); it != child_form.initial.end(); ++it)
        initial[it.key()] = it.value();

    if (instance) {
        // The reference is read through the child's metadata because `instance` is untyped; a
        // record of another model would be misread.
        const db::Value ref = child.field_or_throw("scheduledAction").get(instance);
        if (!db::is_null(ref))
            action_ = db::objects<ScheduledAction>(d)
                          .filter("id", db::Value(db::value_to_int(ref)))
                          .first();
    }
    // Also empty when the child's reference is null or its action is gone; the form then starts
    // from the current time like a new one.
    if (action_) {
        initial["scheduledTime"] = format_in_zone(action_->scheduledTime, zone_, kTimeInputFormat);
        initial["additionalData"] = action_->additionalData.value_or("");
    } else {
        initial["scheduledTime"] = format_in_zone(db::now(), zone_, kTimeInputFormat);
    }

    // The clean step holds the record and the zone rather than `this`; the accessors see its
    // results through cleaned_.
    auto state = cleaned_;
    const std::string zone = zone_;
    clean([state, zone](forms::Form& f) {
        auto& cd = f.cleaned_data();
        *state = Cleaned{};
        // Notes are taken before the returns below, so they are kept for one-off and recurring
        // actions alike.
        if (cd.contains("additionalData") && cd["additionalData"].is_string())
            state->notes = cd["additionalData"].get<std::string>();
        // A scheduled time makes a one-off at that time, whatever the widget says.
        if (cd.contains("scheduledTime") && cd["scheduledTime"].is_string() &&
            !cd["scheduledTime"].get<std::string>().empty()) {
            state->time = parse_start(cd["scheduledTime"].get<std::string>(), zone);
            if (!state->time) f.add_error("scheduledTime", "Enter a valid date/time.");
            return;
        }
        // Without this return a mistyped time would fall through to the widget and yield a time
        // beside the field's error.
        if (!trimmed(last_raw(f, "scheduledTime")).empty()) return;  // refused by its field

        const std::string dtstart = trimmed(last_raw(f, RecurFields::dtstart));
        std::optional<db::DateTime> start;
        if (dtstart.empty()) {
            // Whole seconds only; the same value becomes both the due time and the start of the
            // rule.
            start = std::chrono::floor<std::chrono::seconds>(db::now());
        } else {
            start = parse_start(dtstart, zone);
            if (!start) {
                f.add_error(RecurFields::dtstart, "Enter a valid date/time.");
                return;
            }
        }
        // Set before the frequency is looked at, so a start without a rule becomes a one-off at
        // that start.
        state->time = start;
        const std::string freq = last_raw(f, RecurFields::freq);
        if (no_frequency(freq)) return;
        try {
            WidgetRule rule = parse_widget_rule(
                freq, last_raw(f, RecurFields::interval), last_raw(f, RecurFields::byday),
                last_raw(f, RecurFields::bymonthday), last_raw(f, RecurFields::bysetpos));
            state->recurrence.dtstart = start;
            state->recurrence.rrules = {to_rule(rule)};
            // Present in the cleaned data only when there is a rule; a one-off has no such key.
            cd["recurrences"] = schedule::serialize_recurrence(state->recurrence);
        } catch (const RecurrenceFieldError& e) {
            // Parsing throws before the recurrence is touched, so clearing the time is enough to
            // leave no half-built schedule.
            state->time.reset();
            f.add_error(e.field(), e.what());
        }
    });
}

bool ScheduledItemBaseForm::is_valid() {
    bool ok = Form::is_valid();
    if (action_ && std::find(schedule::EDITABLE_ACTION_STATUSES.begin(),
                             schedule::EDITABLE_ACTION_STATUSES.end(),
                             action_->status_id) == schedule::EDITABLE_ACTION_STATUSES.end()) {
        // Lets repeated calls add the error once, while each call still returns false.
        if (!status_checked_) {
            status_checked_ = true;
            if (is_bound()) add_error("", BEING_PROCESSED_TEXT);
        }
        return false;
    }
    return ok;
}

std::optional<db::DateTime> ScheduledItemBaseForm::scheduled_time() const {
    return cleaned_->time;
}

schedule::Recurrence ScheduledItemBaseForm::recurrences() const {
    return cleaned_->recurrence;
}

std::string ScheduledItemBaseForm::additional_data() const {
    return cleaned_->notes;
}

ScheduledAction ScheduledItemBaseForm::create_scheduled_action(
    std::int64_t update_type, std::optional<ScheduledAction> existing, ActionValues values) const {
    // Replaces whatever username the caller put in the values.
    values.username = username_;
    // The qualification is needed: the member of the same name hides the free function here.
    return scheduling::create_scheduled_action(update_type, std::move(existing), values);
}

}  // namespace kestrane::scheduling

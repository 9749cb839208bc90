/*
 * Describes the three event tables to the database layer and supplies the fixed rows of the two
 * display-type tables. Each meta() builds its description on first use, and the seeding and
 * identifier code work from those descriptions. register_models forces the building early, while
 * run_initial_data writes the fixed rows.
 */
#include "event/models.hpp"

#include "framework/db/helpers.hpp"
#include "framework/db/rolloff.hpp"
#include "report/models.hpp"

namespace kestrane::event {

using db::FieldKind;

const db::ModelMeta& AlertID::meta() {
    // A function-local static is initialised once even when several threads arrive together, and
    // the returned reference stays valid while the program runs.
    static const auto m = [] {
        db::ModelBuilder<AlertID> b("event", "AlertID");
        b.field(&AlertID::id, "id", FieldKind::BigAutoId);
        auto built = b.build();
        // Registering inside the initialiser ties the roll-off hooks to the one build of this
        // metadata, so later calls do not register them again.
        db::register_roll_off_hooks(*built, db::no_roll_off_filter_hooks(*built));
        return built;
    }();
    return *m;
}

std::int64_t AlertID::generate(db::Database& d) {
    return report::draw_identifier(meta(), d);
}

const db::ModelMeta& EventDisplayType::meta() {
    static const auto m = [] {
        db::ModelBuilder<EventDisplayType> b("event", "EventDisplayType");
        b.field(&EventDisplayType::id, "id", FieldKind::AutoId);
        b.truncating_char_field(&EventDisplayType::name, "name", 128);
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& AlertDisplayType::meta() {
    static const auto m = [] {
        db::ModelBuilder<AlertDisplayType> b("event", "AlertDisplayType");
        b.field(&AlertDisplayType::id, "id", FieldKind::AutoId);
        b.truncating_char_field(&AlertDisplayType::name, "name", 128);
        return b.build();
    }();
    return *m;
}

const db::BunchMixin<db::StaticType>& EventDisplayTypes() {
    // The number is the row's id and the second text its name; the outer key is only the name used
    // in code.
    static const db::BunchMixin<db::StaticType> t{
        {"Open", {1, "Open"}},
        {"Unacked", {2, "Unacknowledged"}},
        {"OpenOrUnacked", {3, "Open or Unacknowledged"}},
        {"All", {4, "All"}},
    };
    return t;
}

const db::BunchMixin<db::StaticType>& AlertDisplayTypes() {
    static const db::BunchMixin<db::StaticType> t{
        {"Open", {1, "Alerts for Open Events"}},
        {"Unacked", {2, "Alerts for Unacknowledged Events"}},
        {"OpenOrUnacked", {3, "Alerts for Open or Unacknowledged Events"}},
        {"All", {4, "All Alerts"}},
    };
    return t;
}

void run_initial_data(const std::shared_ptr<spdlog::logger>& logger, db::Database& d) {
    db::fill_static_data<EventDisplayType>(EventDisplayTypes(), logger, d);
    db::fill_static_data<AlertDisplayType>(AlertDisplayTypes(), logger, d);
    // An insert that names its id does not advance a PostgreSQL sequence, so this step comes after
    // the rows are filled.
    if (d.engine() == db::Engine::PostgreSQL) db::SetSequence(EventDisplayType::meta(), d);
}

// The calls are made for their effect: the returned references are dropped, but the metadata gets
// built, along with AlertID's roll-off hooks.
void register_models() {
    report::register_models();
    AlertID::meta();
    EventDisplayType::meta();
    AlertDisplayType::meta();
}

}  // namespace kestrane::event

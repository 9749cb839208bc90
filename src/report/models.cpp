#include "report/models.hpp"

#include "framework/db/rolloff.hpp"

namespace kestrane::report {

using db::FieldKind;
using db::Value;

std::int64_t draw_identifier(const db::ModelMeta& generator, db::Database& d) {
    return db::insert_generator_row(generator, d);
}

const db::ModelMeta& EventID::meta() {
    static const auto m = [] {
        db::ModelBuilder<EventID> b("report", "EventID");
        b.field(&EventID::id, "id", FieldKind::BigAutoId);
        auto built = b.build();
        db::register_roll_off_hooks(*built, db::no_roll_off_filter_hooks(*built));
        return built;
    }();
    return *m;
}

std::int64_t EventID::generate(db::Database& d) {
    return draw_identifier(meta(), d);
}

const db::ModelMeta& AuditTrail::meta() {
    static const auto m = [] {
        db::ModelBuilder<AuditTrail> b("report", "AuditTrail");
        b.field(&AuditTrail::id, "id", FieldKind::AutoId);
        db::add_created_field(b);
        b.truncating_char_field(&AuditTrail::username, "username", 50);
        b.truncating_char_field(&AuditTrail::text, "text", 400);
        b.truncating_char_field(&AuditTrail::fullname, "fullname", 100);
        return b.build();
    }();
    return *m;
}

AuditTrail AuditTrail::create_audit(const organization::EnterpriseUser& user,
                                    const std::string& text, db::Database& d) {
    AuditTrail a;
    a.username = user.username;
    a.fullname = user.get_full_name();
    a.text = text;
    db::save(a, {}, d);
    return a;
}

void register_models() {
    organization::register_models();
    EventID::meta();
    AuditTrail::meta();
}

}  // namespace kestrane::report

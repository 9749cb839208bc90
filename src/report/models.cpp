#include "report/models.hpp"

namespace kestrane::report {

using db::FieldKind;
using db::Value;

std::int64_t draw_identifier(const db::ModelMeta& generator, db::Database& d) {
    const db::Dialect& dialect = d.dialect();
    const std::string& pk = generator.pk().column;
    // The identity alone decides the value: nothing is read from other rows, so concurrent
    // draws on separate connections cannot collide.
    std::string sql = "INSERT INTO " + dialect.quote(generator.table) +
                      dialect.output_inserted_id(pk) +
                      (d.engine() == db::Engine::MySQL ? " () VALUES ()" : " DEFAULT VALUES");
    db::Database::Lease lease(d);
    if (!dialect.returning_id(pk).empty()) {
        auto rows =
            db::BoundStatement(lease.session(), sql + dialect.returning_id(pk), {}).fetch_all();
        return db::value_to_int(rows.at(0).at(0));
    }
    if (!dialect.output_inserted_id(pk).empty()) {
        auto rows = db::BoundStatement(lease.session(), sql, {}).fetch_all();
        return db::value_to_int(rows.at(0).at(0));
    }
    db::BoundStatement(lease.session(), sql, {}).execute();
    auto rows = db::BoundStatement(lease.session(), dialect.last_insert_id_sql(), {}).fetch_all();
    return db::value_to_int(rows.at(0).at(0));
}

const db::ModelMeta& EventID::meta() {
    static const auto m = [] {
        db::ModelBuilder<EventID> b("report", "EventID");
        b.field(&EventID::id, "id", FieldKind::BigAutoId);
        return b.build();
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

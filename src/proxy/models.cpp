#include "proxy/models.hpp"

#include "messaging/site_registry.hpp"

namespace kestrane::proxy {

namespace db = framework::db;
using db::FieldKind;

const db::ModelMeta& ZqProxySite::meta() {
    static const auto m = [] {
        db::ModelBuilder<ZqProxySite> b(APP_LABEL, "ZqProxySite");
        b.table(messaging::kSiteTable);
        b.field(&ZqProxySite::id, "id", FieldKind::AutoId);
        b.char_field(&ZqProxySite::domain, "domain", 100, {.verbose_name = "domain name"});
        b.char_field(&ZqProxySite::name, "name", 50, {.verbose_name = "display name"});
        return b.build();
    }();
    return *m;
}

void register_models() {
    ZqProxySite::meta();
}

}  // namespace kestrane::proxy

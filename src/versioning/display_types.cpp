#include "versioning/display_types.hpp"

namespace kestrane::versioning {

const db::BunchMixin<db::StaticType>& VersionDisplayType() {
    static const db::BunchMixin<db::StaticType> t{
        {"Running", {RUNNING_VERSIONS, "Running Versions"}},
        {"Recommended", {RECOMMENDED_VERSIONS, "Recommended Versions"}},
        {"All", {ALL_VERSIONS, "All Versions"}},
    };
    return t;
}

const db::ModelMeta& DisplayType::meta() {
    static const auto m = [] {
        db::ModelBuilder<DisplayType> b("versioning", "DisplayType");
        b.field(&DisplayType::id, "id", db::FieldKind::AutoId);
        b.char_field(&DisplayType::name, "name", 128);
        return b.build();
    }();
    return *m;
}

void fill_display_types(const std::shared_ptr<spdlog::logger>& logger, db::Database& d) {
    db::fill_static_data<DisplayType>(VersionDisplayType(), logger, d);
}

}  // namespace kestrane::versioning

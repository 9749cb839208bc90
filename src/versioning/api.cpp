#include "versioning/api.hpp"

#include <mutex>

#include "framework/scope/scope.hpp"
#include "framework/views/model_views.hpp"
#include "versioning/models.hpp"
#include "versioning/serializers.hpp"
#include "versioning/services.hpp"
#include "versioning/usage.hpp"

namespace kestrane::versioning {

namespace rest = framework::rest;
namespace http = framework::http;
namespace scope = framework::scope;

namespace {

std::mutex g_mutex;
ManifestRequest g_manifest;

// Root administrators see the whole catalogue; nobody else sees any of it.
scope::ScopeFn root_admins_only() {
    return [](const http::Request& request, db::QueryCore rows) {
        if (!request.user || !request.user->is_superuser || !request.user->is_root_admin)
            rows.add(db::Q(rows.meta().pk().name + "__in", std::vector<db::Value>{}));
        return rows;
    };
}

// The versions of `rows` that may go: neither recommended nor in use.
db::QueryCore unused(db::QueryCore rows) {
    rows.add(db::Q("recommended", db::Value(std::int64_t{0})));
    rows.add(~in_use_condition(rows.database()));
    return rows;
}

// Deletes the unused versions among `rows`: live ones softly, removed ones for good.
void delete_unused(db::QueryCore rows) {
    db::QueryCore live = unused(rows);
    live.add(db::Q("removalDate__isnull", db::Value(true)));
    db::QueryCore removed = unused(std::move(rows));
    removed.add(db::Q("removalDate__isnull", db::Value(false)));
    db::atomic([&] {
        removed.remove(true);
        live.remove(false);
    });
}

// Deleting a platform or a product deletes its unused versions and keeps the row itself.
template <class T>
void unused_versions_of(T& owner, const char* field) {
    db::QueryCore rows(ProductVersion::meta(), db::Database::get());
    rows.add(db::Q(field, db::Value(owner.id)));
    delete_unused(std::move(rows));
}

http::Response manifest_answer(http::Request& request) {
    if (request.content_type != "multipart/form-data")
        throw rest::ApiError::detail(
            415, "Unsupported media type \"" + request.content_type + "\" in request.");
    if (auto error = manifest_request()(request))
        throw rest::ApiError(400, rest::json::array({*error}));
    return http::Response::json({{"manifest", "Manifest has been refreshed"}}, 201);
}

}  // namespace

void set_manifest_request(ManifestRequest handler) {
    std::lock_guard lock(g_mutex);
    g_manifest = std::move(handler);
}

ManifestRequest manifest_request() {
    std::lock_guard lock(g_mutex);
    if (g_manifest) return g_manifest;
    return [](http::Request& request) {
        return process_manifest_request(request, framework::views::page_logger(request));
    };
}

void declare_scopes() {
    register_models();
    for (const db::ModelMeta* m : {&Product::meta(), &Platform::meta(), &ProductVersion::meta()})
        scope::declare(*m, root_admins_only());
    scope::declare_unscoped(DisplayType::meta(),
                            "the fixed display types of the version list, the same for everyone");
}

void register_api(rest::ApiRouter& router) {
    rest::ApiSection api(router, "versions/", {rest::IsRootAdmin()});

    // Before the versions' record address, which would take these names for an identifier.
    auto platforms = api.add<rest::DynamicFieldListDeleteRetrieveModelViewSet<Platform>>(
        "platforms", "VersioningPlatformsViewSet");
    platforms->actions = {rest::Action::List, rest::Action::Destroy};
    platforms->serializer = PlatformSerializer();
    platforms->paginated = false;
    platforms->ordering = {"name"};
    platforms->on_destroy([](Platform& p, http::Request&) { unused_versions_of(p, "platform"); });

    auto products = api.add<rest::DynamicFieldListDeleteRetrieveModelViewSet<Product>>(
        "products", "VersioningProductsViewSet");
    products->actions = {rest::Action::List, rest::Action::Destroy};
    products->serializer = ProductSerializer();
    products->ordering = {"name"};
    products->on_destroy([](Product& p, http::Request&) { unused_versions_of(p, "product"); });

    auto versions = std::make_shared<rest::TypedViewSet<ProductVersion>>(
        "VersioningViewSet", std::set<rest::Action>{rest::Action::List, rest::Action::Retrieve,
                                                    rest::Action::Create, rest::Action::Destroy});
    versions->permissions = {rest::IsRootAdmin()};
    versions->serializer = VersioningSerializer();
    versions->removed_rows = rest::RemovedRows::Live;
    versions->lookup_field = "id";
    versions->filter_options = rest::make_filter_options(
        ProductVersion::meta(),
        {"buildDate", "rbkDate", "name", "platform", "product", "recommended", "downloadLink"});
    versions->search_fields = {"name"};
    versions->ordering_fields = {"name",    "product",     "platform",
                                 "rbkDate", "recommended", "buildDate"};
    versions->create_answer = manifest_answer;
    versions->request_media_type = "multipart/form-data";
    versions->body = http::BodyKind::Packages;
    versions->on_destroy([](ProductVersion& v, http::Request&) {
        if (v.recommended || product_use_count(db::Database::get(), v.id) != 0)
            throw rest::ApiError(405, rest::json(VERSION_IN_USE_TEXT));
        db::QueryCore one(ProductVersion::meta(), db::Database::get());
        one.add(db::Q("id", db::Value(v.id)));
        one.remove(false);
    });
    versions->bulk_delete = [](db::QueryCore& rows, http::Request&) {
        delete_unused(rows);
        return rest::json();
    };
    rest::register_bulk_viewset(router, "versions", versions);
}

}  // namespace kestrane::versioning

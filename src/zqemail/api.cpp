/*
 * Serves the e-mail server settings over REST. A GET lists the rows that the request's scope lets
 * through, while PUT and PATCH share one helper that loads the row of the id, validates the body,
 * copies it onto the row and saves it. The scope function decides which rows a request reaches,
 * beside the root administrator permission set on the view.
 */
#include "zqemail/api.hpp"

#include "framework/scope/records.hpp"
#include "zqemail/models.hpp"
#include "zqemail/serializers.hpp"

namespace kestrane::zqemail {

namespace http = kestrane::framework::http;
namespace scope = kestrane::framework::scope;

namespace {

// The id is looked up inside the request's scope, so a row outside it answers 404 just like an id
// that does not exist.
http::Response update(http::Request& request, bool partial) {
    auto found = scope::scoped_by_key(request, db::objects<EmailServer>(), request.params.at("id"));
    if (!found) throw rest::ApiError::detail(404, "Not found.");
    EmailServer row = std::move(*found);
    db::Database& d = db::Database::get();
    // Validation comes before apply, so a body it rejects with an exception leaves the row
    // unchanged and nothing is saved.
    EmailServerUpdate u =
        EmailServerUpdateSerializer::validate(rest::request_data(request), partial, d);
    EmailServerUpdateSerializer::apply(u, row);
    // Through the model signals: a pre_save listener still reads the stored row as it was.
    db::save(row, {}, d);
    return http::Response::json(EmailServerUpdateSerializer::to_json(row));
}

}  // namespace

scope::ScopeFn email_server_scope() {
    return [](const http::Request& request, db::QueryCore rows) {
        // An id__in over an empty list matches no row; a request without a user takes this branch
        // too.
        if (!request.user || !request.user->is_root_admin)
            rows.add(db::Q("id__in", std::vector<db::Value>{}));
        return rows;
    };
}

void register_api(rest::ApiRouter& router) {
    auto view = std::make_shared<rest::ApiView>();
    view->name = "APIKTREmailServerUpdateView";
    view->permissions = {rest::IsRootAdmin()};
    view->methods["GET"] = [](http::Request& request) {
        rest::json out = rest::json::array();
        for (const auto& row :
             scope::scoped(request, db::objects<EmailServer>()).order_by({"id"}).all())
            out.push_back(EmailServerUpdateSerializer::to_json(row));
        return http::Response::json(out);
    };
    view->methods["PUT"] = [](http::Request& request) { return update(request, false); };
    view->methods["PATCH"] = [](http::Request& request) { return update(request, true); };
    const std::string schema = EmailServerUpdateSerializer::NAME;
    view->docs["GET"] = {.summary = "The e-mail server settings rows.", .response_schema = schema};
    view->docs["PUT"] = {.summary = "Replaces the e-mail server settings.",
                         .request_schema = schema + "Write",
                         .response_schema = schema};
    view->docs["PATCH"] = {.summary = "Changes some e-mail server settings.",
                           .request_schema = "Patched" + schema + "Write",
                           .response_schema = schema};
    router.add_schema(schema, EmailServerUpdateSerializer::schema(false));
    router.add_schema(schema + "Write", EmailServerUpdateSerializer::schema(true));
    // A partial change requires none of the fields.
    rest::json patched = EmailServerUpdateSerializer::schema(true);
    // Only this copy loses the list of required fields; the write schema registered for PUT keeps
    // it.
    patched.erase("required");
    router.add_schema("Patched" + schema + "Write", std::move(patched));
    router.register_view("system/emails/server/<int:id>", view, "emailserver");
}

}  // namespace kestrane::zqemail

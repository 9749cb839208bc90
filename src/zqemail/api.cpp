#include "zqemail/api.hpp"

#include "zqemail/models.hpp"
#include "zqemail/serializers.hpp"

namespace kestrane::zqemail {

namespace http = kestrane::framework::http;
namespace scope = kestrane::framework::scope;

namespace {

std::vector<EmailServer> visible_rows(const http::Request& request,
                                      std::optional<std::int64_t> id) {
    db::QueryCore rows = scope::apply(request, db::objects<EmailServer>().core());
    if (id) rows.add(db::Q("id", db::Value(*id)));
    rows.set_order({"id"});
    std::vector<EmailServer> out;
    for (auto& record : rows.load().records)
        out.push_back(std::move(*static_cast<EmailServer*>(record.get())));
    return out;
}

http::Response update(http::Request& request, bool partial) {
    std::int64_t id = 0;
    try {
        id = std::stoll(request.params.at("id"));
    } catch (const std::exception&) {
        throw rest::ApiError::detail(404, "Not found.");
    }
    auto found = visible_rows(request, id);
    if (found.empty()) throw rest::ApiError::detail(404, "Not found.");
    EmailServer row = std::move(found.front());
    db::Database& d = db::Database::get();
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
        for (const auto& row : visible_rows(request, std::nullopt))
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
                           .request_schema = schema + "Write",
                           .response_schema = schema};
    router.add_schema(schema, EmailServerUpdateSerializer::schema(false));
    router.add_schema(schema + "Write", EmailServerUpdateSerializer::schema(true));
    router.register_view("system/emails/server/<int:id>", view, "emailserver");
}

}  // namespace kestrane::zqemail

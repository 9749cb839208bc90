#include "server/search_indexes.hpp"

#include "server/models.hpp"

namespace kestrane::server {

namespace search = framework::search;

search::IndexDefinition ServerIndex() {
    search::IndexDefinition d;
    d.name = "ServerIndex";
    d.app = "server";
    d.model = &Server::meta();
    d.updated_field = "lastSaveOrUpdate";
    // Removed servers stay out of a rebuild.
    d.index_queryset = [](db::Database& db) { return db::nondeleted<Server>(db).core(); };
    d.group_path = "group";
    d.text_template = "search/indexes/server/server_text.txt";
    d.text_fields = {"name", "address", "serial", "mac", "group__name"};
    return d;
}

search::IndexDefinition ServerEventIndex() {
    search::IndexDefinition d;
    d.name = "ServerEventIndex";
    d.app = "server";
    d.model = &ServerEvent::meta();
    // An event is indexed once, by its start: closing or acknowledging it later does not bring
    // it back into an incremental update.
    d.updated_field = "startTime";
    // The events the event manager shows: those of live servers.
    d.index_queryset = [](db::Database& db) { return server_events(db).core(); };
    d.group_path = "server__group";
    d.text_template = "search/indexes/server/serverevent_text.txt";
    d.text_fields = {"serverEventType__name", "server__name", "details"};
    return d;
}

search::IndexDefinition UserIndex() {
    search::IndexDefinition d;
    d.name = "UserIndex";
    d.app = "server";
    d.model = &organization::EnterpriseUser::meta();
    d.updated_field = "lastSaveOrUpdate";
    // Every user, removed ones included.
    d.index_queryset = [](db::Database& db) {
        return db::objects<organization::EnterpriseUser>(db).core();
    };
    d.group_path = "group";
    d.text_template = "search/indexes/organization/enterpriseuser_text.txt";
    d.text_fields = {"username", "first_name", "last_name", "email"};
    return d;
}

void register_search_indexes() {
    search::register_index(ServerIndex());
    search::register_index(ServerEventIndex());
    search::register_index(UserIndex());
}

}  // namespace kestrane::server

// The REST bases of the device endpoints: the filter and serializer every device kind shares and
// the read-only viewset that lists a user's visible devices of one kind.
//
// Built once at start-up; the results are shared read-only by every request thread.
#pragma once

#include <memory>
#include <string>

#include "framework/rest/filters.hpp"
#include "framework/rest/router.hpp"
#include "framework/rest/serializers.hpp"
#include "framework/rest/viewsets.hpp"
#include "framework/scope/scope.hpp"
#include "serverdevice/models.hpp"

namespace kestrane::serverdevice {

namespace rest = kestrane::framework::rest;
namespace scope = kestrane::framework::scope;

// ServerDeviceFilter: name with the text lookups; serverDeviceGuid and server_id with exact, in
// and isnull.
rest::FilterOptions ServerDeviceFilter(const db::ModelMeta& device_meta);

// DeviceBaseSerializer: exactly name, serverDeviceGuid, slug and server (the recorder's slug,
// read-only), in that order. The recorder is read from the rows loaded with the device when
// the query selected it, else looked up.
std::shared_ptr<rest::ModelSerializer> DeviceBaseSerializer(const db::ModelMeta& device_meta,
                                                            const std::string& name);

// The scope of a device kind: the devices the request's user may see (a live recorder in the
// user's part of the group tree); nothing for an anonymous request.
scope::ScopeFn visible_devices();

// Declares the endpoint of one simple device kind: GET only, list and retrieve by slug, for
// authenticated users, over the user's visible rows (the scope of the model, which must be
// declared), with the device filter.
template <class T>
std::shared_ptr<rest::ViewSet> device_viewset(const std::string& viewset_name,
                                              std::shared_ptr<rest::ModelSerializer> serializer,
                                              rest::FilterOptions filter) {
    auto vs = std::make_shared<rest::DynamicFieldsReadOnlyModelViewSet<T>>(viewset_name);
    vs->serializer = std::move(serializer);
    vs->filter_options = std::move(filter);
    vs->lookup_field = "slug";
    vs->lookup_converter = "slug";
    vs->permissions = {rest::IsAuthenticated()};
    vs->ordering = {"id"};
    vs->set_queryset([](framework::http::Request&) {
        // The recorder's slug is shown with every device: read it in the same statement.
        return db::QuerySet<T>().select_related({"server"});
    });
    return vs;
}

}  // namespace kestrane::serverdevice

// The registry of event classes: callback kind to class (EVENT_TYPE_DICT) and database event
// type id to class (DbEventTypeIdToEventFactoryObjectMap).
//
// A registry is built once from a list of classes and never changes afterwards, so it may be
// read from every thread without a lock. The importer's registry holds the classes of this
// library (registered_event_classes); tests build their own.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "zqapi_events/event.hpp"

namespace kestrane::zqapi::events {

class ZqapiEventRegistry {
  public:
    // Files every class under its callback kind (when it has one) and under the id of its
    // database event type (when it has one). The classes are visited in ascending order of
    // name; a later class replaces an earlier one under the same key. The classes must
    // outlive the registry.
    explicit ZqapiEventRegistry(const std::vector<const ZqapiEventClass*>& classes);

    // The process's registry, built on first use from registered_event_classes().
    static const ZqapiEventRegistry& instance();

    const std::map<std::int64_t, const ZqapiEventClass*>& event_type_dict() const {
        return by_type_id_;
    }
    const std::map<std::int64_t, const ZqapiEventClass*>& db_event_type_map() const {
        return by_db_event_type_;
    }
    // The class of a callback kind, or nullptr.
    const ZqapiEventClass* for_type_id(std::int64_t typeId) const;
    // The class of a database event type id, or nullptr.
    const ZqapiEventClass* for_db_event_type(std::int64_t eventTypeId) const;

  private:
    std::map<std::int64_t, const ZqapiEventClass*> by_type_id_;
    std::map<std::int64_t, const ZqapiEventClass*> by_db_event_type_;
};

// Every concrete event class of the importer, in no particular order.
const std::vector<const ZqapiEventClass*>& registered_event_classes();

// The maps of the process's registry.
inline const std::map<std::int64_t, const ZqapiEventClass*>& EVENT_TYPE_DICT() {
    return ZqapiEventRegistry::instance().event_type_dict();
}
inline const std::map<std::int64_t, const ZqapiEventClass*>&
DbEventTypeIdToEventFactoryObjectMap() {
    return ZqapiEventRegistry::instance().db_event_type_map();
}

}  // namespace kestrane::zqapi::events

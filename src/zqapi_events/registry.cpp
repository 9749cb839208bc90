/*
 * Builds two lookup maps from one list of event classes and answers searches in them with a
 * pointer to the class or nullptr. The maps store the callers' pointers, not copies.
 */
#include "zqapi_events/registry.hpp"

#include <algorithm>

namespace kestrane::zqapi::events {

ZqapiEventRegistry::ZqapiEventRegistry(const std::vector<const ZqapiEventClass*>& classes) {
    std::vector<const ZqapiEventClass*> sorted(classes);
    // The order decides who wins a shared key: if classes named A and B both have typeId 7, B is
    // filed last and stays. Equal names keep their input order, so the later entry wins.
    std::stable_sort(
        sorted.begin(), sorted.end(),
        [](const ZqapiEventClass* a, const ZqapiEventClass* b) { return a->name < b->name; });
    for (const ZqapiEventClass* cls : sorted) {
        if (cls->typeId) by_type_id_[*cls->typeId] = cls;
        if (cls->eventType) by_db_event_type_[cls->eventType->id] = cls;
    }
}

const ZqapiEventRegistry& ZqapiEventRegistry::instance() {
    // Initialisation of a local static runs once even when several threads arrive together.
    static const ZqapiEventRegistry registry(registered_event_classes());
    return registry;
}

const ZqapiEventClass* ZqapiEventRegistry::for_type_id(std::int64_t typeId) const {
    auto it = by_type_id_.find(typeId);
    return it == by_type_id_.end() ? nullptr : it->second;
}

const ZqapiEventClass* ZqapiEventRegistry::for_db_event_type(std::int64_t eventTypeId) const {
    auto it = by_db_event_type_.find(eventTypeId);
    return it == by_db_event_type_.end() ? nullptr : it->second;
}

const std::vector<const ZqapiEventClass*>& registered_event_classes() {
    // The concrete classes add themselves here as they are written.
    static const std::vector<const ZqapiEventClass*> classes{};
    return classes;
}

}  // namespace kestrane::zqapi::events

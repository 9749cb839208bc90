// The mixins of the event classes: each wraps a scope (or another mixin) and supplies one
// operation, or two, which then wins over the scope's. A concrete class reads, for example,
//     class MotionEvent final
//         : public AggregateBatchedMixin<UseCameraAsLookup<ZqapiCameraEvent>> { ... };
// The mixins add no state beyond what the event base holds.
#pragma once

#include <algorithm>
#include <type_traits>

#include "zqapi_events/event.hpp"

namespace kestrane::zqapi::events {

template <class B>
concept ServerScoped = std::is_base_of_v<ZqapiServerEvent, B>;
template <class B>
concept CameraScoped = std::is_base_of_v<ZqapiCameraEvent, B>;

// Lookup = the server row id.
template <class B>
class UseServerAsLookup : public B {
  public:
    using B::B;
    std::optional<std::int64_t> GetLookUp() override { return this->eventPayload_.dbServerId; }
};

// Lookup = the payload copy's camera (the recorder's id of the camera, device, port or
// target, unsigned).
template <class B>
class UseCameraAsLookup : public B {
  public:
    using B::B;
    std::optional<std::int64_t> GetLookUp() override {
        auto camera = this->zqapi_payload_->camera_field();
        return camera ? std::optional<std::int64_t>(*camera) : std::nullopt;
    }
};

// Lookup = the payload copy's trigger.
template <class B>
class UseTriggerAsLookup : public B {
  public:
    using B::B;
    std::optional<std::int64_t> GetLookUp() override {
        auto trigger = this->zqapi_payload_->trigger_field();
        return trigger ? std::optional<std::int64_t>(*trigger) : std::nullopt;
    }
};

// Details = the recorder's description (empty when unavailable).
template <class B>
class UseServerNameAsDetails : public B {
  public:
    using B::B;
    std::string GetEventDetails() override {
        return this->reader_ ? this->reader_->GetServerNameDetails() : std::string();
    }
};

// Details = the name of the device that the payload copy names.
template <class B>
class UseDeviceNameAsDetails : public B {
  public:
    using B::B;
    std::string GetEventDetails() override {
        return this->reader_ ? this->reader_->GetDeviceNameDetails(*this->zqapi_payload_)
                             : std::string();
    }
};

// At most one open row per type and lookup; created rows are always open with count 0.
template <ServerScoped B>
class CreateNonRecurringServerEvent : public B {
  public:
    using B::B;

  protected:
    std::optional<rules::EventRow> _saveNewEvent() override {
        const auto start = this->GetZqapiTimestamp();
        return this->created(this->rows().CreateIfNewServerEventWithNonUniqueStartTime(
            this->rows_server(), this->type_id(), this->lookup_for_row(), start,
            this->details_text(), 0));
    }
};

// Like CreateNonRecurringServerEvent, but an open row's details are kept current: an opening
// rewrites the details of the open rows whose details differ, a closing writes its details
// (when it has any) as it closes them.
template <ServerScoped B>
class CreateOrUpdateNonRecurringServerEvent : public B {
  public:
    using B::B;

  protected:
    std::optional<rules::EventRow> _saveNewEvent() override {
        const auto start = this->GetZqapiTimestamp();
        return this->created(this->rows().CreateOrUpdateNewServerEventWithNonUniqueStartTime(
            this->rows_server(), this->type_id(), this->lookup_for_row(), start,
            this->details_text(), 0));
    }
    std::optional<rules::EventRow> _saveCloseEvent() override {
        const auto end = this->GetZqapiTimestamp();
        return this->closed(this->rows().UpdateAndCloseOpenServerEvent(
            this->rows_server(), this->type_id(), this->lookup_for_row(), end,
            this->count_on_close(), this->details_text()));
    }
};

// Rows told apart by their details: an opening creates unless an open row has the same
// lookup, details and start; a closing closes only the open rows with the same details.
template <ServerScoped B>
class CreateServerEventIfUniqueDetails : public B {
  public:
    using B::B;

  protected:
    std::optional<rules::EventRow> _saveNewEvent() override {
        const auto start = this->GetZqapiTimestamp();
        return this->created(this->rows().CreateIfNewServerEventWithUniqueDetails(
            this->rows_server(), this->type_id(), this->lookup_for_row(), start,
            this->end_on_create(start), this->details_text(), this->count_on_create()));
    }
    std::optional<rules::EventRow> _saveCloseEvent() override {
        const auto end = this->GetZqapiTimestamp();
        return this->closed(this->rows().CloseServerEventWithSameDetails(
            this->rows_server(), this->type_id(), this->lookup_for_row(), end,
            this->count_on_close(), this->details_text()));
    }
};

// At most one open row per camera and type (active cameras only).
template <CameraScoped B>
class CreateNonRecurringCameraEvent : public B {
  public:
    using B::B;

  protected:
    std::optional<rules::EventRow> _saveNewEvent() override {
        if (!this->camera_active()) return std::nullopt;
        const auto start = this->GetZqapiTimestamp();
        return this->created(this->writer_->CreateIfNewCameraEventWithNonUniqueStartTime(
            *this->serverDeviceGuid(), this->type_id(), this->details_text(), start,
            this->end_on_create(start), this->count_on_create()));
    }
};

// Camera rows told apart by their details (no activity check); key (serverDeviceGuid, event
// type, details).
template <CameraScoped B>
class CreateCameraEventIfUniqueDetails : public B {
  public:
    using B::B;
    ZqapiEventKey event_key() const override {
        ZqapiEventKey key = B::event_key();
        key.kind = ZqapiEventKey::Kind::camera_details;
        key.parts.emplace_back(this->details_text());
        return key;
    }

  protected:
    std::optional<rules::EventRow> _saveNewEvent() override {
        if (!this->camera_known()) return std::nullopt;
        const auto start = this->GetZqapiTimestamp();
        return this->created(this->writer_->create_if_new_camera_event_with_unique_details(
            *this->serverDeviceGuid(), this->type_id(), this->details_text(), start,
            this->end_on_create(start), this->count_on_create()));
    }
};

// Held in a replace-last window: only the last event of a window is written, with the number
// of events the window received. Key = the event's class.
template <class B>
class ReplaceLastBatchedMixin : public B {
  public:
    template <class... A>
    ReplaceLastBatchedMixin(A&&... args) : B(std::forward<A>(args)...) {
        this->count_in_duration_ = 1;
    }
    std::optional<EventBatchType> batch_type() const override {
        return EventBatchType::replace_last;
    }
    ZqapiEventKey event_key() const override {
        return ZqapiEventKey{ZqapiEventKey::Kind::event_class, {this->event_class().name}};
    }
};

// Held in a counting window: repeated open/close pairs become one opening and one closing
// that carries the number of pairs.
template <class B>
class AggregateBatchedMixin : public B {
  public:
    using B::B;
    std::optional<EventBatchType> batch_type() const override { return EventBatchType::count; }
};

}  // namespace kestrane::zqapi::events

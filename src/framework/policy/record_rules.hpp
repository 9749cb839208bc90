// Record rules: who may add, change or remove a model's records, the checks across fields and
// how a record is stored and removed — stated once per model and followed alike by its pages
// (framework/views) and its REST viewsets (framework/rest), so both refuse the same input with
// the same text.
//
// A refusal carries its text, its kind and, for input that does not fit, the field it names.
// Pages show an invalid input beside its field (or above the form when it names none) and the
// other kinds as the page's refusal; the REST layer answers 400 {field: [text]} (a refusal
// naming no field under "non_field_errors"), 403 {"detail": text} or 409 {"detail": text}.
//
// Rules are declared at start-up and then shared read-only by every request thread; their
// functions must be safe to call concurrently.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "framework/http/request.hpp"

namespace kestrane::framework::policy {

enum class RefusalKind {
    Invalid,    // the input does not fit (400 in the API)
    Forbidden,  // the request may not do this (403)
    Conflict,   // the stored data stands in the way (409)
};

// Why a change is refused. Returned by the checks and thrown by the save and remove rules (the
// write's transaction then rolls back).
class Refusal : public std::runtime_error {
  public:
    Refusal(RefusalKind kind, const std::string& text, std::string field = "")
        : std::runtime_error(text), kind_(kind), field_(std::move(field)) {}
    // Input that does not fit, beside `field` (empty: the record as a whole).
    static Refusal invalid(const std::string& text, std::string field = "") {
        return Refusal(RefusalKind::Invalid, text, std::move(field));
    }
    static Refusal forbidden(const std::string& text) {
        return Refusal(RefusalKind::Forbidden, text);
    }
    static Refusal conflict(const std::string& text) {
        return Refusal(RefusalKind::Conflict, text);
    }

    RefusalKind kind() const { return kind_; }
    // The model field the refusal names; empty when it names none.
    const std::string& field() const { return field_; }
    std::string text() const { return what(); }
    // The HTTP status the REST layer answers it with: 400, 403 or 409.
    int status() const;

  private:
    RefusalKind kind_;
    std::string field_;
};

// A check's answer: nothing when the request may go on.
using Verdict = std::optional<Refusal>;

// The rules over untyped records, as the bases call them. An empty function leaves the base's
// own behaviour (pages: a superuser may add, change and remove; the viewsets: their
// permissions; storing: save, removing: soft delete where the model has one, else delete).
struct RecordPolicy {
    std::function<Verdict(const http::Request&)> may_add;
    // Asked with the stored record, before the submitted values are read into it.
    std::function<Verdict(const http::Request&, const void* record)> may_change;
    std::function<Verdict(const http::Request&, const void* record)> may_remove;
    // Checks across fields once each field's own checks passed; `record` holds the submitted
    // values (`created`: a new record).
    std::function<Verdict(const http::Request&, const void* record, bool created)> validate;
    // Stores the new or changed record; may throw Refusal.
    std::function<void(http::Request&, void* record, bool created)> save;
    // Removes the record; may throw Refusal.
    std::function<void(http::Request&, void* record)> remove;
};

// The rules of model T, with its records typed. Fill what the model needs; erased() gives the
// form the bases keep (PagesOf<T>::follow, TypedViewSet<T>::follow take this type).
template <class T>
struct RecordRules {
    std::function<Verdict(const http::Request&)> may_add;
    std::function<Verdict(const http::Request&, const T&)> may_change;
    std::function<Verdict(const http::Request&, const T&)> may_remove;
    std::function<Verdict(const http::Request&, const T&, bool created)> validate;
    std::function<void(http::Request&, T&, bool created)> save;
    std::function<void(http::Request&, T&)> remove;

    std::shared_ptr<const RecordPolicy> erased() const {
        auto p = std::make_shared<RecordPolicy>();
        p->may_add = may_add;
        if (auto f = may_change)
            p->may_change = [f](const http::Request& r, const void* x) {
                return f(r, *static_cast<const T*>(x));
            };
        if (auto f = may_remove)
            p->may_remove = [f](const http::Request& r, const void* x) {
                return f(r, *static_cast<const T*>(x));
            };
        if (auto f = validate)
            p->validate = [f](const http::Request& r, const void* x, bool created) {
                return f(r, *static_cast<const T*>(x), created);
            };
        if (auto f = save)
            p->save = [f](http::Request& r, void* x, bool created) {
                f(r, *static_cast<T*>(x), created);
            };
        if (auto f = remove)
            p->remove = [f](http::Request& r, void* x) { f(r, *static_cast<T*>(x)); };
        return p;
    }
};

}  // namespace kestrane::framework::policy

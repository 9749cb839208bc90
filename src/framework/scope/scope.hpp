// Row scopes: how a request narrows the rows of a model that a page or an API serves.
//
// Every model served by a viewset, a list page or a generic model view declares its scope once
// at start-up (or declares itself unscoped, with the reason). The view bases apply the scope to
// every query they run, so no handler can forget it, and refuse to be set up over a model that
// declared nothing. Declarations happen before serving; afterwards the registry is read-only
// and safe to use from every request thread.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "framework/db/query.hpp"
#include "framework/http/request.hpp"

namespace kestrane::framework::scope {

// The rows of `rows` (a query over the scope's model) the request may see. Must narrow, never
// widen: it only adds conditions. An anonymous request should get no rows.
using ScopeFn = std::function<db::QueryCore(const http::Request&, db::QueryCore rows)>;

// Thrown when a model is served without a declared scope; the text names the model and the
// view serving it.
class MissingScope : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

// Declares the scope of `meta`'s rows (replacing an earlier declaration).
void declare(const db::ModelMeta& meta, ScopeFn fn);
// Declares that every request may see all rows of `meta`; `reason` says why (shown in logs and
// errors, and kept so a reader of the declaration sees it was meant).
void declare_unscoped(const db::ModelMeta& meta, std::string reason);
// Whether `meta` has a declaration (scoped or unscoped).
bool declared(const db::ModelMeta& meta);
// Throws MissingScope "No row scope is declared for <app.Model>, served by <served_by>" when
// `meta` has no declaration. Views call it when they are set up.
void require(const db::ModelMeta& meta, const std::string& served_by);
// `rows` narrowed by the declared scope of its model. Throws MissingScope (so the request fails
// closed with an error, never with every row) when the model has no declaration.
db::QueryCore apply(const http::Request& request, db::QueryCore rows);
// `rows` narrowed to those whose record through the foreign key `relation` lies in the scope
// of that relation's model: the target's scope conditions, read through the relation (the same
// statement, no query of the target's keys).
db::QueryCore apply_through(const http::Request& request, db::QueryCore rows,
                            const std::string& relation);

// How forms label the rows of a model they offer (foreign keys to it): (key, label) of each of
// `rows` (already narrowed to the request's scope), in the order to offer them.
using ChoiceLabelsFn =
    std::function<std::vector<std::pair<std::int64_t, std::string>>(db::QueryCore rows)>;
// Declares how `meta`'s rows are labelled in forms (default: by their "name", else their key;
// an empty `fn` goes back to the default).
void declare_choice_labels(const db::ModelMeta& meta, ChoiceLabelsFn fn);
// The rows of `meta` within the request's scope, labelled as declared.
std::vector<std::pair<std::int64_t, std::string>> choices(const http::Request& request,
                                                          const db::ModelMeta& meta);

// Forgets every declaration (tests only).
void reset_for_tests();

}  // namespace kestrane::framework::scope

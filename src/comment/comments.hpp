// The comment base that every kind of comment is built on (event, alert and inspection
// comments), and the uniform display entries of comments and status changes.
//
// Stateless helpers; safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "framework/db/query.hpp"
#include "organization/models.hpp"

namespace kestrane::comment {

namespace db = kestrane::framework::db;

// The most characters a new comment may hold. Any user who sees an event may comment on it and
// every comment list carries each comment whole, so this bounds what one comment costs the
// readers of the list; a note on an event is a few sentences, and 4 000 characters is a page.
inline constexpr std::size_t MAX_COMMENT_LENGTH = 4000;

// CommentBaseModel: created (set at first store), comment text and author (cascade).
struct CommentBaseModel : db::TimeStampedModel {
    std::int64_t id = 0;
    std::string comment;
    std::int64_t user_id = 0;
    const std::string& str() const { return comment; }
};

template <class T>
void add_comment_base_fields(db::ModelBuilder<T>& b) {
    b.field(&CommentBaseModel::id, "id", db::FieldKind::AutoId);
    db::add_created_field(b);
    b.field(&CommentBaseModel::comment, "comment", db::FieldKind::Text);
    b.foreign_key(&CommentBaseModel::user_id, "user", "organization.EnterpriseUser",
                  db::OnDelete::Cascade);
}

// A new, unsaved comment of model T with the text and author set.
template <class T>
T create_comment(const std::string& text, std::int64_t user_id) {
    T c{};
    c.comment = text;
    c.user_id = user_id;
    return c;
}

// The user's full name, or "unknown user" without a user.
std::string get_user_name_for_display(const std::optional<organization::EnterpriseUser>& user);

// A display entry: user, created and comment (or status) text.
struct DisplayEntry {
    std::string user;
    db::DateTime created{};
    std::string comment;
    std::string status;
};

DisplayEntry get_comment_info_for_display(const CommentBaseModel& comment,
                                          db::Database& d = db::Database::get());
// A status change of an inspection: its user (may be gone), time and status name (empty: no
// status, shown as "unknown state").
DisplayEntry get_status_comment_info_for_display(std::optional<std::int64_t> user_id,
                                                 db::DateTime created,
                                                 const std::optional<std::string>& status_name,
                                                 db::Database& d = db::Database::get());

}  // namespace kestrane::comment

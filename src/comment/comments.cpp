/*
 * Turns comments and status changes into display entries: the user id is looked up and made into a
 * name, then joined by the time and the text. A missing id or a user no longer stored still gives
 * an entry, with a placeholder as its name.
 */
#include "comment/comments.hpp"

#include "framework/db/helpers.hpp"

namespace kestrane::comment {

namespace {

std::optional<organization::EnterpriseUser> find_user(std::optional<std::int64_t> id,
                                                      db::Database& d) {
    // Without an id no query is made; an id without a row gives the same empty result.
    if (!id) return std::nullopt;
    return db::objects<organization::EnterpriseUser>(d).filter("id", db::Value(*id)).first();
}

}  // namespace

std::string get_user_name_for_display(const std::optional<organization::EnterpriseUser>& user) {
    if (!user) return db::UNKNOWN_STRING + " user";
    return user->get_full_name();
}

DisplayEntry get_comment_info_for_display(const CommentBaseModel& c, db::Database& d) {
    DisplayEntry e;
    e.user = get_user_name_for_display(find_user(c.user_id, d));
    e.created = c.created;
    e.comment = c.comment;
    return e;
}

DisplayEntry get_status_comment_info_for_display(std::optional<std::int64_t> user_id,
                                                 db::DateTime created,
                                                 const std::optional<std::string>& status_name,
                                                 db::Database& d) {
    DisplayEntry e;
    e.user = get_user_name_for_display(find_user(user_id, d));
    e.created = created;
    // Only an absent name takes the placeholder. The comment text stays empty in this kind of
    // entry.
    e.status = status_name ? *status_name : db::UNKNOWN_STRING + " state";
    return e;
}

}  // namespace kestrane::comment

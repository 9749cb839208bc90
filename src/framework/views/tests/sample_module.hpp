// A sample module on the model-page layer: teams' notes, each user seeing his team's only.
#pragma once

#include "framework/app/app.hpp"
#include "framework/db/model.hpp"
#include "framework/policy/record_rules.hpp"

namespace notes {

namespace db = kestrane::framework::db;

struct Team {
    std::int64_t id = 0;
    std::string name;
    static const db::ModelMeta& meta();
};

struct Note : db::UndoDeleteEnabledModel {
    std::int64_t id = 0;
    std::string title;
    std::int32_t priority = 3;
    std::int64_t team_id = 0;
    static const db::ModelMeta& meta();
};

// The module's descriptor: its models, scope, pages below "notes/" and API "api/notes/", both
// following `rules`.
kestrane::framework::App app(kestrane::framework::policy::RecordRules<Note> rules = {});

}  // namespace notes

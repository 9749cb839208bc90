// The pages of scheduled version updates, configuration changes and configuration saves on
// recorders: per kind the create popup, the edit page and popup, the detail page, removal and
// undo, and the bulk popup over the recorders the server list shows.
//
// Declared once at start-up and read-only afterwards; the handlers are safe to call from every
// request thread.
#pragma once

#include <memory>

#include "framework/http/application.hpp"
#include "server/scheduling_forms.hpp"

namespace kestrane::server {

// The pages of each kind, by the names of their roles. An edit base declares both edit pages
// of its kind: the full page (ServerScheduledVersionUpdateView, ServerScheduledConfigUpdateView,
// ScheduledConfigSaveUpdateView) and the popup (ServerScheduledVersionPopupUpdateView,
// ServerScheduledConfigPopupUpdateView, ScheduledConfigSaveUpdatePopupView).
using ServerScheduledVersionPopupCreateView =
    ServerSchedulingCreateViewBase<ServerScheduledUpdate, ScheduledVersionUpdateForm>;
using ServerScheduledVersionBaseUpdateView =
    ServerSchedulingUpdateViewBase<ServerScheduledUpdate, ScheduledVersionUpdateForm>;
using ScheduledVersionUpdateBulkCreateView =
    BasePopupBulkCreateView<ScheduledVersionUpdateBulkForm>;
// The configuration change popup looks its recorder up as the base does ("serid", else the
// posted "server"; 403 when it is not visible).
using ServerScheduledConfigPopupCreateView =
    ServerSchedulingCreateViewBase<ScheduledConfigChange, ScheduledConfigForm>;
using ServerScheduledConfigBaseUpdateView =
    ServerSchedulingUpdateViewBase<ScheduledConfigChange, ScheduledConfigForm>;
using ScheduledConfigBulkCreateView = BasePopupBulkCreateView<ScheduledConfigBulkForm>;
using ScheduledConfigSavePopupCreateView =
    ServerSchedulingCreateViewBase<ScheduledConfigSave, ScheduledConfigSaveForm>;
using ScheduledConfigSaveBaseUpdateView =
    ServerSchedulingUpdateViewBase<ScheduledConfigSave, ScheduledConfigSaveForm>;
using ScheduledConfigSaveBulkCreateView =
    BasePopupBulkCreateView<ScheduledConfigSaveBulkCreateForm>;

// The detail page, removal and undo of each kind (`remove_schedule` and `undo_remove_schedule`,
// `remove_scheduled_config_change` and `undo_delete_scheduled_config_change`,
// `remove_scheduled_config_save` and `undo_delete_scheduled_config_save` are their removal and
// undo pages).
views::PagesOf<ServerScheduledUpdate> ServerScheduledUpdateDetailView();
views::PagesOf<ScheduledConfigChange> ScheduledConfigChangeDetailView();
views::PagesOf<ScheduledConfigSave> ScheduledConfigSaveDetailView();

// The pages of one kind, as installed.
std::shared_ptr<views::PagesOf<ServerScheduledUpdate>> version_update_pages();
std::shared_ptr<views::PagesOf<ScheduledConfigChange>> config_change_pages();
std::shared_ptr<views::PagesOf<ScheduledConfigSave>> config_save_pages();

// Adds the three kinds' pages to `app`.
void install_scheduled_action_pages(http::Application& app);

}  // namespace kestrane::server

#pragma once
// The background transcription of history entries in the running program:
// the job queue with the transcription manager's chunked transcription,
// file-job flag and immediate unload, the dictation's post-processing, the
// tray (its activity state and refresh) and the notice store's file
// notices.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "managers/history/manager.hpp"
#include "managers/transcription/manager.hpp"
#include "managers/transcription_jobs/jobs.hpp"
#include "notices/notice_store.hpp"
#include "platform/shell/shell.hpp"
#include "tray/tray_state.hpp"

namespace velto::app {

// A notice of the job queue as the notice store's file notice, at the level
// the queue gives; an unknown code is logged and not shown.
void raise_file_notice(notices::NoticeStore& store, std::string_view code, transcription_jobs::NoticeLevel level,
                       std::optional<std::string> message);

std::shared_ptr<transcription_jobs::TranscriptionJobManager> start_file_jobs(
    const platform::shell::AppHandle& app, std::shared_ptr<history::HistoryManager> history,
    std::shared_ptr<transcription::TranscriptionManager> transcription, std::shared_ptr<tray::TrayController> tray,
    std::shared_ptr<notices::NoticeStore> notices);

}  // namespace velto::app

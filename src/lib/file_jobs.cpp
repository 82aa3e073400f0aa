/*
 * Connects the transcription job queue to the rest of the application through a set of callbacks.
 * The callbacks for the transcription manager's flags, the tray and the notice store hold weak
 * references, so one whose target is gone does nothing, or answers false. Notices arrive as text
 * codes and are turned into the store's own types before they are raised.
 */
#include "lib/file_jobs.hpp"

#include "actions/post_process.hpp"
#include "ipc/events/shell_events.hpp"
#include "json/wire_enums.hpp"
#include "lib/outlets.hpp"
#include "logging/log.hpp"
#include "quib_cloud/call.hpp"

namespace velto::app {

namespace {

// Maps by name, not by number, so the two enums may order their values differently. There is no
// default label, which lets the compiler warn when an enumerator is added; a value outside the
// list becomes Other.
actions::AppCategory category_of(velto::AppCategory c) {
  switch (c) {
    case velto::AppCategory::Email: return actions::AppCategory::Email;
    case velto::AppCategory::Chat: return actions::AppCategory::Chat;
    case velto::AppCategory::Document: return actions::AppCategory::Document;
    case velto::AppCategory::Other: break;
  }
  return actions::AppCategory::Other;
}

}  // namespace

void raise_file_notice(notices::NoticeStore& store, std::string_view code, transcription_jobs::NoticeLevel level,
                       std::optional<std::string> message) {
  const auto known = json::from_wire_name<NoticeCode>(code);
  if (!known) {
    log::error("velto_app_lib::managers::transcription_jobs",
               "A file transcription raised the unknown notice code '{}'; it is not shown", code);
    return;
  }
  // Only Warning stays a warning; every other level is raised as an error. The File source is what
  // dismiss_file_notices later clears by.
  store.raise(notices::Notice{*known,
                              level == transcription_jobs::NoticeLevel::Warning ? NoticeLevel::Warning
                                                                                : NoticeLevel::Error,
                              NoticeSource::File, std::move(message)});
}

std::shared_ptr<transcription_jobs::TranscriptionJobManager> start_file_jobs(
    const platform::shell::AppHandle& app, std::shared_ptr<history::HistoryManager> history,
    std::shared_ptr<transcription::TranscriptionManager> transcription, std::shared_ptr<tray::TrayController> tray,
    std::shared_ptr<notices::NoticeStore> notices) {
  namespace tj = transcription_jobs;
  // Must be taken before transcription is moved into transcribe_with below: a weak pointer made
  // from the moved-from pointer would be empty, and the file-job flag and unload callbacks would
  // silently do nothing.
  std::weak_ptr<transcription::TranscriptionManager> weak_tm = transcription;
  std::weak_ptr<tray::TrayController> weak_tray = tray;
  std::weak_ptr<notices::NoticeStore> weak_notices = notices;
  return tj::TranscriptionJobManager::start(tj::JobDeps{
      .history = std::move(history),
      .transcribe = tj::transcribe_with(std::move(transcription)),
      // The dictation's post-processing, for the application the entry was
      // dictated into.
      .post_process =
          [app](const std::string& text, bool requested, const history::CapturedApp& captured) {
            actions::FocusedApp focused;
            focused.exe_name = captured.process_name;
            // An entry recorded without a category is processed as Other, the same result
            // category_of gives for an unlisted one.
            focused.category = category_of(captured.category.value_or(velto::AppCategory::Other));
            const actions::PostProcessOutput out =
                actions::post_process_timeout(post_process_deps(app), text, requested, focused);
            // A failed cloud tidy leaves its notice kind for the dictation
            // that asked; a file job reports its own notice instead.
            if (requested) (void)quib_cloud::take_pending_notice();
            return tj::PostProcessed{out.post_processed_text, out.post_process_prompt, out.ai_failed};
          },
      .set_file_job_active =
          [weak_tm](bool on) {
            if (auto tm = weak_tm.lock()) tm->set_file_jobs_active(on);
          },
      .maybe_unload_immediately =
          [weak_tm](std::string_view reason) {
            if (auto tm = weak_tm.lock()) tm->maybe_unload_immediately(reason);
          },
      .dictation_active =
          [weak_tray] {
            auto t = weak_tray.lock();
            // A tray that is gone counts as no dictation; with a tray, every state but Idle counts
            // as active.
            return t && t->activity() != tray::TrayActivity::Idle;
          },
      .tray_sync =
          [weak_tray] {
            if (auto t = weak_tray.lock()) t->sync();
          },
      .raise_notice =
          [weak_notices](std::string_view code, tj::NoticeLevel level, std::optional<std::string> message) {
            if (auto store = weak_notices.lock()) raise_file_notice(*store, code, level, std::move(message));
          },
      .dismiss_file_notices =
          [weak_notices] {
            if (auto store = weak_notices.lock()) store->dismiss(NoticeSource::File);
          },
      .events = ipc::app_emitter(app),
  });
}

}  // namespace velto::app

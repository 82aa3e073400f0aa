/*
 * Connects the dictation and the live stream to the transcription manager and its engine, mostly
 * by forwarding calls and converting result types. The live stream gets a set of callbacks that
 * lock a weak manager pointer each time they run. When a recording ends, the live stream is
 * finished first, and what it produced travels with the samples into the manager's batch call,
 * which returns the final text. The language plan crosses the live stream as an opaque token: the
 * plan callback or a long-form run puts it in, and the transcriber takes it out again by type.
 */
#include "actions/wiring/manager_adapter.hpp"

#include "audio_toolkit/audio/wav.hpp"
#include "chinese_script/chinese_script.hpp"
#include "json/wire_enums.hpp"
#include "managers/transcription/chunked.hpp"

namespace velto::actions::wiring {

namespace {

// Passes each call through unchanged and keeps no state beyond the supervisor pointer. The pointer
// is shared, so the supervisor lives at least as long as any manager holding this port.
class SharedEngine final : public transcription::EnginePort {
 public:
  explicit SharedEngine(std::shared_ptr<engine_supervisor::EngineSupervisor> s) : s_(std::move(s)) {}
  std::expected<engine::LoadedInfo, engine_supervisor::EngineFailure> request_load(
      engine_supervisor::ModelRequest request) override {
    return s_->request_load(std::move(request));
  }
  std::optional<std::future<void>> request_unload() override { return s_->request_unload(); }
  std::expected<engine::Transcript, engine_supervisor::EngineFailure> request_transcribe(
      std::uint64_t cancel_count, std::vector<float> samples, engine::RunOptions options) override {
    return s_->request_transcribe(cancel_count, std::move(samples), std::move(options));
  }
  std::uint64_t cancel_epoch() const override { return s_->cancel_epoch(); }
  std::optional<engine::LoadedInfo> loaded_info() const override { return s_->loaded_info(); }
  std::optional<std::vector<engine::DeviceInfo>> list_devices() override { return s_->list_devices(); }

 private:
  std::shared_ptr<engine_supervisor::EngineSupervisor> s_;
};

// Long-form chunking while recording, over the manager's chunked run.
class ChunkedLongForm final : public live_streaming::LongFormRun {
 public:
  // The run's language plan is made from its first chunk.
  ChunkedLongForm(std::shared_ptr<transcription::TranscriptionManager> m, std::uint64_t cancel,
                  transcription::LanguageDecision decided)
      : run_(m, cancel,
             transcription::ChunkedRun::Pending{std::move(decided.loaded), decided.settings,
                                                std::move(decided.decision)},
             std::move(decided.model_id), decided.settings.vad_backend) {}
  void push(std::vector<float> samples) override { run_.push(std::move(samples)); }
  bool failed() const override { return run_.failed(); }
  std::size_t received() const override { return run_.received(); }
  std::size_t decoded() const override { return run_.decoded(); }
  // Ends the chunked run and folds its chunk transcripts into one live result. The run is finished
  // as an rvalue, so treat run_ as spent afterwards and make this the last call on the object.
  std::expected<live_streaming::LiveResult, engine_supervisor::EngineFailure> finish(std::size_t* total) override {
    auto outcome = std::move(run_).finish();
    if (!outcome) return std::unexpected(outcome.error());
    // The count is written on success only; after a failure the caller's variable keeps its old
    // value. A null pointer means the caller does not want it.
    if (total) *total = outcome->transcripts.size();
    auto merged = transcription::chunked::merge_chunk_results(outcome->transcripts);
    live_streaming::LiveResult r;
    r.plan.run_options = outcome->plan.run_options;
    // ManagerTranscriber::transcribe_recording casts this token back to LanguagePlan. The cast
    // matches the exact stored type, so storing another type here would silently leave the final
    // transcription with a default plan.
    r.plan.token = outcome->plan;
    r.text = std::move(merged.text);
    r.language = std::move(merged.language);
    return r;
  }

 private:
  transcription::ChunkedRun run_;
};

}  // namespace

std::shared_ptr<transcription::EnginePort> shared_supervisor_engine(
    std::shared_ptr<engine_supervisor::EngineSupervisor> supervisor) {
  return std::make_shared<SharedEngine>(std::move(supervisor));
}

// Builds the callbacks through which the live stream reaches the manager. Each one that needs the
// manager locks it for the length of one call and has a neutral answer for when it is gone: an
// empty id, false, a default plan, or null. The clock entry uses the aliasing constructor, so it
// points at the manager's clock while sharing ownership of the manager itself.
live_streaming::LiveHooks make_live_hooks(std::shared_ptr<transcription::TranscriptionManager> manager,
                                          ipc::TypedEmitter events) {
  std::weak_ptr<transcription::TranscriptionManager> weak = manager;
  return live_streaming::LiveHooks{
      .wait_while_loading =
          [weak] {
            if (auto m = weak.lock()) m->wait_while_loading();
          },
      .current_model_id =
          [weak] {
            auto m = weak.lock();
            // A manager that reports no current model falls back to the model selected in the
            // settings, so an empty string comes back only if the manager is gone or that setting
            // is itself empty.
            return m ? m->current_model_id().value_or(m->read_settings().selected_model) : std::string();
          },
      .long_form_chunking =
          [weak] {
            auto m = weak.lock();
            return m && m->read_settings().long_form_chunking;
          },
      .plan =
          [weak](const engine::LoadedInfo&) {
            // Returned as it stands when the manager is gone or preparation fails; the preparation
            // error is not passed on.
            live_streaming::StreamPlan plan;
            auto m = weak.lock();
            if (!m) return plan;
            auto prepared = m->prepare_transcription({});
            if (!prepared) return plan;
            const auto evidence = m->output_language_evidence(prepared->plan, prepared->settings, std::nullopt);
            plan.run_options = prepared->plan.run_options;
            // The stream is asked to report a language only when the plan and the settings do not
            // already settle what the output language is.
            plan.want_language = evidence.kind == transcription::OutputLanguageEvidence::Kind::Unknown;
            // Held by value in the converter, which runs after this callback has returned and
            // `prepared` is destroyed. The view built on each conversion points into the captured
            // copy.
            const auto language = evidence.language();
            const auto script = prepared->settings.chinese_script;
            plan.convert = [language, script](std::string_view committed, std::string_view tentative) {
              return chinese_script::convert_stream_pair(
                  committed, tentative, language ? std::optional<std::string_view>(*language) : std::nullopt, script);
            };
            // Moved last: the evidence and the run options above are taken from this plan and
            // would otherwise see a moved-from object.
            plan.token = std::move(prepared->plan);
            return plan;
          },
      // The language is decided now; the run plans with its first chunk.
      .long_form = [weak](const engine::LoadedInfo&,
                          std::uint64_t cancel) -> std::unique_ptr<live_streaming::LongFormRun> {
        // Null stands for both failures here, a manager that is gone and a language that could not
        // be decided, so the caller must test the pointer before using the run.
        auto m = weak.lock();
        if (!m) return nullptr;
        auto decided = m->decide_language();
        if (!decided) return nullptr;
        return std::make_unique<ChunkedLongForm>(m, cancel, std::move(*decided));
      },
      .model_lost =
          [weak](const std::string& id, const std::string& why) {
            if (auto m = weak.lock()) m->model_lost(id, why);
          },
      .events = std::move(events),
      .touch =
          [weak] {
            if (auto m = weak.lock()) m->touch();
          },
      .clock = std::shared_ptr<utils::Clock>(manager, &manager->clock()),
  };
}

DictationSettings dictation_settings(const settings::AppSettings& s) {
  DictationSettings d;
  d.selected_model = s.selected_model;
  d.vad_enabled = s.vad_enabled;
  d.long_form_chunking = s.long_form_chunking;
  d.always_on_microphone = s.always_on_microphone;
  // Maps by name instead of casting, so the two enums may number their values differently. A new
  // style needs a case here; a value without one leaves the default of DictationSettings in place.
  switch (s.overlay_style) {
    case velto::OverlayStyle::None: d.overlay_style = actions::OverlayStyle::None; break;
    case velto::OverlayStyle::Minimal: d.overlay_style = actions::OverlayStyle::Minimal; break;
    case velto::OverlayStyle::Live: d.overlay_style = actions::OverlayStyle::Live; break;
  }
  return d;
}

settings::BindingMap get_bindings() { return settings::get_settings().bindings; }

std::expected<void, std::string> write_recording_wav(const std::filesystem::path& path,
                                                     std::span<const float> samples) {
  auto r = audio_toolkit::wav::write_wav(path.string(), samples);
  if (!r) return std::unexpected(r.error().message);
  return {};
}

// Success is all that is kept: whatever the checked read yields is dropped, and a failure is
// reduced to its message.
std::expected<void, std::string> verify_recording_wav(const std::filesystem::path& path, std::uint64_t expected) {
  auto r = audio_toolkit::wav::read_wav_checked(path.string(), expected);
  if (!r) return std::unexpected(r.error().message);
  return {};
}

ManagerTranscriber::ManagerTranscriber(std::shared_ptr<transcription::TranscriptionManager> manager,
                                       std::shared_ptr<engine_supervisor::EngineSupervisor> supervisor,
                                       std::shared_ptr<live_streaming::LiveStreamer> live)
    : manager_(std::move(manager)), supervisor_(std::move(supervisor)), live_(std::move(live)) {}

bool ManagerTranscriber::initiate_model_load(bool notify) { return manager_->initiate_model_load(notify); }

// The answer comes straight from the supervisor's loaded info, not from the manager's current
// model id.
bool ManagerTranscriber::model_loaded() { return supervisor_->loaded_info().has_value(); }

std::expected<std::filesystem::path, std::string> ManagerTranscriber::model_path(const std::string& id) {
  return manager_->models().get_model_path(id);
}

// Prefers the registry's name for the model and falls back to the raw id. An unknown id "abc" with
// the error "no memory" reads "abc: no memory".
std::string ManagerTranscriber::describe_load_failure(const std::string& id, const std::string& error) {
  auto info = manager_->models().get_model_info(id);
  return (info ? info->name : id) + ": " + error;
}

// A model the registry does not know counts as one that cannot stream.
bool ManagerTranscriber::model_supports_streaming(const std::string& id) {
  auto info = manager_->models().get_model_info(id);
  return info && info->supports_streaming;
}

void ManagerTranscriber::start_stream() { live_->start_stream(); }
void ManagerTranscriber::cancel_stream() { live_->cancel_stream(); }
bool ManagerTranscriber::stream_active() { return live_->stream_began(); }

// Finishes the live stream, then lets the manager produce the text. A Failed reply ends the call
// without a batch attempt. A Raw reply is handed to the manager together with the samples. No
// reply, or one of another kind, leaves `raw` empty, so the manager gets the samples alone.
std::expected<TranscribedText, TranscribeError> ManagerTranscriber::transcribe_recording(std::vector<float> samples) {
  // Taken before the live stream is finished, so the start time passed to the manager also covers
  // the wait for that.
  const auto start = manager_->clock().now();
  std::optional<transcription::RawTranscription> raw;
  if (auto reply = live_->finish(samples.size())) {
    // A cancelled stream reports the fixed cancel text instead of its own, and the flag lets the
    // caller tell a cancel from a real error.
    if (reply->kind == live_streaming::LiveReply::Kind::Failed)
      return std::unexpected(TranscribeError{reply->failure.cancelled,
                                             reply->failure.cancelled ? std::string(transcription::kCancelledText)
                                                                      : reply->failure.text});
    if (reply->kind == live_streaming::LiveReply::Kind::Raw) {
      transcription::RawTranscription r;
      // The pointer form of any_cast gives null instead of throwing when the token is empty or
      // holds another type; the plan then keeps its default value.
      if (auto* plan = std::any_cast<transcription::LanguagePlan>(&reply->raw.plan.token)) r.plan = *plan;
      r.text = std::move(reply->raw.text);
      r.language = std::move(reply->raw.language);
      raw = std::move(r);
    }
  }
  // The samples are moved away here, which is why their count had to be read for the live stream
  // before this point.
  auto result = manager_->transcribe(start, std::move(samples), std::move(raw));
  if (!result) return std::unexpected(TranscribeError{result.error().cancelled, result.error().message});
  TranscribedText t;
  t.text = std::move(result->text);
  if (result->language) {
    t.language = result->language->language;
    // The wire name is looked up by the enum's numeric value, so the order of the names table and
    // the values of LanguageSource must stay in step.
    t.language_source = std::string(json::WireNames<LanguageSource>::names[static_cast<std::size_t>(result->language->source)]);
  }
  return t;
}

void ManagerTranscriber::maybe_unload_immediately(std::string_view reason) { manager_->maybe_unload_immediately(reason); }

// Goes to the supervisor directly; neither the manager nor the live stream is told by this call.
void ManagerTranscriber::cancel_running() { supervisor_->cancel_running(); }

}  // namespace velto::actions::wiring

#include "headless/headless.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "audio_toolkit/audio/wav.hpp"
#include "engine_supervisor/binding/engine_api.hpp"
#include "engine_supervisor/supervisor/worker_handle.hpp"
#include "headless/listing.hpp"
#include "json/json.hpp"
#include "logging/log.hpp"
#include "managers/model/list_models.hpp"
#include "managers/transcription/app_wiring.hpp"
#include "portable/portable.hpp"
#include "settings/settings.hpp"
#include "utils/quote.hpp"

// Defined by the program's entry, which serves the worker role; absent (null)
// in programs that embed the application without that entry (test programs).
namespace velto::app {
int process_entry(int argc, char** argv) __attribute__((weak));
}

namespace velto::headless {

namespace {

// The worker executable: this program when its entry serves the worker role,
// else the program "velto" beside it.
std::string worker_executable(const std::string& exe_dir) {
  if (&velto::app::process_entry != nullptr) return {};
  return (std::filesystem::path(exe_dir) / "velto").string();
}

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

struct RunRecord {
  std::string model;
  std::string requested_device;
  std::optional<std::string> bound_backend;
  double audio_secs = 0;
  std::uint64_t load_ms = 0;
  std::vector<std::uint64_t> run_ms;
  std::uint64_t best_ms = 0;
  double rtf = 0;
  std::string text;
};

std::string sample_format_name(audio_toolkit::wav::SampleFormat f) {
  return f == audio_toolkit::wav::SampleFormat::Float ? "Float" : "Int";
}

void print_record(const RunRecord& r, bool json, std::ostream& out) {
  if (json) {
    velto::json::Writer w(velto::json::Form::Compact);
    w.begin_object();
    w.key("audio_secs");
    w.write_f64(r.audio_secs);
    w.key("best_ms");
    w.write_unsigned(r.best_ms);
    w.key("bound_backend");
    if (r.bound_backend) w.write_string(*r.bound_backend);
    else w.write_null();
    w.key("load_ms");
    w.write_unsigned(r.load_ms);
    w.key("model");
    w.write_string(r.model);
    w.key("requested_device");
    w.write_string(r.requested_device);
    w.key("rtf");
    w.write_f64(r.rtf);
    w.key("text");
    w.write_string(r.text);
    w.key("transcribe_ms");
    w.begin_array();
    for (auto ms : r.run_ms) w.write_unsigned(ms);
    w.end_array();
    w.end_object();
    out << w.take() << "\n";
    return;
  }
  out << fmt::format("model={} device={} backend={} audio={:.2f}s load={}ms best={}ms rtf={:.2f}x\n", r.model,
                     r.requested_device, r.bound_backend.value_or("?"), r.audio_secs, r.load_ms, r.best_ms, r.rtf);
  out << "text: " << r.text << "\n";
}

// After a failed load: why this build cannot run the model, when that is the
// reason, and what it can run instead.
void explain_unusable_model(const model::ModelManager& models, const std::string& id, std::ostream& err) {
  const auto info = models.get_model_info(id);
  const auto why = info ? cli::unusable_reason(*info) : std::nullopt;
  if (info && !why) return;
  if (why) err << "'" << utils::quote_bounded(id) << "' cannot run in this build: " << *why << "\n";
  const auto runnable = cli::runnable_model_ids(models);
  err << "Models this build can run: " << (runnable.empty() ? std::string("none installed") : fmt::format("{}", fmt::join(runnable, ", ")))
      << "\n";
}

int run_unguarded(const HeadlessServices& s, const cli::CliArgs& args, std::ostream& out, std::ostream& err) {
  if (args.list_devices) {
    const int status = print_devices(s.transcription->engine().list_devices(), out, err);
    if (status != 0) return status;
    if (!args.transcribe_file) return 0;
  }
  if (args.list_models) {
    const int status = cli::run_list_models(*s.models, args.json, out, err);
    if (status != 0) return status;
    if (!args.transcribe_file) return 0;
  }
  if (!args.transcribe_file) return 0;

  const std::string path = args.transcribe_file->string();
  // The path as error lines show it: a longer one than the system opens
  // names no file, and is cut there.
  const std::string shown_path = utils::quote_bounded(path, utils::kQuotePathChars);
  {
    auto reader = audio_toolkit::wav::WavReader::open(path);
    if (!reader) {
      err << "error: cannot open " << shown_path << ": " << reader.error().message << "\n";
      return 2;
    }
    const auto& spec = reader->spec();
    if (spec.sample_rate != 16000 || spec.channels != 1 || spec.bits_per_sample != 16 ||
        spec.sample_format != audio_toolkit::wav::SampleFormat::Int) {
      err << "error: expected 16 kHz mono 16-bit PCM WAV, got " << spec.sample_rate << " Hz / " << spec.channels
          << " ch / " << spec.bits_per_sample << "-bit " << sample_format_name(spec.sample_format) << "\n";
      return 2;
    }
  }
  std::vector<float> samples;
  {
    auto reader = audio_toolkit::wav::WavReader::open(path);
    if (!reader) {
      err << "error: failed to read " << shown_path << ": " << reader.error().message << "\n";
      return 2;
    }
    // Room for what the file really holds, not what its header claims.
    samples.reserve(reader->len_on_disk());
    std::vector<std::int16_t> block(16384);
    for (;;) {
      auto got = reader->read_i16(block);
      if (!got) {
        err << "error: failed to read " << shown_path << ": " << got.error().message << "\n";
        return 2;
      }
      if (*got == 0) break;
      for (std::size_t i = 0; i < *got; ++i) samples.push_back(static_cast<float>(block[i]) / 32767.0f);
    }
  }
  RunRecord rec;
  rec.audio_secs = static_cast<double>(samples.size()) / 16000.0;
  rec.model = args.model ? *args.model : (s.selected_model ? s.selected_model() : std::string());
  if (rec.model.empty()) {
    err << "error: no model selected (pass --model or pick one in the app)\n";
    return 2;
  }
  rec.requested_device = args.device_index ? "index " + std::to_string(*args.device_index) : "settings";

  auto& tm = *s.transcription;
  const auto load_started = Clock::now();
  if (auto r = tm.load_model(rec.model, args.device_index); !r) {
    err << "error: load_model('" << utils::quote_bounded(rec.model) << "') failed: " << r.error() << "\n";
    if (s.models) explain_unusable_model(*s.models, rec.model, err);
    return 1;
  }
  rec.load_ms = elapsed_ms(load_started);
  rec.bound_backend = tm.loaded_backend();

  const std::uint64_t runs = args.repeat ? std::max<std::uint64_t>(*args.repeat, 1) : 1;
  for (std::uint64_t n = 1; n <= runs; ++n) {
    if (!tm.engine().loaded_info()) {
      if (auto r = tm.load_model(rec.model, args.device_index); !r) {
        err << "error: reload before run " << n << " failed: " << r.error() << "\n";
        return 1;
      }
    }
    const auto started = Clock::now();
    // The last run takes the samples themselves: the file's audio is then held
    // once, not twice, while the engine works on it.
    std::vector<float> copy = n == runs ? std::move(samples) : samples;
    auto result = tm.transcribe(tm.clock().now(), std::move(copy));
    if (!result) {
      err << "error: transcribe failed: " << result.error().message << "\n";
      return 1;
    }
    rec.text = std::move(result->text);
    rec.run_ms.push_back(elapsed_ms(started));
  }
  rec.best_ms = *std::min_element(rec.run_ms.begin(), rec.run_ms.end());
  rec.rtf = rec.best_ms == 0 ? 0.0 : rec.audio_secs / (static_cast<double>(rec.best_ms) / 1000.0);
  print_record(rec, args.json, out);
  return 0;
}

// The selection as the headless mode keeps it.
struct MemorySelection {
  std::mutex mu;
  std::optional<std::string> value;  // none: read the settings store
};

}  // namespace

int run_headless(const HeadlessServices& services, const cli::CliArgs& args, std::ostream& out, std::ostream& err) {
  return guarded([&] { return run_unguarded(services, args, out, err); }, err);
}

model::ModelHost headless_model_host(const platform::shell::AppHandle& app) {
  auto sel = std::make_shared<MemorySelection>();
  std::weak_ptr<platform::shell::Shell> weak = app.shell_ptr();
  return model::ModelHost{
      .get_selected_model =
          [sel] {
            {
              std::lock_guard<std::mutex> g(sel->mu);
              if (sel->value) return *sel->value;
            }
            return settings::get_settings().selected_model;
          },
      .set_selected_model =
          [sel](const std::string& id) -> std::expected<void, std::string> {
            std::lock_guard<std::mutex> g(sel->mu);
            sel->value = id;
            return {};
          },
      .onboarding_completed = [] { return true; },
      .emit =
          [weak](std::string_view event, const std::string& payload) {
            if (auto s = weak.lock()) s->emit(event, payload);
          },
  };
}

model::ModelManagerConfig app_model_config(const platform::shell::AppHandle& app, model::ModelHost host) {
  return model_config(portable::app_data_dir(app), std::move(host));
}

std::string app_worker_executable() { return worker_executable(engine::executable_dir()); }

namespace {

transcription::AppWiring headless_wiring(const cli::CliArgs& args, const SetupOptions& options) {
  transcription::AppWiring wiring;
  wiring.is_arm64_host = options.is_arm64_host;
  wiring.worker_executable = options.worker_executable.empty() ? app_worker_executable() : options.worker_executable;
  // The device listing starts the worker that then loads the model.
  wiring.keep_device_worker = args.transcribe_file.has_value();
  return wiring;
}

}  // namespace

// The engine started by start_engine_early, until setup() takes it.
struct EarlyEngineStart {
  transcription::AppWiring wiring;
  std::unique_ptr<transcription::EarlyEngine> engine;
};

void start_engine_early(const platform::shell::AppHandle& app, const cli::CliArgs& args, const SetupOptions& options) {
  if (!args.transcribe_file) return;
  auto start = std::make_shared<EarlyEngineStart>();
  start->wiring = headless_wiring(args, options);
  start->engine = std::make_unique<transcription::EarlyEngine>(start->wiring);
  app.state().manage(std::move(start));
}

std::expected<void, std::string> setup(const platform::shell::AppHandle& app, const cli::CliArgs& args,
                                       SetupOptions options) {
  // The worker starts now, if it has not yet, while the model registry is
  // read. `early` is kept to the end: its device listing may still run.
  transcription::AppWiring wiring;
  std::unique_ptr<transcription::EarlyEngine> early;
  if (auto start = app.try_state<EarlyEngineStart>(); start && start->engine) {
    wiring = start->wiring;
    early = std::move(start->engine);
  } else {
    wiring = headless_wiring(args, options);
    early = std::make_unique<transcription::EarlyEngine>(wiring);
  }

  model::ModelManagerConfig config = app_model_config(app, headless_model_host(app));
  std::function<std::string()> selected = config.host.get_selected_model;
  auto models = model::ModelManager::create(std::move(config));
  if (!models) return std::unexpected(models.error());

  auto tm = transcription::create_for_app(app, *models, std::move(wiring), early->take());
  tm->gpu_policy_at_start();
  app.state().manage(*models);
  app.state().manage(tm);

  auto finish = options.finish;
  // The thread holds the shell until it has told the loop to end: the run may
  // finish (and drop its own references) while the command is still working.
  std::thread([strong = app.shell_ptr(), args, selected, finish] {
    int status = 1;
    {
      platform::shell::AppHandle handle(strong);
      HeadlessServices services{handle.try_state<model::ModelManager>(),
                                handle.try_state<transcription::TranscriptionManager>(), selected};
      status = run_headless(services, args, std::cout, std::cerr);
      // The model is released and the worker ended and reaped before the
      // process ends: a worker left behind would outlive the command as an
      // orphan, its processor time never counted in this process's. The
      // engine closes the worker's input, waits for its exit and kills it
      // when it does not come (kShutdownLimit), so the wait is bounded.
      if (services.transcription) {
        auto unloaded = services.transcription->release_engine_model();
        if (unloaded && unloaded->valid() &&
            unloaded->wait_for(engine_supervisor::kShutdownLimit + std::chrono::seconds(3)) !=
                std::future_status::ready)
          log::warn(kLogTarget, "The transcription worker did not end in time; leaving it");
      }
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    if (finish) {
      finish(status);
    } else {
      strong->request_exit(status);
    }
  }).detach();
  return {};
}

}  // namespace velto::headless

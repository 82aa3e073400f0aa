/*
 * Drives switching the active model and deleting the selected one against a ModelManager built
 * over a temporary folder, with the other dependencies supplied as lambdas over plain Fixture
 * fields. A test sets those fields, calls set_active_model or delete_model, then reads the same
 * fields to see what was saved, emitted, loaded or reported. The lambdas read the fields when they
 * are called, so conditions can change between calls or even in the middle of one. The expected
 * texts are compared in full, so a change of wording has to be made here too.
 */
#include "managers/model/selection.hpp"

#include <gtest/gtest.h>

#include "commands/models/models.hpp"
#include "logging/log.hpp"
#include "model/fixtures.hpp"

namespace velto {
namespace {

using testing::TempDir;
using testing::write_file;

// The lambdas handed out by host() and deps() capture this object, so a Fixture has to stay where
// it is and outlive them. Each test keeps one as a local and passes deps() straight into the call,
// or holds it in a later local.
struct Fixture {
  TempDir tmp;
  std::string selected = "small";
  // Set: the selection cannot be saved, for this reason.
  std::optional<std::string> unsaved;
  // Event name first, then the JSON payload exactly as it was emitted.
  std::vector<std::pair<std::string, std::string>> events;
  bool file_job = false;
  bool loading = false;
  bool immediately = false;
  // Counts attempts: load_model raises it before looking at load_error, so a failed load is
  // counted as well.
  int loads = 0;
  std::optional<std::string> load_error;
  std::vector<std::string> notices;
  std::shared_ptr<model::ModelManager> mm;

  // Used twice, for the manager's own configuration and again in deps(). Both copies point at this
  // Fixture, so the selection and the event list are the same whichever side touches them.
  model::ModelHost host() {
    return model::ModelHost{
        .get_selected_model = [this] { return selected; },
        .set_selected_model = [this](const std::string& id) -> std::expected<void, std::string> {
          if (unsaved) return std::unexpected(*unsaved);
          selected = id;
          return {};
        },
        .onboarding_completed = [] { return true; },
        .emit = [this](std::string_view e, const std::string& p) { events.emplace_back(std::string(e), p); },
    };
  }
  Fixture() {
    // The files are written before the manager is created, so that it finds them at start-up.
    // "small" and "mine" are therefore downloaded models, while "medium" has no file. One byte is
    // enough because load_model is replaced below.
    write_file(tmp / "data" / "models" / "ggml-small.bin", "x");
    write_file(tmp / "data" / "models" / "mine.gguf", "x");
    model::ModelManagerConfig c{.host = host()};
    c.app_data_dir = tmp / "data";
    c.hub_cache.hf_home = tmp / "hf";
    mm = *model::ModelManager::create(std::move(c));
  }
  models::SelectionDeps deps() {
    models::SelectionDeps d{.models = mm.get(), .host = host()};
    d.file_job_active = [this] { return file_job; };
    // Takes the loading mark, or answers false and leaves it as it was when somebody else holds
    // it. A refused caller has nothing to give back; a successful one must call end_loading.
    d.try_begin_loading = [this] {
      if (loading) return false;
      loading = true;
      return true;
    };
    d.end_loading = [this] { loading = false; };
    d.unload_immediately = [this] { return immediately; };
    d.load_model = [this](const std::string&) -> std::expected<void, std::string> {
      ++loads;
      if (load_error) return std::unexpected(*load_error);
      return {};
    };
    d.raise_load_notice = [this](const std::string& m) { notices.push_back(m); };
    return d;
  }
};

// Several obstacles stand at once and are removed one by one, so each answer shows which check
// comes first: file job, load in progress, unknown model, model not downloaded.
TEST(SetActiveModel, RefusalsInOrder) {
  Fixture f;
  f.file_job = true;
  f.loading = true;
  EXPECT_EQ(models::set_active_model(f.deps(), "nope").error(),
            "The model can't change while a file is transcribing");
  // The id is still unknown here, but the load mark set above is reported first.
  f.file_job = false;
  EXPECT_EQ(models::set_active_model(f.deps(), "nope").error(), "Model load already in progress");
  f.loading = false;
  EXPECT_EQ(models::set_active_model(f.deps(), "nope").error(), "Model not found: nope");
  EXPECT_FALSE(f.loading);  // the mark is given back on every path
  // A model the manager knows by name but has no file for, which gives a different answer from an
  // unknown id.
  EXPECT_EQ(models::set_active_model(f.deps(), "medium").error(), "Model not downloaded: medium");
  EXPECT_FALSE(f.loading);
  EXPECT_EQ(f.selected, "small");
  // None of the four refusals got as far as saving, announcing or loading.
  EXPECT_TRUE(f.events.empty());
  EXPECT_EQ(f.loads, 0);
}

// With the policy to unload immediately, a choice is saved and announced but load_model is not
// called.
TEST(SetActiveModel, ImmediatelyOnlySelectsAndEmits) {
  Fixture f;
  f.immediately = true;
  log::Capture cap;
  ASSERT_TRUE(models::set_active_model(f.deps(), "mine"));
  // Choosing the model that is already selected succeeds and is announced again, hence two events
  // below.
  ASSERT_TRUE(models::set_active_model(f.deps(), "mine"));
  EXPECT_EQ(f.selected, "mine");
  EXPECT_EQ(f.loads, 0);
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[0].first, "model-state-changed");
  // Compared as text, so the order of the members and the explicit null are part of what is
  // checked.
  EXPECT_EQ(f.events[0].second,
            R"({"event_type":"selection_changed","model_id":"mine","model_name":"Mine","error":null})");
  EXPECT_TRUE(cap.contains("Model selection changed to mine (not loading \u2014 unload set to Immediately)."));
}

// The choice is saved before the load starts and put back if the load fails. In the second half
// the selection goes from "mine" to "small" and back to "mine".
TEST(SetActiveModel, LoadsAndRestoresOnFailure) {
  Fixture f;
  ASSERT_TRUE(models::set_active_model(f.deps(), "mine"));
  EXPECT_EQ(f.loads, 1);
  EXPECT_EQ(f.selected, "mine");
  // A choice followed by a load emits no selection event through the host, unlike the immediate
  // case.
  EXPECT_TRUE(f.events.empty());

  f.load_error = "engine refused";
  auto r = models::set_active_model(f.deps(), "small");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "engine refused");
  EXPECT_EQ(f.selected, "mine");
  ASSERT_EQ(f.notices.size(), 1u);
  // The notice puts the model's display name before the reason, while the returned error is the
  // bare reason.
  EXPECT_EQ(f.notices[0], "Whisper Small: engine refused");
  EXPECT_FALSE(f.loading);
}

// A choice the settings cannot save is answered with the store's reason,
// whatever the unload policy: the stored model stays selected, nothing is
// announced, loaded or raised, and the loading mark is given back.
TEST(SetActiveModel, AChoiceThatCannotBeSavedIsAnsweredAndChangesNothing) {
  for (bool immediately : {true, false}) {
    SCOPED_TRACE(immediately ? "unload immediately" : "load at once");
    Fixture f;
    f.immediately = immediately;
    f.unsaved = "The settings cannot be saved: /x/settings_store.json: Not a directory";
    log::Capture cap;
    auto r = models::set_active_model(f.deps(), "mine");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), *f.unsaved);
    EXPECT_EQ(f.selected, "small");
    EXPECT_TRUE(f.events.empty());
    EXPECT_EQ(f.loads, 0);
    EXPECT_TRUE(f.notices.empty());
    EXPECT_FALSE(f.loading);
    EXPECT_FALSE(cap.contains("Model selection changed to"));
  }
}

// A failed load whose previous choice cannot be put back says so in the
// log; the answer is still the load's error.
TEST(SetActiveModel, APreviousChoiceThatCannotBePutBackIsLogged) {
  Fixture f;
  // Kept in a local so that load_model can be replaced; the other callbacks still work on f.
  auto deps = f.deps();
  // The disk fills up while the model loads.
  deps.load_model = [&f](const std::string&) -> std::expected<void, std::string> {
    // Setting this inside the load lets the first save, of "mine", go through and makes the second
    // one, which should restore "small", fail.
    f.unsaved = "The settings cannot be saved: /x/settings_store.json: Not a directory";
    return std::unexpected(std::string("engine refused"));
  };
  log::Capture cap;
  auto r = models::set_active_model(deps, "mine");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "engine refused");
  // The refused restore leaves the new choice stored even though its model did not load.
  EXPECT_EQ(f.selected, "mine");
  EXPECT_TRUE(cap.contains(log::Level::Error,
                           "The model selection could not be put back to 'small' after the load failed: The settings "
                           "cannot be saved: /x/settings_store.json: Not a directory"));
}

// Deleting the selected model clears the choice first: a choice the
// settings cannot clear is answered with the store's reason, and the model's
// file stays while the settings still name it.
TEST(DeleteModel, ASelectionThatCannotBeClearedKeepsTheModel) {
  Fixture f;
  int unloads = 0;
  commands::models::ModelCommandDeps d{.models = f.mm, .downloads = nullptr, .selection = f.deps()};
  d.file_jobs_active = [] { return false; };
  d.unload_model = [&unloads]() -> std::expected<void, std::string> {
    ++unloads;
    return {};
  };
  d.selected_model = [&f] { return f.selected; };
  // Clearing has its own callback beside the host's setter, and it honours the same unsaved
  // reason, so one field makes both fail.
  d.clear_selected_model = [&f]() -> std::expected<void, std::string> {
    if (f.unsaved) return std::unexpected(*f.unsaved);
    f.selected.clear();
    return {};
  };
  const auto file = f.tmp / "data" / "models" / "ggml-small.bin";
  f.unsaved = "The settings cannot be saved: /x/settings_store.json: Not a directory";
  auto r = commands::models::delete_model(d, "small");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), *f.unsaved);
  EXPECT_EQ(f.selected, "small");
  EXPECT_TRUE(std::filesystem::exists(file));
  // The manager's record has to agree with the disk: a refused deletion must not mark the model as
  // missing.
  EXPECT_TRUE(f.mm->get_model_info("small")->is_downloaded);
  EXPECT_TRUE(f.events.empty());

  // Room again: the choice is cleared and the model deleted.
  f.unsaved.reset();
  // Success is answered with the JSON text for null, not with an empty string.
  EXPECT_EQ(commands::models::delete_model(d, "small"), "null");
  EXPECT_EQ(f.selected, "");
  EXPECT_FALSE(std::filesystem::exists(file));
  // The count covers both calls, the refused one included.
  EXPECT_EQ(unloads, 2);
}

}  // namespace
}  // namespace velto

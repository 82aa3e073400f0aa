/*
 * Runs one dictated text through the hook file and decides which text goes on. The early returns
 * hand the text back silently; after that, each failure goes through `fail`, which logs the reason
 * and returns the original text. An empty optional comes only from an abandoned run, so a caller
 * must tell it apart from an empty string.
 */
#include "transcription_hook/hook.hpp"

#include <sys/stat.h>

#include "data_folder/data_folder.hpp"
#include "logging/log.hpp"
#include "platform/process/process.hpp"
#include "utils/strings.hpp"
#include "utils/utf8.hpp"

namespace velto::transcription_hook {

namespace process = platform::process;

std::filesystem::path hook_path(const std::filesystem::path& data_dir) { return data_dir / data_folder::kHooks / "transcription"; }

std::optional<std::string> run_hook(const std::optional<std::filesystem::path>& data_dir, const std::string& text,
                                    utils::Clock& clock, const std::function<bool()>& keep_going) {
  if (!data_dir) return text;
  if (text.empty()) return text;
  const auto path = hook_path(*data_dir);
  struct stat st{};
  // stat follows symbolic links, so a link to a regular file counts. The execute permission is not
  // looked at here.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return text;

  auto fail = [&](const std::string& why) -> std::optional<std::string> {
    log::error(kLogTarget, "Transcription hook failed, using original text: {}", why);
    return text;
  };
  // Taken before the spawn, so starting the process uses up part of the limit.
  const auto deadline = clock.now() + kTimeLimit;
  process::SpawnOptions options;
  options.program = path.string();
  options.own_process_group = true;
  options.reset_all_signals = true;
  auto child = process::Child::spawn(options);
  if (!child) return fail(child.error().message());

  process::CaptureLimits limits;
  limits.max_bytes_per_stream = kOutputCap;
  limits.slice = kSlice;
  auto run = process::capture_output(std::move(*child), text, clock, deadline, keep_going, limits);
  switch (run.end) {
    case process::Captured::End::Abandoned:
      return std::nullopt;
    case process::Captured::End::TimedOut:
      return fail("timed out");
    case process::Captured::End::Exited:
      break;
  }
  if (run.error) return fail(run.error->message());
  if (!run.status) return fail("the hook could not be waited for");
  if (!run.status->success())
    return fail("exited with " + run.status->describe() + ": " + std::string(utils::trim(utils::to_valid_utf8(run.err))));
  if (run.out_truncated) return fail("output longer than " + std::to_string(kOutputCap) + " bytes");
  std::string result = utils::to_valid_utf8(run.out);
  // Drops one newline only: two trailing newlines leave one, and an output of a lone newline gives
  // an empty result, not the original text.
  if (!result.empty() && result.back() == '\n') result.pop_back();
  return result;
}

}  // namespace velto::transcription_hook

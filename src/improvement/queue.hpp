#pragma once
// The improvement programme's local side: taking a sample after each
// dictation of a user who joined the programme, encoding its recording as
// FLAC and queueing it on disk, attaching the user's later corrections, the
// queue's housekeeping, the idle test that gates uploads, and dropping the
// queue when the user leaves.
//
// The queue is the folder "improve_queue" of the application data folder. A
// sample with id I is "I.json" (ImproveSample) and "I.flac", side by side.
// Ids are 32 lower-case hex digits; any other file found by the sweep is
// deleted. Every change of the folder happens under one process-wide lock
// (queue_lock), and every file is written to a temporary sibling and renamed,
// so a reader without the lock sees a whole file or none.
//
// Membership is read afresh from the cloud store (in_programme) by the
// capture, inside the encode step under the queue lock, by the correction
// step and by the uploader before each request: after the user has left,
// nothing more is written or sent.
//
// Threads: capture_sample runs on the dictation's task and starts one
// short-lived thread "improve-encode" per sample (nobody joins it);
// attach_edits runs on the auto-learn watch thread; the sweep, the idle test
// and the removals run on the uploader's thread; drop_queue on the consent
// command's or the uploader's. Times come from the cloud client's clock.
//
// Log target: "velto_app_lib::quib_cloud::improve".

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/focused_app.hpp"
#include "data_folder/data_folder.hpp"
#include "improvement/sample.hpp"
#include "platform/shell/shell.hpp"

namespace velto::improve {

inline constexpr std::string_view kQueueFolderName = data_folder::kImproveQueue;
// A FLAC stream larger than this is not queued.
inline constexpr std::uint64_t kMaxFlacBytes = 10000000;
// Samples older than this are removed by the sweep.
inline constexpr std::uint64_t kMaxAgeMs = 604800000;
// The sweep removes the oldest samples while their audio adds up to more.
inline constexpr std::uint64_t kMaxQueueBytes = 314572800;
// A "created_at" further ahead than this makes a sample unreadable.
inline constexpr std::uint64_t kMaxFutureMs = 86400000;
// Corrections reach samples created at most this long ago.
inline constexpr std::uint64_t kEditWindowMs = 600000;
// The quiet time (no dictation, no input) that makes the user idle; also the
// minimum age of a sample before it is uploaded.
inline constexpr std::uint64_t kIdleMs = 120000;

// The one lock around every change of the queue folder.
std::mutex& queue_lock();

// Whether the user is in the improvement programme now (the cloud store's
// "consent_improve" is present). Reads the store every time.
bool in_programme();

// "<application data folder>/improve_queue", or nothing when the data folder
// cannot be resolved; the folder is not created.
std::optional<std::filesystem::path> queue_dir(const platform::shell::AppHandle& app);

// Milliseconds since 1970 on the cloud client's clock (0 before 1970).
std::uint64_t now_ms();

// ---- Taking a sample ---------------------------------------------------------------

// After a dictation (see the header comment): records the time of the
// dictation, then, for a user in the programme whose texts are within limits,
// builds the body and starts "improve-encode". Never fails towards the
// caller; true when the encoder thread was started.
bool capture_sample(const platform::shell::AppHandle& app, const actions::ImprovementSample& input,
                    const actions::FocusedApp& context);

// The encode step: the WAV recording (16-bit integer samples only) encoded
// as FLAC and queued. Errors: the WAV reader's text, "unexpected WAV format",
// "empty recording", the encoder's, the file system's or the JSON writer's.
std::expected<void, std::string> encode_and_queue(const std::filesystem::path& dir, const std::string& id,
                                                  const ImproveSample& sample,
                                                  const std::filesystem::path& recording);
// Its second half: a finished stream queued ("I.flac", then "I.json") under
// the queue lock, unless it is longer than kMaxFlacBytes (debug record
// "Improvement program: recording too long to upload, skipped") or the user
// has left the programme meanwhile (nothing written).
std::expected<void, std::string> queue_stream(const std::filesystem::path& dir, const std::string& id,
                                              const ImproveSample& sample, std::string_view flac);
// The body of "improve-encode": encode_and_queue, and its error logged as
// "Improvement program: sample not queued: {}".
void log_not_queued(const std::filesystem::path& dir, const std::string& id, const ImproveSample& sample,
                    const std::filesystem::path& recording);

// The corrections the user made to `pasted` after a dictation: they replace
// the edits of the newest sample created within the last ten minutes whose
// pasted text is exactly `pasted` (pairs with a side over 200 characters left
// out, at most 200 kept).
void attach_edits(const platform::shell::AppHandle& app, const std::string& pasted, Edits edits);

// ---- The queue -------------------------------------------------------------------

// The entry name of one entry of the queue folder (given as its path or its
// file name): the file name as text (ill-formed UTF-8 read as U+FFFD)
// without its ".json" ending; nothing for a name of at most 4 bytes or one
// that does not end in ".json" (case-sensitive). ".json" itself gives the
// empty name. The sweep and the correction step list the folder through it
// and take only the entry names that are sample ids.
std::optional<std::string> queue_entry_name(const std::filesystem::path& entry);

// The sweep, under the queue lock: removes unreadable samples (including a
// "created_at" more than a day ahead), samples without their audio, samples
// older than seven days, audio without its sample and every file that is
// not a sample's; then the oldest samples while their audio adds up to more
// than 300 MiB. Returns the ids of the samples at least `min_age_ms` old,
// oldest first.
std::vector<std::string> list_ready_samples(const std::filesystem::path& dir, std::uint64_t now_ms,
                                            std::uint64_t min_age_ms);
// Deletes "I.json", then "I.flac", ignoring failures. The caller holds the
// queue lock.
void remove_sample(const std::filesystem::path& dir, std::string_view id);
// Deletes the queue folder when it exists ("Improvement program: removed
// samples not yet uploaded", or the warning "Improvement program: couldn't
// remove the queue: {}"). Nothing before the cloud start-up has run.
void drop_queue();

// ---- Idleness --------------------------------------------------------------------

// Not recording, no dictation in the last 120,000 ms, and no keyboard or
// mouse input in the last 120,000 ms (no answer from the system: not idle).
bool user_is_idle(const platform::shell::AppHandle& app);

// The time of the last dictation (milliseconds since 1970; 0 before any).
std::uint64_t last_dictation_ms();
// Forgets it (tests).
void reset_for_tests();

}  // namespace velto::improve

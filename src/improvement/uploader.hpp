#pragma once
// The improvement programme's uploader: one long-lived thread ("improve-up")
// that empties the queue in the background, at most 20 samples per pass and
// only while the user is idle.
//
// A pass (run_pass) returns how long to wait before the next one:
//   no queue folder location                          600 s
//   programme off (the folder, if any, is dropped)    600 s
//   programme on, no folder; nothing ready; not idle   60 s
//   20 samples taken or the list done                  60 s
//   a sample answered 404                               60 s
//   a sample answered 503 ("Improvement program: collection paused ({})")
//                                                     3600 s
//   a "network" failure                                300 s
//   anything else ("Improvement program: upload failed ({})")  600 s
// The first pass comes 30 s after start. Every wait runs on the cloud
// client's clock.
//
// One sample: its record ("I.json"; unreadable: checked again under the
// queue lock, then removed silently) and its audio ("I.flac"; unreadable:
// the failure "missing"), then POST "/v1/improve/samples" through the cloud
// call with the stored body plus "audio_bytes" and, when there are any,
// "edits"; when the reply asks for the audio, PUT
// "/v1/improve/samples/I/audio" with the device token (once more with a new
// registration after a 401). Taken or refused (400, "Improvement program:
// sample refused ({}), removed") samples are removed under the queue lock;
// other failures leave the sample queued and end the pass.
//
// Membership is read again right before every POST and every PUT: once the
// user has left the programme no further request goes out (a request
// already under way finishes), the pass ends, and the queue is dropped.
//
// Errors in the records above are written "message (status)".

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/shell/shell.hpp"
#include "quib_cloud/error.hpp"

namespace velto::improve {

using std::chrono::seconds;

inline constexpr seconds kFirstPassDelay{30};
inline constexpr seconds kPassDelay{60};
inline constexpr seconds kNetworkDelay{300};
inline constexpr seconds kOffDelay{600};
inline constexpr seconds kPausedDelay{3600};
inline constexpr seconds kNotFoundDelay{60};
inline constexpr std::size_t kSamplesPerPass = 20;
inline constexpr seconds kAudioTimeout{120};

// The PUT of one sample's audio.
std::expected<void, quib_cloud::CloudError> upload_audio(const std::string& id, const std::string& flac,
                                                         const std::string& device_token);

// One pass (see the header comment); the wait before the next.
seconds run_pass(const platform::shell::AppHandle& app);

class Uploader {
 public:
  // Starts the thread: 30 s, then passes forever.
  static std::shared_ptr<Uploader> start(const platform::shell::AppHandle& app);
  ~Uploader();
  // Ends the thread at its next wait (a pass under way finishes its current
  // request first) and joins it.
  void stop();

 private:
  explicit Uploader(const platform::shell::AppHandle& app) : shell_(app.shell_ptr()) {}
  void run();

  // Held weakly: the uploader ends with the shell.
  std::weak_ptr<platform::shell::Shell> shell_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

// The program's uploader: started once by the cloud start-up; later calls
// do nothing. stop_uploader ends it (at exit, and in tests).
void start_uploader(const platform::shell::AppHandle& app);
void stop_uploader();

}  // namespace velto::improve

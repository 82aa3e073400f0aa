#pragma once
// libpulse, opened when the program first talks to the sound server.
//
// The capture and playback backings are compiled against libpulse's headers
// but the program does not link it: runs that never open a stream (the
// headless commands, a forwarded launch) never map it. The first connection
// opens it (utils/shared_library.hpp); when it cannot be opened, that
// connection fails as if no sound server answered, and the loader's reason is
// logged once.

#include <pulse/pulseaudio.h>

#include <expected>

#include "utils/shared_library.hpp"

namespace velto::platform::pulse {

// Every libpulse function the backings call.
#define VELTO_PULSE_FUNCTIONS(X) \
  X(0, pa_channel_map_init_extend) X(0, pa_context_connect) X(0, pa_context_disconnect) X(0, pa_context_errno) \
  X(0, pa_context_get_server_info) X(0, pa_context_get_sink_info_by_name) X(0, pa_context_get_sink_info_list) \
  X(0, pa_context_get_source_info_by_name) X(0, pa_context_get_source_info_list) X(0, pa_context_get_state) \
  X(0, pa_context_new) X(0, pa_context_set_sink_mute_by_name) X(0, pa_context_set_state_callback) \
  X(0, pa_context_set_subscribe_callback) X(0, pa_context_subscribe) X(0, pa_context_unref) X(0, pa_frame_size) \
  X(0, pa_operation_cancel) X(0, pa_operation_unref) X(0, pa_sample_spec_valid) \
  X(0, pa_stream_connect_playback) X(0, pa_stream_connect_record) X(0, pa_stream_cork) \
  X(0, pa_stream_disconnect) X(0, pa_stream_drain) X(0, pa_stream_drop) X(0, pa_stream_get_context) \
  X(0, pa_stream_get_state) X(0, pa_stream_new) X(0, pa_stream_peek) X(0, pa_stream_set_overflow_callback) \
  X(0, pa_stream_set_read_callback) X(0, pa_stream_set_state_callback) X(0, pa_stream_unref) \
  X(0, pa_stream_write) X(0, pa_strerror) X(0, pa_threaded_mainloop_free) X(0, pa_threaded_mainloop_get_api) \
  X(0, pa_threaded_mainloop_lock) X(0, pa_threaded_mainloop_new) X(0, pa_threaded_mainloop_set_name) \
  X(0, pa_threaded_mainloop_start) X(0, pa_threaded_mainloop_stop) X(0, pa_threaded_mainloop_unlock) \
  X(0, pa_usec_to_bytes)

struct Libpulse {
  VELTO_PULSE_FUNCTIONS(VELTO_LIBRARY_MEMBER)
};

// Opens libpulse on the first call from any thread; the outcome stays for
// the process.
const std::expected<Libpulse, utils::LibraryError>& load_libpulse();

// libpulse's functions; only once load_libpulse() has succeeded.
const Libpulse& libpulse();

}  // namespace velto::platform::pulse

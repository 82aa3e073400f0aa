/*
 * Decodes an audio file, or the audio track of a video, from a path or a block of memory into mono
 * float samples at 16 kHz. Both entry points fill a Source and pass it to decode_source, which
 * probes the container, picks a track, opens a decoder and feeds it packet by packet. Decoder
 * mixes each frame down to mono and appends it to the output, or to a pending buffer that is
 * resampled block by block. finish_resampling then flushes what is left and cuts the result to its
 * exact length. FFmpeg calls go through a table of function pointers, which has to be loaded
 * before any of them.
 */
#include "audio_toolkit/audio/decode.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/version.h>
#include <libavformat/avformat.h>
#include <libavformat/version.h>
#include <libavutil/avstring.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/macros.h>
#include <libavutil/mem.h>
#include <libavutil/version.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "audio_toolkit/audio/file_open.hpp"
#include "logging/log.hpp"
#include "utils/quote.hpp"
#include "utils/shared_library.hpp"
#include "velto-recorder/resample/fft_resampler.hpp"

namespace velto::audio_toolkit::decode {

std::string DecodeError::full() const {
  if (cause) return message + ": " + *cause;
  return message;
}

namespace {

constexpr std::string_view kTarget = "velto_app_lib::audio_toolkit::audio::decode";
constexpr std::uint32_t kOutRate = 16000;
// Input frames per resampler call. Decoder::take drains the pending buffer in steps of this size,
// so fewer than this many frames stay behind between calls.
constexpr std::size_t kChunk = 1024;
constexpr std::size_t kSubChunks = 4;
constexpr std::size_t kIoBuffer = 64 * 1024;
// Output samples reserved at most per byte of the file: lossy codecs at low
// rates stay below it; what goes past grows the output as it comes.
constexpr std::uint64_t kReservePerByte = 32;
// The number is written out in the text while the checks use kMaxMinutes; change the two together.
constexpr const char* kTooLong =
    "The file is longer than 279 minutes, which is more than can be transcribed";

// Demuxers we accept (FFmpeg's names; the ISO and Matroska demuxers carry
// several names each).
constexpr const char* kFormats[] = {"aac", "aiff", "wav", "mp3", "mov", "matroska", "ogg", "flac"};

// An allow-list applied before a decoder is looked up: a codec missing here is refused even if the
// installed FFmpeg could decode it.
bool codec_supported(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_ADPCM_MS:
    case AV_CODEC_ID_ADPCM_IMA_WAV:
    case AV_CODEC_ID_ALAC:
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_VORBIS:
    case AV_CODEC_ID_OPUS:
    case AV_CODEC_ID_PCM_S8:
    case AV_CODEC_ID_PCM_U8:
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S16BE:
    case AV_CODEC_ID_PCM_U16LE:
    case AV_CODEC_ID_PCM_U16BE:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S24BE:
    case AV_CODEC_ID_PCM_U24LE:
    case AV_CODEC_ID_PCM_U24BE:
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_S32BE:
    case AV_CODEC_ID_PCM_U32LE:
    case AV_CODEC_ID_PCM_U32BE:
    case AV_CODEC_ID_PCM_F32LE:
    case AV_CODEC_ID_PCM_F32BE:
    case AV_CODEC_ID_PCM_F64LE:
    case AV_CODEC_ID_PCM_F64BE:
    case AV_CODEC_ID_PCM_ALAW:
    case AV_CODEC_ID_PCM_MULAW:
      return true;
    default:
      return false;
  }
}

DecodeError err(std::string message) { return DecodeError{std::move(message), std::nullopt}; }

// ----- FFmpeg, opened on the first decode -----
//
// The program does not link FFmpeg: most of its runs never read an audio
// file, and mapping the libraries with the dozens they depend on would cost
// every start. The first decode opens the libraries of the major versions
// these headers declare and looks up each function below into a typed table
// (utils/shared_library.hpp): every pointer has the type its header gives
// the function, so a changed signature fails to compile.

enum Library { kAvutil, kAvcodec, kAvformat, kLibraryCount };
// Indexed by Library, so the order must follow the enum. The major version is pasted in at compile
// time: a header version N gives "libavutil.so.N", which keeps struct layouts such as AVFrame in
// agreement with the library that is opened.
constexpr const char* kSonames[kLibraryCount] = {
    "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
    "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
    "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR),
};

// Every FFmpeg function this file calls, with the library that defines it.
#define VELTO_FFMPEG_FUNCTIONS(X)                                                            \
  X(kAvutil, av_dict_free) X(kAvutil, av_dict_set) X(kAvutil, av_frame_alloc)                \
  X(kAvutil, av_frame_free) X(kAvutil, av_frame_unref) X(kAvutil, av_free)                   \
  X(kAvutil, av_freep) X(kAvutil, av_get_packed_sample_fmt) X(kAvutil, av_log_set_level)     \
  X(kAvutil, av_malloc) X(kAvutil, av_match_name) X(kAvutil, av_sample_fmt_is_planar)        \
  X(kAvutil, av_strerror)                                                                    \
  X(kAvcodec, av_packet_alloc) X(kAvcodec, av_packet_free) X(kAvcodec, av_packet_unref)      \
  X(kAvcodec, avcodec_alloc_context3) X(kAvcodec, avcodec_find_decoder)                      \
  X(kAvcodec, avcodec_find_decoder_by_name) X(kAvcodec, avcodec_free_context)                \
  X(kAvcodec, avcodec_open2) X(kAvcodec, avcodec_parameters_to_context)                      \
  X(kAvcodec, avcodec_receive_frame) X(kAvcodec, avcodec_send_packet)                        \
  X(kAvformat, av_probe_input_buffer2) X(kAvformat, av_read_frame)                           \
  X(kAvformat, avformat_alloc_context) X(kAvformat, avformat_close_input)                    \
  X(kAvformat, avformat_find_stream_info) X(kAvformat, avformat_open_input)                  \
  X(kAvformat, avio_alloc_context) X(kAvformat, avio_context_free)

// Has one member per entry of the list above. open_ffmpeg binds from the same list, so a function
// added there is both declared and looked up.
struct Ffmpeg {
  VELTO_FFMPEG_FUNCTIONS(VELTO_LIBRARY_MEMBER)
};

std::expected<Ffmpeg, DecodeError> open_ffmpeg() {
  auto ff = utils::open_libraries<Ffmpeg>({kSonames[kAvutil], kSonames[kAvcodec], kSonames[kAvformat]},
                                          [](auto& bind, Ffmpeg& t) { VELTO_FFMPEG_FUNCTIONS(VELTO_LIBRARY_BIND) });
  if (!ff) return std::unexpected(DecodeError{std::move(ff.error().message), std::move(ff.error().cause)});
  // A process-wide FFmpeg setting: it silences the library's own messages, so problems surface
  // through return codes and av_text instead.
  ff->av_log_set_level(AV_LOG_QUIET);
  return *ff;
}

// Opens FFmpeg once, on the first call from any thread; a failure stays.
const std::expected<Ffmpeg, DecodeError>& load_ffmpeg() {
  static const std::expected<Ffmpeg, DecodeError> loaded = open_ffmpeg();
  return loaded;
}

// FFmpeg's functions, once decode_source has loaded them.
const Ffmpeg& ff() { return *load_ffmpeg(); }

// Falls back to the bare number for a code FFmpeg has no text for. It needs the loaded table, so
// it cannot describe a failure to load FFmpeg.
std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  if (ff().av_strerror(err, buf, sizeof buf) < 0) return "unknown error " + std::to_string(err);
  return buf;
}

// ----- I/O over our own file descriptor, or a block of memory -----

struct Source {
  int fd = -1;                          // the file, or -1 for memory
  std::span<const std::uint8_t> memory;  // read when fd < 0
  std::uint64_t pos = 0;                 // memory's read position
  // Closes the descriptor it owns, while memory is borrowed and must outlive the decode. Pass a
  // Source by reference, as here: a copy would close the same descriptor a second time.
  ~Source() {
    if (fd >= 0) ::close(fd);
  }
};

// An unknown size is reported as 0. The one caller uses it to cap the output reservation, so the
// cost is an output that grows as it goes, not a failed decode.
std::uint64_t source_size(const Source& io) {
  if (io.fd < 0) return io.memory.size();
  struct stat st {};
  if (::fstat(io.fd, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Read callback for FFmpeg's I/O context. A short count is fine, as FFmpeg asks again; the end of
// the data must be reported as AVERROR_EOF, not as 0.
int read_packet(void* opaque, std::uint8_t* buf, int size) {
  auto* io = static_cast<Source*>(opaque);
  if (io->fd < 0) {
    if (size <= 0) return 0;
    // A seek may have left the position past the end. Testing for that first also keeps the
    // unsigned subtraction below from wrapping around.
    if (io->pos >= io->memory.size()) return AVERROR_EOF;
    const std::size_t n =
        std::min<std::size_t>(static_cast<std::size_t>(size), io->memory.size() - io->pos);
    std::memcpy(buf, io->memory.data() + io->pos, n);
    io->pos += n;
    return static_cast<int>(n);
  }
  for (;;) {
    const ssize_t n = ::read(io->fd, buf, static_cast<std::size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    // A signal interrupted the read before any data arrived; trying again avoids failing a whole
    // decode over it.
    if (errno == EINTR) continue;
    return AVERROR(errno);
  }
}

// Seek callback for FFmpeg. AVSEEK_SIZE asks for the total size without moving the position, and
// AVSEEK_FORCE is a modifier bit that has to be masked off before `whence` can be compared or
// given to lseek.
std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
  auto* io = static_cast<Source*>(opaque);
  if (io->fd < 0) {
    const auto size = static_cast<std::int64_t>(io->memory.size());
    if (whence & AVSEEK_SIZE) return size;
    // Ends up zero or positive in each accepted case, so INT64_MAX - base cannot overflow, and
    // testing against it first keeps base + offset from overflowing either.
    std::int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET: base = 0; break;
      case SEEK_CUR: base = static_cast<std::int64_t>(io->pos); break;
      case SEEK_END: base = size; break;
      default: return AVERROR(EINVAL);
    }
    // lseek's rules: any position from 0 up, also past the end.
    if (offset > INT64_MAX - base || base + offset < 0) return AVERROR(EINVAL);
    io->pos = static_cast<std::uint64_t>(base + offset);
    return base + offset;
  }
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    if (::fstat(io->fd, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  whence &= ~AVSEEK_FORCE;
  const off_t r = ::lseek(io->fd, static_cast<off_t>(offset), whence);
  if (r < 0) return AVERROR(errno);
  return r;
}

// Frees the buffer through the context and not through the pointer first allocated, because FFmpeg
// may have replaced the buffer meanwhile. avio_context_free does not free it.
struct IoContextDeleter {
  void operator()(AVIOContext* ctx) const noexcept {
    if (ctx == nullptr) return;
    ff().av_freep(&ctx->buffer);
    ff().avio_context_free(&ctx);
  }
};
// Closes the demuxer but leaves the I/O context alone, because decode_source sets
// AVFMT_FLAG_CUSTOM_IO; IoContextDeleter takes care of that one.
struct FormatDeleter {
  void operator()(AVFormatContext* ctx) const noexcept { ff().avformat_close_input(&ctx); }
};
struct CodecDeleter {
  void operator()(AVCodecContext* ctx) const noexcept { ff().avcodec_free_context(&ctx); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const noexcept { ff().av_packet_free(&p); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const noexcept { ff().av_frame_free(&f); }
};

// The probe's hint: "probe.{ext}" when the file name has an extension that
// is valid text, else a name without one.
std::string hint_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  // A leading dot marks a hidden file, not an extension: "/a/talk.mp3" gives "probe.mp3", while
  // "/a/.mp3" gives "probe".
  if (name == ".." || dot == std::string::npos || dot == 0) return "probe";
  const std::string ext = name.substr(dot + 1);
  // Valid UTF-8 only.
  for (std::size_t i = 0; i < ext.size();) {
    const auto c = static_cast<unsigned char>(ext[i]);
    // The top bits of the lead byte give the length of the sequence: 0xC3 shifted right by 5 is 6,
    // so two bytes. Zero marks a byte that cannot start a sequence.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > ext.size()) return "probe";
    for (std::size_t k = 1; k < len; ++k) {
      // Continuation bytes have the form 10xxxxxx, so their top two bits read as 2.
      if ((static_cast<unsigned char>(ext[i + k]) >> 6) != 2) return "probe";
    }
    i += len;
  }
  return "probe." + ext;
}

// Planar or packed samples of one decoded frame to interleaved float.
bool convert_frame(const AVFrame& frame, int channels, std::vector<float>& out) {
  const auto fmt = static_cast<AVSampleFormat>(frame.format);
  const std::size_t n = static_cast<std::size_t>(frame.nb_samples);
  const std::size_t need = n * static_cast<std::size_t>(channels);
  // Grows but never shrinks, so one buffer serves all frames. It may be longer than this frame
  // needs, and the caller must go by the frame's own sample count.
  if (out.size() < need) out.resize(need);
  const bool planar = ff().av_sample_fmt_is_planar(fmt) != 0;
  // Folds each planar format into its packed twin, so the switch needs one case per sample type.
  const AVSampleFormat packed = ff().av_get_packed_sample_fmt(fmt);
  for (int c = 0; c < channels; ++c) {
    // extended_data is used because `data` has a fixed number of slots and cannot point to every
    // plane of a planar frame with many channels.
    const std::uint8_t* base = planar ? frame.extended_data[c] : frame.extended_data[0];
    for (std::size_t i = 0; i < n; ++i) {
      // For stereo, sample 3 of channel 1 is at index 3 * 2 + 1 = 7 in packed data, but at index 3
      // of its own plane in planar data.
      const std::size_t idx = planar ? i : i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c);
      float v = 0.0f;
      switch (packed) {
        case AV_SAMPLE_FMT_U8:
          // Unsigned 8-bit audio has its silence at 128: 0 becomes -1.0, 128 becomes 0.0 and 255
          // becomes 0.9921875.
          v = (static_cast<float>(base[idx]) - 128.0f) / 128.0f;
          break;
        case AV_SAMPLE_FMT_S16: {
          // Copied out bytewise, since a cast pointer would break the aliasing and alignment
          // rules.
          std::int16_t x;
          std::memcpy(&x, base + idx * 2, 2);
          v = static_cast<float>(x) / 32768.0f;
          break;
        }
        case AV_SAMPLE_FMT_S32: {
          std::int32_t x;
          std::memcpy(&x, base + idx * 4, 4);
          v = static_cast<float>(static_cast<double>(x) / 2147483648.0);
          break;
        }
        case AV_SAMPLE_FMT_S64: {
          std::int64_t x;
          std::memcpy(&x, base + idx * 8, 8);
          v = static_cast<float>(static_cast<double>(x) / 9223372036854775808.0);
          break;
        }
        case AV_SAMPLE_FMT_FLT:
          std::memcpy(&v, base + idx * 4, 4);
          break;
        case AV_SAMPLE_FMT_DBL: {
          double x;
          std::memcpy(&x, base + idx * 8, 8);
          v = static_cast<float>(x);
          break;
        }
        default:
          return false;
      }
      out[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = v;
    }
  }
  return true;
}

// Everything that depends on the source rate, so it is created with the first frame and not
// before. Without a resampler, mono frames go straight to `output`; with one they wait in
// `pending`. total_frames counts frames at the source rate in both cases, and the length limit and
// the final length are computed from it.
struct State {
  std::uint32_t source_rate = 0;
  std::vector<float> output;
  std::optional<velto::recorder::FftResampler> resampler;
  std::vector<float> pending;
  // Output frames still to be dropped from the front. It starts as the resampler's delay, so that
  // the result lines up with the start of the input.
  std::size_t skip = 0;
  std::uint64_t total_frames = 0;
  std::vector<float> scratch;  // one resampler call's output
};

// decode::resample: one call on pending[offset ..]; a partial call takes
// `partial` frames and pads the block with silence.
std::expected<std::size_t, DecodeError> resample(State& s, std::size_t offset,
                                                 std::optional<std::size_t> partial) {
  const std::size_t valid = partial ? std::min(*partial, kChunk) : kChunk;
  std::span<const float> in(s.pending.data() + offset, valid);
  auto n = s.resampler->process(in, valid, s.scratch);
  if (!n) return std::unexpected(err("Failed to resample: " + n.error().message));
  // The delay may span several calls: with 600 frames to skip, a call yielding 400 is dropped
  // whole and leaves 200 for the next one.
  const std::size_t drop = std::min(s.skip, *n);
  s.skip -= drop;
  s.output.insert(s.output.end(), s.scratch.begin() + static_cast<std::ptrdiff_t>(drop),
                  s.scratch.begin() + static_cast<std::ptrdiff_t>(*n));
  // Counts input frames consumed, not output produced, so the caller can advance its offset by it.
  return valid;
}

std::expected<std::vector<float>, DecodeError> finish_resampling(State& s) {
  // The source was already at 16 kHz, so nothing is pending or delayed and the output is complete.
  if (!s.resampler) return std::move(s.output);
  // ceil(total * 16000 / rate), exactly.
  const std::uint64_t whole = s.total_frames / s.source_rate;
  const std::uint64_t rest = s.total_frames % s.source_rate;
  // Whole seconds are split off so that the products stay small, and the remainder is rounded up.
  // 100000 frames at 44100 Hz are 2 whole seconds and 11800 frames: 32000 + 4282 = 36282 samples.
  const std::uint64_t expected =
      whole * kOutRate + (rest * kOutRate + s.source_rate - 1) / s.source_rate;
  // Fewer than kChunk frames are left here, because take drains full blocks. One partial call is
  // therefore enough; anything above a chunk would be cut off by the limit in resample.
  if (!s.pending.empty()) {
    auto r = resample(s, 0, s.pending.size());
    if (!r) return std::unexpected(r.error());
    s.pending.clear();
  }
  // The frames dropped at the front are missing at the end. Calls with no input feed silence and
  // push the delayed tail out; the loop relies on the resampler continuing to yield output for
  // them.
  while (s.output.size() < expected) {
    auto r = resample(s, 0, std::size_t{0});
    if (!r) return std::unexpected(r.error());
  }
  // Cuts off the surplus that came from padding the last blocks with silence.
  s.output.resize(static_cast<std::size_t>(expected));
  return std::move(s.output);
}

// Carries the decode from one frame to the next. The codec context is borrowed from decode_source
// and must outlive this object. `reserve` stays 0 when the container declares no usable length.
struct Decoder {
  std::string path;
  AVCodecContext* codec = nullptr;
  std::optional<State> state;
  std::vector<float> conversion;
  std::size_t reserve = 0;  // output samples expected

  // Takes one decoded frame. Returns an error to end the call.
  std::expected<void, DecodeError> take(const AVFrame& frame) {
    if (frame.sample_rate < 0) {
      return std::unexpected(
          err("Failed to set up resampling from 0 Hz: Input and output sample rates must both "
              "be > 0. Provided input: 0, provided output: 16000"));
    }
    const auto rate = static_cast<std::uint32_t>(frame.sample_rate);
    // A frame that reports no channels is taken as mono, which also keeps the averaging below from
    // dividing by zero.
    const int channels = std::max(1, frame.ch_layout.nb_channels);
    // The first frame fixes the source rate for the whole file. A later frame at another rate is
    // refused, since the resampler is built for a single input rate.
    if (!state) {
      State s;
      s.source_rate = rate;
      s.output.reserve(reserve);
      if (rate != kOutRate) {
        auto r = velto::recorder::FftResampler::create(rate, kOutRate, kChunk, kSubChunks, 1);
        if (!r) {
          return std::unexpected(err("Failed to set up resampling from " + std::to_string(rate) +
                                     " Hz: " + r.error().message));
        }
        s.skip = r->output_delay();
        s.scratch.assign(r->max_output_frames(), 0.0f);
        s.resampler.emplace(std::move(*r));
        s.pending.reserve(2048);
      }
      state.emplace(std::move(s));
    } else if (rate != state->source_rate) {
      return std::unexpected(err("The file's sample rate changes partway through"));
    }
    State& s = *state;
    // Comes after the state is set up, so a file whose frames are all empty gives an empty result
    // and not the "no audio" error.
    if (frame.nb_samples <= 0) return {};
    if (!convert_frame(frame, channels, conversion)) {
      return std::unexpected(err("Failed to decode the file: unsupported sample format"));
    }
    const std::size_t frames = static_cast<std::size_t>(frame.nb_samples);
    std::vector<float>& dst = s.resampler ? s.pending : s.output;
    const std::size_t c = static_cast<std::size_t>(channels);
    for (std::size_t i = 0; i < frames; ++i) {
      // Negative zero is the neutral start for a float sum: -0.0 + x gives x back exactly, also
      // when x is -0.0, so mono input passes through unchanged. Several channels are averaged: 0.5
      // and -0.25 give 0.125.
      float sum = -0.0f;
      for (std::size_t k = 0; k < c; ++k) sum += conversion[i * c + k];
      dst.push_back(sum / static_cast<float>(c));
    }
    s.total_frames += frames;
    // Counts what was really decoded, so it also holds for files that declare no length or too
    // short a one. At 48000 Hz each allowed minute is 2,880,000 frames.
    if (s.total_frames > static_cast<std::uint64_t>(kMaxMinutes) * 60u * s.source_rate) {
      return std::unexpected(err(kTooLong));
    }
    // 2500 pending frames make two calls and leave 452. The used part is erased once after the
    // loop, so the leftovers are moved a single time.
    if (s.resampler && s.pending.size() >= kChunk) {
      std::size_t offset = 0;
      do {
        auto used = resample(s, offset, std::nullopt);
        if (!used) return std::unexpected(used.error());
        offset += *used;
      } while (s.pending.size() - offset >= kChunk);
      s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    return {};
  }

  // Receives every frame the decoder has ready.
  std::expected<void, DecodeError> drain(AVFrame* frame) {
    for (;;) {
      const int r = ff().avcodec_receive_frame(codec, frame);
      // EAGAIN means the decoder wants another packet, AVERROR_EOF that it is fully flushed. Both
      // end this round normally.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
      if (r == AVERROR_INVALIDDATA) {
        velto::log::warn(kTarget, "Skipping an undecodable packet: {}", av_text(r));
        continue;
      }
      if (r < 0) return std::unexpected(err("Failed to decode the file: " + av_text(r)));
      auto ok = take(*frame);
      // Released before the result is checked, so the frame can be reused whether or not take
      // succeeded.
      ff().av_frame_unref(frame);
      if (!ok) return ok;
    }
  }
};

// Decodes what `io` reads; `path` names it in the probe's hint and the log.
std::expected<std::vector<float>, DecodeError> decode_source(Source& io, const std::string& path) {
  // Has to come first: ff() dereferences the loaded table without a check, and the deleters below
  // call through it too.
  if (const auto& loaded = load_ffmpeg(); !loaded) return std::unexpected(loaded.error());
  // Allocated with FFmpeg's allocator because FFmpeg may free or replace it. It belongs to this
  // function until the I/O context exists, hence the av_free on the failure path below.
  auto* buffer = static_cast<std::uint8_t*>(ff().av_malloc(kIoBuffer));
  if (buffer == nullptr) return std::unexpected(err("Failed to read the file: out of memory"));
  std::unique_ptr<AVIOContext, IoContextDeleter> avio(ff().avio_alloc_context(
      buffer, static_cast<int>(kIoBuffer), 0, &io, &read_packet, nullptr, &seek));
  if (!avio) {
    ff().av_free(buffer);
    return std::unexpected(err("Failed to read the file: out of memory"));
  }

  const std::string hint = hint_name(path);
  const AVInputFormat* format = nullptr;
  int r = ff().av_probe_input_buffer2(avio.get(), &format, hint.c_str(), nullptr, 0, 0);
  if (r < 0 || format == nullptr) {
    return std::unexpected(
        err("Not a supported audio or video file: " + (r < 0 ? av_text(r) : "unknown format")));
  }
  bool accepted = false;
  for (const char* name : kFormats) {
    // The demuxer's name may be a comma-separated list, and av_match_name looks for an entry in
    // it: "mov" matches "mov,mp4,m4a,3gp,3g2,mj2".
    if (ff().av_match_name(name, format->name) != 0) accepted = true;
  }
  if (!accepted) {
    return std::unexpected(err(std::string("Not a supported audio or video file: unsupported "
                                           "container (") + format->name + ")"));
  }

  AVFormatContext* raw_fmt = ff().avformat_alloc_context();
  if (raw_fmt == nullptr) return std::unexpected(err("Failed to read the file: out of memory"));
  raw_fmt->pb = avio.get();
  // Tells FFmpeg that the I/O context is ours, so closing the demuxer does not close it as well.
  raw_fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVDictionary* opts = nullptr;
  // Nothing but our own I/O: no nested files, no network.
  ff().av_dict_set(&opts, "protocol_whitelist", "none", 0);
  r = ff().avformat_open_input(&raw_fmt, hint.c_str(), format, &opts);
  // FFmpeg leaves the options it did not use in the dictionary, so it is freed on success and
  // failure alike.
  ff().av_dict_free(&opts);
  if (r < 0) {
    // avformat_open_input frees the context on failure.
    return std::unexpected(err("Not a supported audio or video file: " + av_text(r)));
  }
  // Declared after `avio` so that it is destroyed first: the demuxer still points to the I/O
  // context while it is being closed.
  std::unique_ptr<AVFormatContext, FormatDeleter> fmt(raw_fmt);
  // Reads a little ahead so the streams' codecs are known exactly (MPEG audio
  // layers are told apart here). A failure is not fatal: the packets decide.
  (void)ff().avformat_find_stream_info(fmt.get(), nullptr);

  // The first audio stream with a known codec is taken, so video streams and further audio tracks
  // are passed over.
  int track = -1;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVCodecParameters* par = fmt->streams[i]->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE) {
      track = static_cast<int>(i);
      break;
    }
  }
  if (track < 0) return std::unexpected(err("The file has no audio track"));
  const AVCodecParameters* par = fmt->streams[track]->codecpar;
  const std::string unsupported =
      "The file's audio format is not supported: unsupported feature: core (codec):unsupported "
      "codec";
  if (!codec_supported(par->codec_id)) return std::unexpected(err(unsupported));
  // A container that declares more than the limit is refused before reading;
  // the running count below catches the rest.
  double seconds = -1.0;
  {
    const AVStream* st = fmt->streams[track];
    // The track's own duration is preferred and counts in its time base: 441000 units of 1/44100 s
    // are 10 s. The container's duration counts in units of AV_TIME_BASE. With neither, `seconds`
    // stays negative, and nothing is refused or reserved on its account.
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
      seconds = static_cast<double>(st->duration) * av_q2d(st->time_base);
    } else if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0) {
      seconds = static_cast<double>(fmt->duration) / AV_TIME_BASE;
    }
    if (seconds > static_cast<double>(kMaxMinutes) * 60.0) {
      return std::unexpected(err(kTooLong));
    }
  }
  const AVCodec* codec = nullptr;
  // Opus goes to libopus when the installed FFmpeg was built with it, and otherwise to whichever
  // decoder FFmpeg picks for the codec.
  if (par->codec_id == AV_CODEC_ID_OPUS) codec = ff().avcodec_find_decoder_by_name("libopus");
  if (codec == nullptr) codec = ff().avcodec_find_decoder(par->codec_id);
  if (codec == nullptr) return std::unexpected(err(unsupported));
  std::unique_ptr<AVCodecContext, CodecDeleter> ctx(ff().avcodec_alloc_context3(codec));
  if (!ctx) return std::unexpected(err("The file's audio format is not supported: out of memory"));
  r = ff().avcodec_parameters_to_context(ctx.get(), par);
  if (r >= 0) {
    // Gives the decoder the unit of the packets' timestamps. The codec parameters do not carry it,
    // so it is set by hand before the decoder is opened.
    ctx->pkt_timebase = fmt->streams[track]->time_base;
    r = ff().avcodec_open2(ctx.get(), codec, nullptr);
  }
  if (r < 0) {
    return std::unexpected(err("The file's audio format is not supported: " + av_text(r)));
  }

  std::unique_ptr<AVPacket, PacketDeleter> packet(ff().av_packet_alloc());
  std::unique_ptr<AVFrame, FrameDeleter> frame(ff().av_frame_alloc());
  if (!packet || !frame) return std::unexpected(err("Failed to decode the file: out of memory"));
  Decoder dec;
  dec.path = path;
  dec.codec = ctx.get();
  // The declared length sizes the output once instead of growing it by
  // copies; a declaration is only a hint, so at most 30 minutes are reserved,
  // and no more than the file's size can hold (a header of a few bytes may
  // claim hours).
  if (seconds > 0.0) {
    // 10 declared seconds give 160000 samples plus one spare second, 176000 in all, so a slightly
    // low declaration does not force a reallocation. A 1000-byte file is still held to 32000.
    const auto declared = static_cast<std::size_t>(std::min(seconds, 1800.0) * kOutRate) + kOutRate;
    dec.reserve = static_cast<std::size_t>(
        std::min<std::uint64_t>(declared, source_size(io) * kReservePerByte));
  }

  for (;;) {
    r = ff().av_read_frame(fmt.get(), packet.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) return std::unexpected(err("Failed to read the file: " + av_text(r)));
    // Packets of the other streams are released at once, without reaching the decoder.
    if (packet->stream_index != track) {
      ff().av_packet_unref(packet.get());
      continue;
    }
    r = ff().avcodec_send_packet(ctx.get(), packet.get());
    // The decoder keeps its own reference to the data it accepted, so the packet can be released
    // before the result is examined, which covers all the exits below.
    ff().av_packet_unref(packet.get());
    if (r == AVERROR_INVALIDDATA) {
      velto::log::warn(kTarget, "Skipping an undecodable packet: {}", av_text(r));
      continue;
    }
    if (r < 0 && r != AVERROR(EAGAIN)) {
      return std::unexpected(err("Failed to decode the file: " + av_text(r)));
    }
    if (auto ok = dec.drain(frame.get()); !ok) return std::unexpected(ok.error());
  }
  // Frames the decoder still holds.
  if (ff().avcodec_send_packet(ctx.get(), nullptr) >= 0) {
    // The null packet has switched the decoder to flushing, so this round runs until AVERROR_EOF.
    if (auto ok = dec.drain(frame.get()); !ok) return std::unexpected(ok.error());
  }

  // Without a state not one frame came out of the decoder, for instance because each packet was
  // skipped as undecodable.
  if (!dec.state) return std::unexpected(err("The file has no audio"));
  State& s = *dec.state;
  velto::log::debug(kTarget, "Decoded {:.1f}s of audio at {} Hz from {}",
                    static_cast<double>(s.total_frames) / static_cast<double>(s.source_rate),
                    s.source_rate, path);
  return finish_resampling(s);
}

}  // namespace

std::expected<std::vector<float>, DecodeError> decode_audio_file(const std::string& path) {
  auto fd = open_regular_file(path);
  if (!fd)
    return std::unexpected(DecodeError{"Failed to open " + utils::quote_bounded(path, utils::kQuotePathChars), fd.error()});
  // Takes over the descriptor and closes it on each way out. It lives in this frame, so it
  // outlasts the I/O context in decode_source that points to it.
  Source io;
  io.fd = *fd;
  return decode_source(io, path);
}

// The bytes are read in place and must stay valid until the call returns. `name` is not opened: it
// supplies the extension for the probe and appears in the log.
std::expected<std::vector<float>, DecodeError> decode_audio_memory(std::span<const std::uint8_t> bytes,
                                                                   const std::string& name) {
  Source io;
  io.memory = bytes;
  return decode_source(io, name);
}

}  // namespace velto::audio_toolkit::decode

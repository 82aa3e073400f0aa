/*
 * Encodes interleaved 16-bit samples into a complete FLAC stream held in a string. encode_flac
 * configures a libFLAC encoder, starts it with three callbacks that share one Sink, feeds it
 * widened chunks and finishes it. The Sink behaves like a small seekable file in memory. The bytes
 * may be taken only after a successful finish, which writes the last block and goes back to
 * complete the header.
 */
#include "improvement/flac.hpp"

#include <FLAC/stream_encoder.h>

#include <cstring>
#include <memory>
#include <vector>

namespace velto::improve {

namespace {

// The stream being written: the encoder seeks back to the start at the end
// to complete STREAMINFO.
struct Sink {
  std::string bytes;
  // Where the next write lands; it is below bytes.size() after a seek back.
  std::size_t pos = 0;
};

FLAC__StreamEncoderWriteStatus on_write(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t n, uint32_t,
                                        uint32_t, void* client) {
  auto* s = static_cast<Sink*>(client);
  // Grows only when the write passes the end, so that rewriting the header keeps the audio after
  // it: with 1000 bytes held, 34 bytes written at position 8 leave the size at 1000.
  if (s->pos + n > s->bytes.size()) s->bytes.resize(s->pos + n);
  std::memcpy(s->bytes.data() + s->pos, buffer, n);
  s->pos += n;
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus on_seek(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* client) {
  auto* s = static_cast<Sink*>(client);
  // Seeking to exactly the end is allowed and appends; beyond it, the next write would leave a gap
  // of zero bytes.
  if (offset > s->bytes.size()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
  s->pos = static_cast<std::size_t>(offset);
  return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus on_tell(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* client) {
  *offset = static_cast<const Sink*>(client)->pos;
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

struct EncoderDelete {
  void operator()(FLAC__StreamEncoder* e) const { FLAC__stream_encoder_delete(e); }
};

std::string state_text(FLAC__StreamEncoder* e) {
  return FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(e)];
}

}  // namespace

std::expected<std::string, std::string> encode_flac(std::span<const std::int16_t> samples, unsigned channels,
                                                    unsigned sample_rate) {
  std::unique_ptr<FLAC__StreamEncoder, EncoderDelete> enc(FLAC__stream_encoder_new());
  if (!enc) return std::unexpected(std::string("the FLAC encoder could not be created"));
  // Zero channels is tested first because the remainder would divide by it. Seven samples in two
  // channels are refused, as the last frame would be half empty.
  if (channels == 0 || samples.size() % channels != 0)
    return std::unexpected(std::string("the samples do not fill every channel"));
  // The level sets a block size of its own, so it comes first.
  const bool set = FLAC__stream_encoder_set_compression_level(enc.get(), 5) &&
                   FLAC__stream_encoder_set_channels(enc.get(), channels) &&
                   FLAC__stream_encoder_set_bits_per_sample(enc.get(), 16) &&
                   FLAC__stream_encoder_set_sample_rate(enc.get(), sample_rate) &&
                   FLAC__stream_encoder_set_blocksize(enc.get(), kFlacBlockSize) &&
                   FLAC__stream_encoder_set_total_samples_estimate(enc.get(), samples.size() / channels);
  if (!set) return std::unexpected(state_text(enc.get()));
  Sink sink;
  // A starting guess of one byte per 16-bit sample, half the raw size; the string still grows when
  // the stream needs more.
  sink.bytes.reserve(samples.size());
  const FLAC__StreamEncoderInitStatus init =
      FLAC__stream_encoder_init_stream(enc.get(), on_write, on_seek, on_tell, nullptr, &sink);
  // libFLAC checks settings such as the channel count here. The encoder-error status only says
  // that the encoder's own state holds the detail, hence the two sources of text.
  if (init != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    if (init == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR) return std::unexpected(state_text(enc.get()));
    return std::unexpected(std::string(FLAC__StreamEncoderInitStatusString[init]));
  }
  // libFLAC takes 32-bit samples, so the input is widened piece by piece instead of all at once.
  // The call counts frames, not samples: 20000 stereo frames go in as 8192, 8192 and 3616.
  constexpr std::size_t kChunkFrames = 8192;
  std::vector<FLAC__int32> wide(kChunkFrames * channels);
  const std::size_t frames = samples.size() / channels;
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min(kChunkFrames, frames - done);
    const std::int16_t* src = samples.data() + done * channels;
    for (std::size_t i = 0; i < n * channels; ++i) wide[i] = src[i];
    if (!FLAC__stream_encoder_process_interleaved(enc.get(), wide.data(), static_cast<uint32_t>(n))) {
      // Read before the finish, which resets the encoder's state and would lose the reason.
      std::string why = state_text(enc.get());
      // Finished while the sink still exists: the sink is destroyed before the encoder, and
      // deleting an unfinished encoder finishes it.
      FLAC__stream_encoder_finish(enc.get());
      return std::unexpected(std::move(why));
    }
    done += n;
  }
  if (!FLAC__stream_encoder_finish(enc.get())) return std::unexpected(state_text(enc.get()));
  return std::move(sink.bytes);
}

}  // namespace velto::improve

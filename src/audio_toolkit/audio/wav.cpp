/*
 * Writes float samples as 16 kHz mono 16-bit PCM WAVE files, and reads WAVE headers and integer
 * samples of up to 16 bits back. The writer streams header and samples through one buffer with the
 * size fields at 0, patches them once the data is out, then syncs the file and its directory. Both
 * ways of opening a reader fill an Impl and hand it to parse, which walks the chunks and stops at
 * the first data byte. The sample readers carry on from there and share one position, so calls to
 * them can be mixed. The recording checks compare the parsed header with an expected count and the
 * size of the source, without reading samples.
 */
#include "audio_toolkit/audio/wav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include "audio_toolkit/audio/file_open.hpp"
#include "logging/log.hpp"
#include "utils/fd_io.hpp"
#include "utils/files.hpp"

namespace velto::audio_toolkit::wav {

namespace {

constexpr std::string_view kTarget = "velto_app_lib::audio_toolkit::audio::utils";
// Size of the writer's block and of the descriptor's read buffer. It has to hold the 44-byte
// header and stay even, so that 2-byte samples fill a block exactly.
constexpr std::size_t kBufferSize = 8192;

WavError io_error(int err) { return WavError{errno_text(err)}; }
WavError ill_formed(std::string_view reason) {
  return WavError{"Ill-formed WAVE file: " + std::string(reason)};
}

// The put and get helpers spell out WAVE's little-endian order byte by byte, so the result does
// not depend on the machine. 32000 (0x7D00) is stored by put_u32 as 00 7D 00 00.
void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t get_u32(const std::uint8_t* p) {
  // Each byte is widened before its shift: p[3] << 24 on a plain int could run into the sign bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Sets err only on failure, so a caller can pass the same err through several steps and still hold
// the first failure's value if it stops there.
bool write_all(int fd, const std::uint8_t* data, std::size_t len, int& err) {
  const auto written = utils::write_all(fd, std::as_bytes(std::span(data, len)));
  if (!written) err = written.error();
  return written.has_value();
}

// Overwrites four bytes at a fixed offset without moving the descriptor's file position. A short
// write resumes at offset + done, and an interrupted one is repeated.
bool pwrite_u32(int fd, std::uint32_t value, off_t offset, int& err) {
  std::uint8_t b[4];
  put_u32(b, value);
  std::size_t done = 0;
  while (done < 4) {
    const ssize_t n = ::pwrite(fd, b + done, 4 - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Debug form of a path: quoted, with backslashes and quotes escaped.
std::string quoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::int16_t to_pcm16(float x) noexcept {
  // NaN has to go first: std::clamp would let it through, and converting it to an integer is
  // undefined. Infinities are caught by the clamp.
  if (std::isnan(x)) return 0;
  // Scaling by 32767 maps 1.0 to 32767 and -1.0 to -32767; -32768 is reached only by input
  // slightly below -1.0. 0.5 gives 16383.5, which becomes 16383.
  float v = x * 32767.0f;
  v = std::clamp(v, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(v);  // truncates toward zero
}

std::expected<void, WavError> write_wav(const std::string& path, std::span<const float> samples) {
  // Checked before the open, because O_TRUNC would already have emptied an existing file at the
  // path.
  if (samples.size() > kMaxWavSamples) {
    return std::unexpected(WavError{"too much audio for a WAV file: " +
                                    std::to_string(samples.size()) + " samples (at most " +
                                    std::to_string(kMaxWavSamples) + ")"});
  }
  // O_NONBLOCK so that a FIFO at the path cannot hold the open; anything but
  // a regular file is refused.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return std::unexpected(io_error(errno));
  {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return std::unexpected(WavError{"not a regular file"});
    }
    // Only the open needed O_NONBLOCK; the writes below go through a blocking descriptor.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  std::array<std::uint8_t, kBufferSize> buf{};
  std::size_t used = 0;
  std::uint32_t data_bytes = 0;
  int err = 0;
  bool ok = true;

  // Header with both size fields 0; patched at the end.
  std::uint8_t* h = buf.data();
  // The fixed 44-byte layout: RIFF tag and size, a 16-byte fmt chunk (format 1, one channel, 16000
  // Hz, 32000 bytes per second, 2 bytes per frame, 16 bits), then the data chunk's tag and size.
  // The offsets 4 and 40 are the ones patched later.
  std::memcpy(h, "RIFF", 4);
  put_u32(h + 4, 0);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);
  put_u16(h + 22, 1);
  put_u32(h + 24, 16000);
  put_u32(h + 28, 32000);
  put_u16(h + 32, 2);
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, 0);
  used = 44;

  // Becomes true once the block that starts with the header has gone out in full. Before that the
  // file may be shorter than a header, and the failure path leaves its size fields alone.
  bool header_written = false;
  for (float x : samples) {
    // Flushes when the next sample would not fit. The first block holds 4074 samples after the
    // header (44 + 2 * 4074 = 8192), later ones 4096.
    if (used + 2 > buf.size()) {
      ok = write_all(fd, buf.data(), used, err);
      if (!ok) break;
      header_written = true;
      used = 0;
    }
    put_u16(buf.data() + used, static_cast<std::uint16_t>(to_pcm16(x)));
    used += 2;
    data_bytes += 2;
  }
  if (ok) {
    // Writes the remainder, which for short or empty input is also the first block and carries the
    // header.
    ok = write_all(fd, buf.data(), used, err);
    if (ok) header_written = true;
  }
  // The RIFF size counts what follows its own field: the 44 header bytes less 8, plus the data.
  // 16000 samples give 32000 data bytes and a RIFF size of 32036.
  if (ok) ok = pwrite_u32(fd, 36 + data_bytes, 4, err);
  if (ok) ok = pwrite_u32(fd, data_bytes, 40, err);
  // The caller points a history entry at the file once this returns: its
  // bytes are on the disk before that.
  if (ok && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    // EINVAL and EROFS are let through above, since they report a file that does not support
    // syncing. Other sync errors fail the whole save.
    ok = false;
    err = errno;
  }
  if (!ok) {
    if (header_written) {
      // Best effort: describe what did reach the file.
      struct stat st {};
      if (::fstat(fd, &st) == 0 && st.st_size >= 44) {
        // The sizes come from the file's real length, not from data_bytes, which also counts
        // samples still in the buffer. An odd trailing byte is half a sample and is left out: a
        // file of 8193 bytes announces 8148 data bytes.
        const auto written = static_cast<std::uint64_t>(st.st_size) - 44;
        const auto bytes = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(written - written % 2, kMaxWavSamples * 2));
        // Errors of this repair are dropped, so that the caller gets the failure that stopped the
        // save.
        int ignored = 0;
        (void)pwrite_u32(fd, 36 + bytes, 4, ignored);
        (void)pwrite_u32(fd, bytes, 40, ignored);
      }
    }
    ::close(fd);
    return std::unexpected(io_error(err));
  }
  // A close can report a write error that was held back until now, so its result counts as well.
  if (::close(fd) != 0) return std::unexpected(io_error(errno));
  // ... and so is its name.
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent path, which stands for the current directory. If this
  // sync fails the caller gets an error although the complete file is in place.
  if (auto synced = utils::sync_directory(parent.empty() ? std::filesystem::path(".") : parent); !synced)
    return std::unexpected(io_error(synced.error().error));
  velto::log::debug(kTarget, "Saved WAV file: {}", quoted(path));
  return {};
}

// ---------------------------------------------------------------------------
// Reader

struct WavReader::Impl {
  // The source: a file descriptor, or (fd < 0) a block of memory the caller
  // keeps alive; only refill and skip tell them apart, the parser and the
  // sample readers are the same for both.
  int fd = -1;
  std::span<const std::uint8_t> memory;
  WavSpec spec;
  // Samples over all channels, as announced by the data chunk's header; the source may hold fewer.
  std::uint32_t len = 0;
  std::uint32_t data_bytes = 0;
  std::uint64_t data_offset = 0;
  std::uint64_t file_size = 0;
  // Samples handed out so far, over all channels. It stays at or below len, which the subtraction
  // in read_i16 relies on.
  std::uint32_t samples_read = 0;
  std::vector<std::uint8_t> buf;  // the descriptor's read buffer
  const std::uint8_t* view = nullptr;  // the bytes at hand: buf, or the memory itself
  // The bytes from pos up to fill are at hand but not yet handed out; pos == fill means that a
  // refill is due. For a descriptor, the kernel's position is ahead of offset by fill - pos.
  std::size_t pos = 0;
  std::size_t fill = 0;
  std::uint64_t offset = 0;  // source offset of the next byte to hand out

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  // Makes the source's next bytes (from `offset`) the bytes at hand: false
  // with err = 0 at the end, with err set on a read error. Memory is handed
  // out in place, all of what remains at once.
  bool refill(int& err) {
    if (fd < 0) {
      if (offset >= memory.size()) {
        err = 0;
        return false;
      }
      view = memory.data() + offset;
      pos = 0;
      fill = static_cast<std::size_t>(memory.size() - offset);
      return true;
    }
    // Allocated on the first read from a descriptor, so a reader over memory never needs it.
    if (buf.empty()) buf.resize(kBufferSize);
    ssize_t got;
    do {
      got = ::read(fd, buf.data(), buf.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      err = errno;
      return false;
    }
    if (got == 0) {
      err = 0;
      return false;
    }
    view = buf.data();
    pos = 0;
    fill = static_cast<std::size_t>(got);
    return true;
  }

  // Reads exactly n bytes. Returns false with err = 0 at an early end.
  bool read_exact(std::uint8_t* out, std::size_t n, int& err) {
    // Copies across as many refills as it takes. On failure the bytes already copied stay
    // consumed, and offset has moved past them.
    while (n > 0) {
      if (pos == fill && !refill(err)) return false;
      const std::size_t take = std::min(n, fill - pos);
      std::memcpy(out, view + pos, take);
      pos += take;
      out += take;
      n -= take;
      offset += take;
    }
    return true;
  }

  // Moves forward n bytes without reading them, first within the bytes at hand, then by seeking.
  // At offset 100 with 50 bytes at hand, a skip of 200 uses up the 50 and seeks to 300. Returns
  // false with err = 0 when the target lies past file_size.
  bool skip(std::uint64_t n, int& err) {
    const std::uint64_t in_buf = fill - pos;
    if (n <= in_buf) {
      pos += static_cast<std::size_t>(n);
      offset += n;
      return true;
    }
    n -= in_buf;
    offset += in_buf;
    // The bytes at hand are now behind the new position; emptying them makes the next read refill
    // from offset.
    pos = fill = 0;
    // A seek past the end would succeed, so the end has to be tested here. Landing exactly on it
    // is allowed.
    if (offset + n > file_size) {
      err = 0;
      return false;
    }
    offset += n;
    if (fd >= 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
      err = errno;
      return false;
    }
    return true;
  }
};

namespace {

// Turns the err = 0 convention of read_exact and skip into an error text: 0 means the source ended
// early, anything else is an errno value.
WavError short_read(int err) {
  if (err != 0) return io_error(err);
  return WavError{"unexpected end of file"};
}

}  // namespace

WavReader::WavReader(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because destroying an Impl needs its full
// definition. A moved-from reader has no Impl and may only be destroyed or assigned to.
WavReader::WavReader(WavReader&&) noexcept = default;
WavReader& WavReader::operator=(WavReader&&) noexcept = default;
WavReader::~WavReader() = default;

const WavSpec& WavReader::spec() const noexcept { return impl_->spec; }
std::uint32_t WavReader::len() const noexcept { return impl_->len; }
std::uint32_t WavReader::data_bytes() const noexcept { return impl_->data_bytes; }
std::uint64_t WavReader::data_offset() const noexcept { return impl_->data_offset; }
std::uint64_t WavReader::file_size() const noexcept { return impl_->file_size; }

std::expected<WavReader, WavError> WavReader::open(const std::string& path) {
  auto fd = open_regular_file(path);
  if (!fd) return std::unexpected(WavError{fd.error()});
  auto impl = std::make_unique<Impl>();
  // From here on Impl's destructor closes the descriptor, so the error returns here and in parse
  // need no close of their own.
  impl->fd = *fd;
  struct stat st {};
  if (::fstat(impl->fd, &st) != 0) return std::unexpected(io_error(errno));
  impl->file_size = static_cast<std::uint64_t>(st.st_size);
  return parse(std::move(impl));
}

std::expected<WavReader, WavError> WavReader::open_memory(std::span<const std::uint8_t> bytes) {
  auto impl = std::make_unique<Impl>();
  impl->memory = bytes;
  impl->file_size = bytes.size();
  return parse(std::move(impl));
}

std::expected<WavReader, WavError> WavReader::parse(std::unique_ptr<Impl> impl) {
  int err = 0;
  std::uint8_t head[12];
  if (!impl->read_exact(head, 4, err)) {
    if (err != 0) return std::unexpected(io_error(err));
    return std::unexpected(ill_formed("no RIFF tag found"));
  }
  if (std::memcmp(head, "RIFF", 4) != 0) return std::unexpected(ill_formed("no RIFF tag found"));
  // The tag is read apart from the rest so that a source too short for either gets the matching
  // message. The RIFF size at head + 4 is not compared with anything.
  if (!impl->read_exact(head + 4, 8, err)) {
    if (err != 0) return std::unexpected(io_error(err));
    return std::unexpected(ill_formed("no WAVE tag found"));
  }
  if (std::memcmp(head + 8, "WAVE", 4) != 0) {
    return std::unexpected(ill_formed("no WAVE tag found"));
  }

  bool have_fmt = false;
  std::uint16_t block_align = 0;
  // Walks the chunks in file order, skipping unknown ones, until the data chunk is found or an
  // error ends the walk. Whatever follows the data chunk is not looked at.
  for (;;) {
    std::uint8_t ch[8];
    if (!impl->read_exact(ch, 8, err)) {
      if (err != 0) return std::unexpected(io_error(err));
      return std::unexpected(ill_formed(have_fmt ? "missing data chunk" : "missing fmt chunk"));
    }
    const std::uint32_t len = get_u32(ch + 4);
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      if (len < 16) return std::unexpected(ill_formed("invalid fmt chunk size"));
      std::uint8_t f[16];
      if (!impl->read_exact(f, 16, err)) return std::unexpected(short_read(err));
      std::uint16_t tag = get_u16(f);
      const std::uint16_t channels = get_u16(f + 2);
      const std::uint32_t rate = get_u32(f + 4);
      block_align = get_u16(f + 12);
      std::uint16_t bits = get_u16(f + 14);
      std::uint64_t rest = len - 16;
      if (tag == 0xFFFE) {
        // WAVE_FORMAT_EXTENSIBLE: cbSize, valid bits, channel mask, sub-format GUID.
        if (len < 40) return std::unexpected(ill_formed("invalid fmt chunk size"));
        std::uint8_t x[24];
        if (!impl->read_exact(x, 24, err)) return std::unexpected(short_read(err));
        rest -= 24;
        const std::uint16_t valid_bits = get_u16(x + 2);
        tag = get_u16(x + 8);  // first two bytes of the sub-format GUID
        if (valid_bits != 0 && valid_bits < bits) bits = valid_bits;
      }
      if (channels == 0) return std::unexpected(ill_formed("file contains zero channels"));
      if (rate == 0) return std::unexpected(ill_formed("sample rate is 0"));
      if (bits == 0) return std::unexpected(ill_formed("bits per sample is 0"));
      if (tag != 1 && tag != 3) {
        return std::unexpected(
            WavError{"Unsupported WAVE file: format tag " + std::to_string(tag)});
      }
      // Bytes per sample as stored, from the header's own bit count rather than the valid bits: 20
      // valid bits in a 24-bit container still take 3 bytes. For 16-bit stereo this gives 2, and
      // block align must be 4.
      const std::uint32_t container = (static_cast<std::uint32_t>(get_u16(f + 14)) + 7) / 8;
      if (block_align == 0 || block_align != container * channels) {
        return std::unexpected(
            ill_formed("block align does not match the channels and sample size"));
      }
      if (tag == 3 && bits != 32 && bits != 64) {
        return std::unexpected(WavError{"Unsupported WAVE file: float samples of " +
                                        std::to_string(bits) + " bits"});
      }
      if (tag == 1 && bits > 32) {
        return std::unexpected(WavError{"Unsupported WAVE file: integer samples of " +
                                        std::to_string(bits) + " bits"});
      }
      impl->spec = WavSpec{channels, rate, bits, tag == 3 ? SampleFormat::Float : SampleFormat::Int};
      have_fmt = true;
      // Chunks are padded to an even length, and the pad byte is not part of len. A fmt chunk of
      // 17 bytes leaves 1 byte to skip plus 1 of padding.
      if (!impl->skip(rest + (len & 1u), err)) return std::unexpected(short_read(err));
    } else if (std::memcmp(ch, "data", 4) == 0) {
      if (!have_fmt) return std::unexpected(ill_formed("missing fmt chunk"));
      // Cannot be zero: the fmt branch accepted block align only as a nonzero multiple of the
      // channel count.
      const std::uint32_t bytes_per_sample = block_align / impl->spec.channels;
      if (len % bytes_per_sample != 0) {
        return std::unexpected(ill_formed("data chunk length is not a multiple of sample size"));
      }
      const std::uint32_t count = len / bytes_per_sample;
      // Refuses a partial frame: 6 bytes of 16-bit stereo are 3 whole samples, but not a whole
      // number of frames.
      if (count % impl->spec.channels != 0) {
        return std::unexpected(ill_formed("invalid data chunk length"));
      }
      // The announced length is taken without comparing it with the source's size, so a truncated
      // file still opens; len_on_disk tells how much is really there.
      impl->len = count;
      impl->data_bytes = len;
      impl->data_offset = impl->offset;
      return WavReader(std::move(impl));
    } else {
      if (!impl->skip(static_cast<std::uint64_t>(len) + (len & 1u), err)) {
        return std::unexpected(short_read(err));
      }
    }
  }
}

std::expected<std::optional<std::int16_t>, WavError> WavReader::read_sample_i16() {
  Impl& s = *impl_;
  if (s.spec.sample_format != SampleFormat::Int || s.spec.bits_per_sample > 16) {
    return std::unexpected(WavError{"sample has more bits than the destination type"});
  }
  // The announced end gives an empty optional, not an error. A source that ends before it gives
  // "unexpected end of file" from the read below.
  if (s.samples_read >= s.len) return std::optional<std::int16_t>{};
  int err = 0;
  std::int16_t value = 0;
  if (s.spec.bits_per_sample <= 8) {
    std::uint8_t b;
    if (!s.read_exact(&b, 1, err)) return std::unexpected(short_read(err));
    // WAVE stores samples of up to 8 bits unsigned around 128: 0 becomes -128 and 255 becomes 127.
    // They are not scaled up to the 16-bit range.
    value = static_cast<std::int16_t>(static_cast<int>(b) - 128);
  } else {
    std::uint8_t b[2];
    if (!s.read_exact(b, 2, err)) return std::unexpected(short_read(err));
    value = static_cast<std::int16_t>(get_u16(b));
  }
  ++s.samples_read;
  return std::optional<std::int16_t>{value};
}

std::expected<std::size_t, WavError> WavReader::read_i16(std::span<std::int16_t> out) {
  Impl& s = *impl_;
  if (s.spec.sample_format != SampleFormat::Int || s.spec.bits_per_sample > 16) {
    return std::unexpected(WavError{"sample has more bits than the destination type"});
  }
  // Fills as much of out as there are samples left, so a short count marks the end and 0 means
  // that nothing is left or out is empty.
  const std::size_t n = std::min<std::size_t>(out.size(), s.len - s.samples_read);
  if (n == 0) return std::size_t{0};
  int err = 0;
  auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
  if (s.spec.bits_per_sample <= 8) {
    // One byte per sample: read into the upper half, widen from the front.
    std::uint8_t* raw = bytes + n;
    if (!s.read_exact(raw, n, err)) return std::unexpected(short_read(err));
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(static_cast<int>(raw[i]) - 128);
  } else {
    if (!s.read_exact(bytes, n * 2, err)) return std::unexpected(short_read(err));
    // Converts in place; each sample is read from the same two bytes it is written to.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(get_u16(bytes + 2 * i));
  }
  s.samples_read += static_cast<std::uint32_t>(n);
  return n;
}

std::uint32_t WavReader::len_on_disk() const noexcept {
  const Impl& s = *impl_;
  if (s.len == 0 || s.file_size <= s.data_offset) return 0;
  const std::uint32_t bytes_per_sample = s.data_bytes / s.len;
  // Whole samples that fit between the data's start and the end of the source. With 1000 samples
  // announced in 2000 bytes at offset 44, a source of 1044 bytes holds 500. The minimum below
  // keeps trailing chunks from being counted.
  const std::uint64_t held = (s.file_size - s.data_offset) / bytes_per_sample;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(s.len, held));
}

std::expected<WavReader, WavError> open_reader(const std::string& path) {
  return WavReader::open(path);
}

namespace {

// Takes the result of either open, so a failed open passes its own error on. Owning the reader
// also closes its file on return.
std::expected<void, WavError> check_recording(std::expected<WavReader, WavError> reader,
                                              std::uint64_t expected_count) {
  if (!reader) return std::unexpected(std::move(reader.error()));
  if (reader->len() != expected_count) {
    return std::unexpected(WavError{"WAV sample count mismatch: expected " +
                                    std::to_string(expected_count) + ", got " +
                                    std::to_string(reader->len())});
  }
  // The count above comes from the header alone, so the bytes are checked separately. 16000 16-bit
  // samples announce 32000 bytes; a file of 20044 with data at 44 holds 20000 and is refused.
  // Extra bytes after the data are accepted.
  const std::uint64_t held =
      reader->file_size() > reader->data_offset() ? reader->file_size() - reader->data_offset() : 0;
  if (held < reader->data_bytes()) {
    return std::unexpected(WavError{"WAV file is truncated: header announces " +
                                    std::to_string(reader->data_bytes()) + " data bytes, file holds " +
                                    std::to_string(held)});
  }
  return {};
}

}  // namespace

std::expected<void, WavError> read_wav_checked(const std::string& path,
                                               std::uint64_t expected_count) {
  return check_recording(WavReader::open(path), expected_count);
}

std::expected<void, WavError> read_wav_checked(std::span<const std::uint8_t> bytes,
                                               std::uint64_t expected_count) {
  return check_recording(WavReader::open_memory(bytes), expected_count);
}

}  // namespace velto::audio_toolkit::wav

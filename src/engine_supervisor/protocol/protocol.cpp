/*
 * Carries requests and responses between processes as binary frames, and log messages as marked
 * text lines. A frame is a JSON section followed by a PCM section, each behind a four-byte
 * little-endian length. Going out, a message becomes JSON through the name and kind tables,
 * encode_frame adds the samples, and write_all sends the bytes. Coming in, FrameReader supplies
 * bytes, the length is checked before its section is read, and decode_variant picks the message
 * type by name. Both sections must be read in order, even when the samples are not wanted, because
 * nothing else marks where the next frame starts.
 */
#include "engine_supervisor/protocol/protocol.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "engine_supervisor/records/record_io.hpp"
#include "utils/strings.hpp"

namespace velto::protocol {

namespace {

using json::Error;
using json::Reader;
using json::Status;
using json::Writer;

// A Unit variant is written as a bare string such as "Feed", the other two as an object with one
// key. Newtype and Struct differ only in the wording of a decoding error.
enum class VariantKind { Unit, Newtype, Struct };

// The position in this table is the variant index of Request, and it is also used by
// kRequestKinds, read_request_payload and make_request_unit. Adding or moving an alternative means
// changing all of them together.
constexpr std::array<std::string_view, 7> kRequestNames{"Hello", "Load", "Run", "StreamBegin",
                                                        "Feed", "Finalize", "StreamReset"};
constexpr std::array<VariantKind, 7> kRequestKinds{VariantKind::Struct, VariantKind::Struct, VariantKind::Struct,
                                                   VariantKind::Struct, VariantKind::Unit, VariantKind::Struct,
                                                   VariantKind::Unit};
constexpr std::array<std::string_view, 8> kResponseNames{"Hello", "Loaded", "Transcript", "Fed",
                                                         "Finalized", "Ok", "Error", "BackendError"};
// Newtype payloads stand directly under the name, as in {"Error":"no model"}. Struct payloads are
// objects read through a field table.
constexpr std::array<VariantKind, 8> kResponseKinds{VariantKind::Struct, VariantKind::Newtype, VariantKind::Newtype,
                                                    VariantKind::Struct, VariantKind::Struct, VariantKind::Unit,
                                                    VariantKind::Newtype, VariantKind::Newtype};
constexpr std::array<std::string_view, 3> kSelectionNames{"Auto", "Key", "Index"};

Error syntax(const Reader& r, std::string message) {
  return r.located_at_next(Error{json::ErrorKind::Syntax, std::move(message), 0, 0});
}

// Decodes an externally tagged message: "Name" for a unit variant, or
// {"Name": payload}. read_payload(reader, index) reads a newtype or struct
// payload; make_unit(index) builds a unit variant.
template <class Msg, size_t N, class P, class U>
json::Result<Msg> decode_variant(Reader& r, const std::array<std::string_view, N>& names,
                                 const std::array<VariantKind, N>& kinds, P&& read_payload, U&& make_unit) {
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(kind.error());
  // The position found here selects the kind and is passed to read_payload or make_unit. The
  // comparison is exact, so "feed" does not match "Feed".
  auto lookup = [&](std::string_view name) -> json::Result<size_t> {
    for (size_t i = 0; i < N; ++i)
      if (names[i] == name) return i;
    return std::unexpected(r.located(Error::unknown_variant(name, std::span<const std::string_view>(names))));
  };
  if (*kind == json::Kind::String) {
    auto name = r.read_string();
    if (!name) return std::unexpected(name.error());
    auto index = lookup(*name);
    if (!index) return std::unexpected(index.error());
    if (kinds[*index] == VariantKind::Unit) return make_unit(*index);
    // A bare "Load" is refused rather than built with default fields, since its payload is
    // required.
    return std::unexpected(r.located(Error::invalid_type(
        "unit variant", kinds[*index] == VariantKind::Newtype ? "newtype variant" : "struct variant")));
  }
  if (*kind != json::Kind::Object) return std::unexpected(syntax(r, "expected value"));
  VELTO_ER_TRY(r.begin_object());
  VELTO_ER_TRY(json::check_variant_key(r));
  auto key = r.next_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(syntax(r, "expected value"));
  auto index = lookup(**key);
  if (!index) return std::unexpected(index.error());
  // The error is a placeholder, needed because the result is declared before the branch is known.
  // Both branches replace it.
  json::Result<Msg> msg = std::unexpected(Error{});
  if (kinds[*index] == VariantKind::Unit) {
    // A unit variant may also come as an object, {"Feed":null}, but with no payload other than
    // null.
    VELTO_ER_TRY(r.read_null());
    msg = make_unit(*index);
  } else {
    msg = read_payload(r, *index);
    if (!msg) return msg;
  }
  // Exactly one key is allowed, so {"Ok":null,"Error":"x"} fails here although its first entry
  // decoded. The check has to follow the payload, because the reader moves through the text in
  // order.
  auto more = r.next_key();
  if (!more) return std::unexpected(more.error());
  if (*more) return std::unexpected(syntax(r, "expected value"));
  return msg;
}

// ---- requests --------------------------------------------------------------------

// A message body read through its field table.
template <class Message, class Family>
json::Result<Family> read_body(Reader& r) {
  auto v = json::read_record(r, json::Fields<Message>::table);
  if (!v) return std::unexpected(v.error());
  return Family(std::move(*v));
}

json::Result<Request> read_request_payload(Reader& r, size_t index) {
  switch (index) {
    case 0: return read_body<req::Hello, Request>(r);
    case 1: return read_body<req::Load, Request>(r);
    case 2: return read_body<req::Run, Request>(r);
    case 3: return read_body<req::StreamBegin, Request>(r);
    // Indexes 4 and 6 are unit variants, which decode_variant builds without coming here, so this
    // case stands for 5, Finalize.
    default: return read_body<req::Finalize, Request>(r);
  }
}

Request make_request_unit(size_t index) {
  // Of the two unit requests, Feed has index 4 and StreamReset index 6.
  if (index == 4) return req::Feed{};
  return req::StreamReset{};
}

// ---- responses -------------------------------------------------------------------

json::Result<Response> read_response_payload(Reader& r, size_t index) {
  switch (index) {
    case 0: return read_body<resp::Hello, Response>(r);
    case 1: {
      auto v = engine::LoadedInfo::from_json(r);
      if (!v) return std::unexpected(v.error());
      return Response(resp::Loaded{std::move(*v)});
    }
    case 2: {
      auto v = engine::Transcript::from_json(r);
      if (!v) return std::unexpected(v.error());
      return Response(resp::Transcript{std::move(*v)});
    }
    case 3: return read_body<resp::Fed, Response>(r);
    case 4: return read_body<resp::Finalized, Response>(r);
    case 6: {
      auto v = r.read_string();
      if (!v) return std::unexpected(v.error());
      return Response(resp::Error{std::move(*v)});
    }
    // Index 5, Ok, is a unit variant and has no payload to read, which leaves 7, BackendError.
    default: {
      auto v = r.read_string();
      if (!v) return std::unexpected(v.error());
      return Response(resp::BackendError{std::move(*v)});
    }
  }
}

// Writes the lowest byte first whatever the host's byte order: 513 becomes 01 02 00 00. Wider
// values are cut to 32 bits, so the caller must check the range beforehand.
template <class T>
void put_u32(uint8_t* out, T v) {
  uint32_t x = static_cast<uint32_t>(v);
  out[0] = uint8_t(x);
  out[1] = uint8_t(x >> 8);
  out[2] = uint8_t(x >> 16);
  out[3] = uint8_t(x >> 24);
}

// The inverse of put_u32. Each byte is widened to uint32_t before the shift, because a plain int
// would overflow when a high top byte is shifted by 24.
uint32_t get_u32(const uint8_t* in) {
  return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

constexpr const char* kUnexpectedEnd = "unexpected end of input inside a frame";

// Takes the error number as an argument so that later calls cannot change it. On Linux, 32 gives
// "Broken pipe (os error 32)".
std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace

// ---- DeviceSelection --------------------------------------------------------------

void DeviceSelection::write_json(Writer& w) const {
  switch (kind) {
    case Kind::Auto: w.write_string("Auto"); break;
    case Kind::Key:
      w.begin_object();
      w.key("Key");
      w.write_string(key);
      w.end_object();
      break;
    case Kind::Index:
      w.begin_object();
      w.key("Index");
      w.write_unsigned(index);
      w.end_object();
      break;
  }
}

json::Result<DeviceSelection> DeviceSelection::read_json(Reader& r) {
  // These kinds run parallel to kSelectionNames: "Auto" is a bare string, {"Key":"..."} holds a
  // string and {"Index":2} an unsigned number.
  static constexpr std::array<VariantKind, 3> kKinds{VariantKind::Unit, VariantKind::Newtype, VariantKind::Newtype};
  return decode_variant<DeviceSelection>(
      r, kSelectionNames, kKinds,
      [](Reader& r, size_t index) -> json::Result<DeviceSelection> {
        if (index == 1) {
          auto k = r.read_string();
          if (!k) return std::unexpected(k.error());
          return DeviceSelection::by_key(std::move(*k));
        }
        // Only index 2 is left here, since Auto is a unit variant and Key has returned above.
        auto i = r.read_u64();
        if (!i) return std::unexpected(i.error());
        return DeviceSelection::by_index(*i);
      },
      [](size_t) { return DeviceSelection::automatic(); });
}

// ---- messages ------------------------------------------------------------------------

std::string_view request_name(const Request& r) { return kRequestNames[r.index()]; }
std::string_view response_name(const Response& r) { return kResponseNames[r.index()]; }

json::Result<std::string> request_to_json(const Request& request) {
  Writer w(json::Form::Compact);
  std::string_view name = kRequestNames[request.index()];
  if (kRequestKinds[request.index()] == VariantKind::Unit) {
    w.write_string(name);
    return w.take();
  }
  w.begin_object();
  w.key(name);
  // The visitor returns nothing, so a failed field write is carried out through this variable. The
  // half-written object is then dropped with the writer.
  Status status;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (json::TabledRecord<T>) status = json::write_record(w, json::Fields<T>::table, m);
      },
      request);
  if (!status) return std::unexpected(status.error());
  w.end_object();
  return w.take();
}

std::string response_to_json(const Response& response) {
  Writer w(json::Form::Compact);
  std::string_view name = kResponseNames[response.index()];
  if (kResponseKinds[response.index()] == VariantKind::Unit) {
    w.write_string(name);
    return w.take();
  }
  w.begin_object();
  w.key(name);
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (json::TabledRecord<T>) {
          (void)json::write_record(w, json::Fields<T>::table, m);
        } else if constexpr (std::is_same_v<T, resp::Loaded>) {
          // The record is written directly as the value of "Loaded", with no "info" key around it,
          // which is the form LoadedInfo::from_json is given when reading.
          m.info.to_json(w);
        } else if constexpr (std::is_same_v<T, resp::Transcript>) {
          m.transcript.to_json(w);
        } else if constexpr (std::is_same_v<T, resp::Error> || std::is_same_v<T, resp::BackendError>) {
          w.write_string(m.message);
        }
      },
      response);
  w.end_object();
  return w.take();
}

json::Result<Request> request_from_json(std::string_view text) {
  Reader r(text);
  auto v = decode_variant<Request>(r, kRequestNames, kRequestKinds, read_request_payload, make_request_unit);
  if (!v) return v;
  // The end of the text is checked only once a message has decoded, so a decoding error is
  // reported first.
  VELTO_ER_TRY(r.finish());
  return v;
}

json::Result<Response> response_from_json(std::string_view text) {
  Reader r(text);
  auto v = decode_variant<Response>(r, kResponseNames, kResponseKinds, read_response_payload,
                                    [](size_t) { return Response(resp::Ok{}); });
  if (!v) return v;
  VELTO_ER_TRY(r.finish());
  return v;
}

// ---- frames ------------------------------------------------------------------------

std::expected<Frame, std::string> encode_frame(std::string_view json, std::span<const float> samples) {
  // Both sizes are held in 64 bits and compared with the limit before put_u32 narrows them, so the
  // limit itself must fit in 32 bits.
  uint64_t j = json.size();
  if (j > kMaxSectionBytes) return std::unexpected(fmt::format("frame section too large: {}", j));
  // Four bytes per sample. The message counts 3,840,000 bytes, or 960,000 samples, as one minute,
  // which is 16,000 samples a second. The division drops fractions, so 90 seconds would read as 1
  // minute.
  uint64_t p = uint64_t(samples.size()) * 4;
  if (p > kMaxSectionBytes)
    return std::unexpected(fmt::format("audio too long for one transcription: {} minutes (limit {} minutes)",
                                       p / 3840000, kMaxSectionBytes / 3840000));
  // The extra 8 bytes are the two length fields. With 2 bytes of JSON and one sample the frame has
  // 14 bytes: JSON at offset 4, the PCM length at 6 and the sample at 10.
  Frame out(static_cast<size_t>(j + p + 8));
  uint8_t* o = out.data();
  put_u32(o, j);
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes. The samples below are guarded likewise.
  if (j) std::memcpy(o + 4, json.data(), static_cast<size_t>(j));
  put_u32(o + 4 + j, p);
  uint8_t* pcm = o + 8 + j;
  // On a little-endian host the floats already lie in memory as the frame needs them. Elsewhere
  // each bit pattern goes through put_u32.
  if constexpr (std::endian::native == std::endian::little) {
    if (p) std::memcpy(pcm, samples.data(), static_cast<size_t>(p));
  } else {
    for (size_t i = 0; i < samples.size(); ++i) put_u32(pcm + 4 * i, std::bit_cast<uint32_t>(samples[i]));
  }
  return out;
}

std::expected<Frame, std::string> write_request(const Request& r, std::span<const float> samples) {
  auto text = request_to_json(r);
  if (!text) return std::unexpected(text.error().to_string());
  return encode_frame(*text, samples);
}

std::expected<Frame, std::string> write_request_checked(const Request& r, std::span<const float> samples) {
  auto f = write_request(r, samples);
  if (!f) return std::unexpected(fmt::format("failed to encode request: {}", f.error()));
  return f;
}

// One write may take only part of the bytes, so the loop goes on from the offset reached. After an
// error part of a frame may already have been sent, so sending the same frame again on that
// descriptor would break the framing.
std::expected<void, std::string> write_all(int fd, std::span<const uint8_t> bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    // Without this exit, a descriptor that keeps taking nothing would hold the loop here forever.
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    off += static_cast<size_t>(n);
  }
  return {};
}

std::expected<void, std::string> write_response(int fd, const Response& r) {
  // A response has no samples but still carries a PCM length of zero, which read_response expects
  // after the JSON.
  auto frame = encode_frame(response_to_json(r), {});
  if (!frame) return std::unexpected(frame.error());
  return write_all(fd, *frame);
}

FrameReader::FrameReader(int fd) : fd_(fd), buffer_(kReaderBufferBytes) {}
FrameReader::FrameReader(std::span<const uint8_t> memory) : memory_(memory), buffer_(kReaderBufferBytes) {}

// Returns whatever one read yields, possibly fewer than n bytes, with 0 meaning the end of input.
// A negative descriptor selects the memory source, which is used up from memory_pos_.
std::expected<size_t, std::string> FrameReader::raw_read(uint8_t* out, size_t n) {
  if (fd_ < 0) {
    size_t k = std::min(n, memory_.size() - memory_pos_);
    if (k) std::memcpy(out, memory_.data() + memory_pos_, k);
    memory_pos_ += k;
    return k;
  }
  for (;;) {
    ssize_t got = ::read(fd_, out, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    return std::unexpected(os_error(errno));
  }
}

// Collects exactly n bytes from the buffer and the source. CleanEnd means that the input ended
// before this call got a byte, ShortEnd that it ended part way. A request for zero bytes is Full
// without reading.
std::expected<FrameReader::Fill, std::string> FrameReader::read_exact(uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (begin_ < end_) {
      size_t k = std::min(n - done, end_ - begin_);
      std::memcpy(out + done, buffer_.data() + begin_, k);
      begin_ += k;
      done += k;
      continue;
    }
    size_t want = n - done;
    // A large remainder goes straight to the destination and saves a copy. The buffer is empty at
    // this point, so no earlier bytes are overtaken.
    if (want >= buffer_.size()) {
      auto got = raw_read(out + done, want);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return done == 0 ? Fill::CleanEnd : Fill::ShortEnd;
      done += *got;
      continue;
    }
    auto got = raw_read(buffer_.data(), buffer_.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return done == 0 ? Fill::CleanEnd : Fill::ShortEnd;
    // Only the bytes from begin_ up to end_ are unread. What this call leaves over stays there for
    // the next one.
    begin_ = 0;
    end_ = *got;
  }
  return Fill::Full;
}

namespace {

constexpr std::size_t kFirstStep = std::size_t{64} << 10;
constexpr std::size_t kGrowStep = std::size_t{1} << 20;

// Reads a length field; nullopt at a clean end when `clean_end_ok`.
std::expected<std::optional<uint32_t>, std::string> read_length(FrameReader& in, bool clean_end_ok) {
  uint8_t b[4];
  auto fill = in.read_exact(b, 4);
  if (!fill) return std::unexpected(fill.error());
  // Input may end only before a frame's first length. The PCM length is read with clean_end_ok
  // false, so an end there is an error.
  if (*fill == FrameReader::Fill::CleanEnd && clean_end_ok) return std::optional<uint32_t>{};
  if (*fill != FrameReader::Fill::Full) return std::unexpected(std::string(kUnexpectedEnd));
  uint32_t v = get_u32(b);
  // The check comes before the caller reserves memory or reads the section.
  if (v > kMaxSectionBytes) return std::unexpected(fmt::format("frame section too large: {}", v));
  return std::optional<uint32_t>(v);
}

// Reads a section of `bytes` bytes into `buf`, growing it as the bytes
// arrive: 64 KiB first, then by as much as has arrived, at most 1 MiB at a
// time. A length field alone, from a peer that then sends nothing, never
// makes the reader hold more than the first step.
template <class Buffer>
std::expected<void, std::string> read_growing(FrameReader& in, uint32_t bytes, Buffer& buf) {
  using T = typename Buffer::value_type;
  // Keeps every step but the last a whole number of elements, so the resize below is exact. For
  // the last step the caller must pass a byte count that is a multiple of the element size.
  static_assert(kFirstStep % sizeof(T) == 0);
  std::size_t done = 0;
  while (done < bytes) {
    // For 300,000 bytes the steps are 65,536, 65,536, 131,072 and finally the remaining 37,856.
    const std::size_t step = std::min<std::size_t>(std::clamp(done, kFirstStep, kGrowStep), bytes - done);
    // Resizing may move the storage, so data() is fetched again in each round.
    buf.resize((done + step) / sizeof(T));
    auto fill = in.read_exact(reinterpret_cast<uint8_t*>(buf.data()) + done, step);
    if (!fill) return std::unexpected(fill.error());
    // CleanEnd is an error here too: it only says that this step got nothing, while the section is
    // still incomplete.
    if (*fill != FrameReader::Fill::Full) return std::unexpected(std::string(kUnexpectedEnd));
    done += step;
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> read_json_section(FrameReader& in) {
  auto j = read_length(in, true);
  if (!j) return std::unexpected(j.error());
  // An empty optional reports that the peer ended the input between frames. A section of length
  // zero gives an empty string instead.
  if (!*j) return std::optional<std::string>{};
  std::string json;
  if (auto r = read_growing(in, **j, json); !r) return std::unexpected(r.error());
  return std::optional<std::string>(std::move(json));
}

std::expected<Samples, std::string> read_pcm_section(FrameReader& in, bool keep) {
  auto p = read_length(in, false);
  if (!p) return std::unexpected(p.error());
  uint32_t bytes = **p;
  Samples samples;
  if (keep && bytes % 4 == 0 && std::endian::native == std::endian::little) {
    // The common case: straight into the samples.
    if (auto r = read_growing(in, bytes, samples); !r) return std::unexpected(r.error());
    return samples;
  }
  // Reached when the samples are unwanted, the length is odd for floats, or the host is
  // big-endian. The bytes are read before any of these is settled, so the reader ends up behind
  // the section.
  Frame raw;
  if (auto r = read_growing(in, bytes, raw); !r) return std::unexpected(r.error());
  if (bytes % 4 != 0) return std::unexpected(std::string("PCM section is not a whole number of f32s"));
  if (!keep) return samples;
  samples.resize(bytes / 4);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = std::bit_cast<float>(get_u32(raw.data() + 4 * i));
  return samples;
}

}  // namespace

std::expected<std::optional<RawFrame>, std::string> read_frame(FrameReader& in, bool keep_samples) {
  auto json = read_json_section(in);
  if (!json) return std::unexpected(json.error());
  if (!*json) return std::optional<RawFrame>{};
  auto pcm = read_pcm_section(in, keep_samples);
  if (!pcm) return std::unexpected(pcm.error());
  return std::optional<RawFrame>(RawFrame{std::move(**json), std::move(*pcm)});
}

std::expected<std::optional<RequestFrame>, std::string> read_request(FrameReader& in) {
  auto json = read_json_section(in);
  if (!json) return std::unexpected(json.error());
  if (!*json) return std::optional<RequestFrame>{};
  // The request is decoded before its samples are read. If that fails, the PCM section is still
  // unread and the reader does not stand at the start of a frame, so the caller cannot simply read
  // the next one.
  auto request = request_from_json(**json);
  if (!request) return std::unexpected(request.error().to_string());
  auto pcm = read_pcm_section(in, true);
  if (!pcm) return std::unexpected(pcm.error());
  return std::optional<RequestFrame>(RequestFrame{std::move(*request), std::move(*pcm)});
}

std::expected<std::optional<Response>, std::string> read_response(FrameReader& in) {
  auto json = read_json_section(in);
  if (!json) return std::unexpected(json.error());
  if (!*json) return std::optional<Response>{};
  auto response = response_from_json(**json);
  if (!response) return std::unexpected(response.error().to_string());
  // The section is read and its contents dropped, to bring the reader to the next response. A
  // length that is not a multiple of four is still an error.
  auto pcm = read_pcm_section(in, false);
  if (!pcm) return std::unexpected(pcm.error());
  return std::optional<Response>(std::move(*response));
}

// ---- diagnostic lines ---------------------------------------------------------

std::string format_diagnostic(log::Level level, std::string_view target, std::string_view message) {
  // Each line of the message gets its own marker, level and target, so a reader can parse every
  // line alone. "a\nb" becomes two records, and an empty message gives none.
  std::string out;
  if (message.empty()) return out;
  std::string_view level_text = log::level_name(level);
  size_t start = 0;
  while (start <= message.size()) {
    size_t nl = message.find('\n', start);
    std::string_view line = message.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // A carriage return is removed only before a line feed; one at the very end of the message
    // stays.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += '\x01';
    out += level_text;
    out += '\t';
    out += target;
    out += '\t';
    out += line;
    out += '\n';
    // A final line feed ends the last line and does not add an empty one, whereas an empty line in
    // the middle is kept.
    if (nl == std::string_view::npos || nl + 1 == message.size()) break;
    start = nl + 1;
  }
  return out;
}

std::optional<DiagnosticLine> parse_diagnostic_line(std::string_view line) {
  // Lines without the marker byte or without two tabs are not diagnostics, and the caller gets
  // nullopt.
  if (line.empty() || line[0] != '\x01') return std::nullopt;
  std::string_view rest = line.substr(1);
  size_t t1 = rest.find('\t');
  if (t1 == std::string_view::npos) return std::nullopt;
  size_t t2 = rest.find('\t', t1 + 1);
  if (t2 == std::string_view::npos) return std::nullopt;
  // Level names are compared without regard to ASCII case, and an unknown name counts as Info.
  const std::string level = utils::to_lower_ascii(rest.substr(0, t1));
  DiagnosticLine out;
  if (level == "error") out.level = log::Level::Error;
  else if (level == "warn") out.level = log::Level::Warn;
  else if (level == "debug") out.level = log::Level::Debug;
  else if (level == "trace") out.level = log::Level::Trace;
  else out.level = log::Level::Info;
  out.target = std::string(rest.substr(t1 + 1, t2 - t1 - 1));
  // Only the first two tabs separate fields, so later tabs remain in the message. A tab inside the
  // target would shift the split.
  out.message = std::string(rest.substr(t2 + 1));
  return out;
}

// Logs a line under one fixed target and puts the parsed target in brackets before the message.
// Lines that do not parse are kept whole at Info level.
void relay_diagnostic_line(std::string_view line) {
  constexpr std::string_view kTarget = "transcribe_worker";
  log::Record record;
  record.target = std::string(kTarget);
  if (auto parsed = parse_diagnostic_line(line)) {
    record.level = parsed->level;
    record.message = "[" + parsed->target + "] " + parsed->message;
  } else {
    record.level = log::Level::Info;
    record.message = std::string(line);
  }
  // The filter is asked about the fixed target, so the target named in the line has no influence
  // on whether it is logged.
  if (!log::enabled(record.level, kTarget)) return;
  log::write(std::move(record));
}

// Compares key and index position by position, so the same devices in another order count as
// different. Changes in other fields go unnoticed.
bool same_device_list(std::span<const engine::DeviceInfo> a, std::span<const engine::DeviceInfo> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].key != b[i].key || a[i].index != b[i].index) return false;
  }
  return true;
}

}  // namespace velto::protocol

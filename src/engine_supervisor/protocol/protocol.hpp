// The worker protocol: length-prefixed frames over the worker's standard
// streams, the Request and Response messages with their exact JSON forms,
// the device choice of a Load, the diagnostic line format on standard error,
// and the equality rule for device lists.
//
// Frame: J (u32 LE) | J bytes of compact JSON | P (u32 LE) | P bytes of f32 LE
// samples. Neither section may exceed 1 GiB (exactly 1 GiB is allowed); the
// limits are checked in 64-bit arithmetic before anything is allocated.
//
// Threads: every function here is stateless and may run on any thread; one
// FrameReader belongs to one reading thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine_supervisor/records/engine_records.hpp"
#include "logging/log.hpp"

namespace velto::protocol {

inline constexpr uint64_t kMaxSectionBytes = 1073741824ull;  // 1 GiB
inline constexpr size_t kReaderBufferBytes = 8192;

// ---- messages ---------------------------------------------------------------

struct DeviceSelection {
  enum class Kind { Auto, Key, Index };
  Kind kind = Kind::Auto;
  std::string key;
  uint64_t index = 0;

  static DeviceSelection automatic() { return {}; }
  static DeviceSelection by_key(std::string k) { return {Kind::Key, std::move(k), 0}; }
  static DeviceSelection by_index(uint64_t i) { return {Kind::Index, {}, i}; }

  void write_json(json::Writer& w) const;
  static json::Result<DeviceSelection> read_json(json::Reader& r);
  friend bool operator==(const DeviceSelection&, const DeviceSelection&) = default;
};

namespace req {
struct Hello { bool list_devices = false; };
struct Load {
  std::filesystem::path path;
  engine::Backend backend = engine::Backend::Auto;
  DeviceSelection device;
};
struct Run { engine::RunOptions options; };
struct StreamBegin { engine::RunOptions run; engine::StreamOptions stream; };
struct Feed {};
struct Finalize { bool want_language = false; };
struct StreamReset {};
}  // namespace req

// Variants in declaration order.
using Request = std::variant<req::Hello, req::Load, req::Run, req::StreamBegin, req::Feed, req::Finalize,
                             req::StreamReset>;

namespace resp {
struct Hello { std::optional<std::vector<engine::DeviceInfo>> devices; };
struct Loaded { engine::LoadedInfo info; };
struct Transcript { engine::Transcript transcript; };
struct Fed { engine::StreamUpdate update; std::optional<engine::StreamText> text; };
struct Finalized { engine::StreamUpdate update; engine::StreamText text; std::optional<std::string> language; };
struct Ok {};
struct Error { std::string message; };
struct BackendError { std::string message; };
}  // namespace resp

using Response = std::variant<resp::Hello, resp::Loaded, resp::Transcript, resp::Fed, resp::Finalized, resp::Ok,
                              resp::Error, resp::BackendError>;

// The variant name ("Hello", "Load", ...).
std::string_view request_name(const Request& r);
std::string_view response_name(const Response& r);

// Compact JSON of a message. A request fails only for a Load path that is not
// valid UTF-8 ("path contains invalid UTF-8 characters").
json::Result<std::string> request_to_json(const Request& r);
std::string response_to_json(const Response& r);

// Decodes the JSON section of one frame.
json::Result<Request> request_from_json(std::string_view json);
json::Result<Response> response_from_json(std::string_view json);

// ---- frames -----------------------------------------------------------------

// An allocator that leaves new elements uninitialised: frame and sample
// buffers are written in full right after they are sized, so zero-filling
// them first would only cost a pass over the memory.
template <class T>
struct NoInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = NoInitAllocator<U>;
  };
  NoInitAllocator() = default;
  template <class U>
  NoInitAllocator(const NoInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using Frame = std::vector<uint8_t, NoInitAllocator<uint8_t>>;
using Samples = std::vector<float, NoInitAllocator<float>>;

// Builds one frame from a JSON section and samples: exactly J + P + 8 bytes.
// Fails with "frame section too large: {}" or "audio too long for one
// transcription: {} minutes (limit {} minutes)".
std::expected<Frame, std::string> encode_frame(std::string_view json, std::span<const float> samples);

// The complete frame of a request with its samples.
std::expected<Frame, std::string> write_request(const Request& r, std::span<const float> samples = {});
// As write_request; the error reads "failed to encode request: {}".
std::expected<Frame, std::string> write_request_checked(const Request& r, std::span<const float> samples = {});

// Writes the whole frame of a response to `fd` with one write-all
// (interrupted writes retried). Returns the error text on failure.
std::expected<void, std::string> write_response(int fd, const Response& r);
// Writes bytes to fd, retrying interrupted and partial writes.
std::expected<void, std::string> write_all(int fd, std::span<const uint8_t> bytes);

// A buffered reader of frames (8 KiB buffer) over a descriptor or a block of
// memory. Sections larger than the buffer are read straight into their
// destination.
class FrameReader {
 public:
  explicit FrameReader(int fd);
  explicit FrameReader(std::span<const uint8_t> memory);

  enum class Fill { Full, CleanEnd, ShortEnd };
  // Reads exactly n bytes. CleanEnd: the input ended before the first byte;
  // ShortEnd: it ended after some. An I/O error is returned as text.
  std::expected<Fill, std::string> read_exact(uint8_t* out, size_t n);

 private:
  std::expected<size_t, std::string> raw_read(uint8_t* out, size_t n);

  int fd_ = -1;
  std::span<const uint8_t> memory_;
  size_t memory_pos_ = 0;
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0, end_ = 0;
};

struct RequestFrame {
  Request request;
  Samples samples;
};

// None at a clean end of input before a frame; the message (with its
// samples); or the error text.
std::expected<std::optional<RequestFrame>, std::string> read_request(FrameReader& in);
std::expected<std::optional<Response>, std::string> read_response(FrameReader& in);

// The JSON section and samples of one frame (the layer both readers share).
struct RawFrame {
  std::string json;
  Samples samples;
};
std::expected<std::optional<RawFrame>, std::string> read_frame(FrameReader& in, bool keep_samples = true);

// ---- diagnostic lines ---------------------------------------------------------

// Structured lines of one record: for each line of the message,
// "\x01LEVEL\ttarget\tline\n" (a CR before each LF dropped); an empty
// message gives no lines.
std::string format_diagnostic(log::Level level, std::string_view target, std::string_view message);

struct DiagnosticLine {
  log::Level level = log::Level::Info;
  std::string target;
  std::string message;
};
// A structured line (0x01, level, tab, target, tab, message), or nullopt.
// An unknown level text counts as info.
std::optional<DiagnosticLine> parse_diagnostic_line(std::string_view line);

// Logs one standard-error line of a worker into this process's log with the
// target "transcribe_worker": structured lines as "[target] message" at
// their level, any other line whole at info level.
void relay_diagnostic_line(std::string_view line);

// Splits a worker's standard error into lines as its bytes arrive. A line is
// kept up to kMaxLineBytes (64 KiB); the bytes past that, up to the next line
// break, are dropped, so output without line breaks cannot grow memory
// without bound. The kept part is handed on as the line.
class LineAssembler {
 public:
  static constexpr std::size_t kMaxLineBytes = 64 * 1024;
  explicit LineAssembler(std::size_t max_line_bytes = kMaxLineBytes) : max_(max_line_bytes) {}
  // Calls on_line(std::string_view) for every line completed by `chunk`.
  template <class F>
  void feed(std::string_view chunk, F&& on_line) {
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (!dropping_) {
        const std::size_t room = max_ - pending_.size();
        pending_.append(part.substr(0, room));
        dropping_ = part.size() > room;
      }
      if (nl == std::string_view::npos) return;
      on_line(std::string_view(pending_));
      pending_.clear();
      dropping_ = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last line when the output ended without a line break.
  template <class F>
  void finish(F&& on_line) {
    if (!pending_.empty() || dropping_) on_line(std::string_view(pending_));
    pending_.clear();
    dropping_ = false;
  }

 private:
  std::size_t max_;
  std::string pending_;
  bool dropping_ = false;
};

// ---- device lists ---------------------------------------------------------------

// Same length and, position by position, byte-equal keys and equal indices.
bool same_device_list(std::span<const engine::DeviceInfo> a, std::span<const engine::DeviceInfo> b);

}  // namespace velto::protocol

// The field tables of the message bodies.
namespace velto::json {

template <>
struct Codec<protocol::DeviceSelection> {
  static constexpr FieldKind kind = FieldKind::Variant;
  static Result<protocol::DeviceSelection> read(Reader& r) { return protocol::DeviceSelection::read_json(r); }
  static void write(Writer& w, const protocol::DeviceSelection& d) { d.write_json(w); }
};

template <>
struct Fields<protocol::req::Hello> {
  using R = protocol::req::Hello;
  static constexpr auto table = variant_record<R>("Request::Hello", required("list_devices", &R::list_devices));
};
template <>
struct Fields<protocol::req::Load> {
  using R = protocol::req::Load;
  static constexpr auto table = variant_record<R>("Request::Load", required("path", &R::path),
                                                  required("backend", &R::backend), required("device", &R::device));
};
template <>
struct Fields<protocol::req::Run> {
  using R = protocol::req::Run;
  static constexpr auto table = variant_record<R>("Request::Run", required("options", &R::options));
};
template <>
struct Fields<protocol::req::StreamBegin> {
  using R = protocol::req::StreamBegin;
  static constexpr auto table =
      variant_record<R>("Request::StreamBegin", required("run", &R::run), required("stream", &R::stream));
};
template <>
struct Fields<protocol::req::Finalize> {
  using R = protocol::req::Finalize;
  static constexpr auto table = variant_record<R>("Request::Finalize", required("want_language", &R::want_language));
};
template <>
struct Fields<protocol::resp::Hello> {
  using R = protocol::resp::Hello;
  static constexpr auto table = variant_record<R>("Response::Hello", field("devices", &R::devices));
};
template <>
struct Fields<protocol::resp::Fed> {
  using R = protocol::resp::Fed;
  static constexpr auto table = variant_record<R>("Response::Fed", required("update", &R::update), field("text", &R::text));
};
template <>
struct Fields<protocol::resp::Finalized> {
  using R = protocol::resp::Finalized;
  static constexpr auto table = variant_record<R>("Response::Finalized", required("update", &R::update),
                                                  required("text", &R::text), field("language", &R::language));
};

}  // namespace velto::json

/*
 * Converts the engine's option and result records to and from JSON. Plain records go through their
 * field tables with the shared record reader and writer. The optional family options are handled
 * by two codecs instead: absent options are JSON null, and present ones are an object whose single
 * key names the variant. On reading, begin_family checks that key, the caller reads the value, and
 * end_family confirms that nothing follows it. Errors are returned to the caller, with the
 * reader's location added to those raised here.
 */
#include "engine_supervisor/records/engine_records.hpp"

#include "engine_supervisor/records/record_io.hpp"

namespace velto::engine {

namespace {

using json::Error;
using json::Status;

// A one-key object naming the variant of a family record: {"Name":{...}}.
// Returns the index of the name in `names`, with the reader positioned at
// the variant's value; the caller reads the value and then calls
// end_family().
json::Result<size_t> begin_family(Reader& r, std::span<const std::string_view> names, std::string_view expecting) {
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(kind.error());
  // A bare string fails either way: a known name lacks its options and gives a type error, while
  // any other name gives an unknown-variant error.
  if (*kind == json::Kind::String) {
    auto name = r.read_string();
    if (!name) return std::unexpected(name.error());
    for (auto n : names)
      if (n == *name) return std::unexpected(r.located(Error::invalid_type("unit variant", "newtype variant")));
    return std::unexpected(r.located(Error::unknown_variant(*name, names)));
  }
  // The wrong value is read first so that the error can describe what was found.
  if (*kind != json::Kind::Object) {
    auto v = r.read_value();
    if (!v) return std::unexpected(v.error());
    return std::unexpected(r.located(Error::invalid_type(v->describe(), expecting)));
  }
  VELTO_ER_TRY(r.begin_object(expecting));
  auto key = r.next_key();
  if (!key) return std::unexpected(key.error());
  // An empty object names no variant.
  if (!*key) return std::unexpected(r.located(Error::invalid_value("map", "map with a single key")));
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == **key) return i;
  return std::unexpected(r.located(Error::unknown_variant(**key, names)));
}

// Call only after the variant's value has been read, since the next key is expected here. A second
// key fails, so {"Whisper":{...},"X":1} is rejected even though its first entry was read.
Status end_family(Reader& r) {
  auto key = r.next_key();
  if (!key) return std::unexpected(key.error());
  if (*key) return std::unexpected(r.located(Error::invalid_value("map", "map with a single key")));
  return {};
}

constexpr std::array<std::string_view, 1> kRunFamilies{"Whisper"};
// The order is part of the code's logic: the read switch uses these positions, and write indexes
// this array with the variant's index(). A new family needs the same position in all three places.
constexpr std::array<std::string_view, 4> kStreamFamilies{"ParakeetStream", "ParakeetBuffered", "MoonshineStreaming",
                                                          "VoxtralRealtime"};

}  // namespace

Result<std::optional<RunFamilyOptions>> RunFamilyCodec::read(Reader& r) {
  if (r.peek_null()) {
    VELTO_ER_TRY(r.read_null());
    return std::optional<RunFamilyOptions>{};
  }
  auto index = begin_family(r, kRunFamilies, "enum RunFamilyOptions");
  if (!index) return std::unexpected(index.error());
  RunFamilyOptions out;
  // With a single family name, a successful index can only be 0, so no switch is needed.
  VELTO_ER_SET(out.whisper, WhisperRunOptions::from_json(r));
  VELTO_ER_TRY(end_family(r));
  return std::optional<RunFamilyOptions>(std::move(out));
}

void RunFamilyCodec::write(Writer& w, const std::optional<RunFamilyOptions>& family) {
  if (!family) return w.write_null();
  w.begin_object();
  w.key(kRunFamilies[0]);
  family->whisper.to_json(w);
  w.end_object();
}

Result<std::optional<StreamFamilyOptions>> StreamFamilyCodec::read(Reader& r) {
  if (r.peek_null()) {
    VELTO_ER_TRY(r.read_null());
    return std::optional<StreamFamilyOptions>{};
  }
  auto index = begin_family(r, kStreamFamilies, "enum StreamFamilyOptions");
  if (!index) return std::unexpected(index.error());
  StreamFamilyOptions out;
  switch (*index) {
    case 0: VELTO_ER_SET(out, ParakeetStreamOptions::from_json(r)); break;
    case 1: VELTO_ER_SET(out, ParakeetBufferedStreamOptions::from_json(r)); break;
    case 2: VELTO_ER_SET(out, MoonshineStreamingOptions::from_json(r)); break;
    // Index 3, the last one begin_family can return for these four names.
    default: VELTO_ER_SET(out, VoxtralRealtimeStreamOptions::from_json(r)); break;
  }
  VELTO_ER_TRY(end_family(r));
  return std::optional<StreamFamilyOptions>(std::move(out));
}

void StreamFamilyCodec::write(Writer& w, const std::optional<StreamFamilyOptions>& family) {
  if (!family) return w.write_null();
  w.begin_object();
  w.key(kStreamFamilies[family->index()]);
  std::visit([&w](const auto& f) { f.to_json(w); }, *family);
  w.end_object();
}

Result<float> ProbabilityCodec::read(Reader& r) { return io::read_probability(r); }

// Every record is read and written through its field table.
#define VELTO_ENGINE_RECORD(R)                                                           \
  Result<R> R::from_json(Reader& r) { return json::read_record(r, json::Fields<R>::table); } \
  void R::to_json(Writer& w) const { (void)json::write_record(w, json::Fields<R>::table, *this); }

// Each record listed here needs a json::Fields specialisation, because both generated methods use
// its table.
VELTO_ENGINE_RECORD(WhisperRunOptions)
VELTO_ENGINE_RECORD(RunOptions)
VELTO_ENGINE_RECORD(ParakeetStreamOptions)
VELTO_ENGINE_RECORD(ParakeetBufferedStreamOptions)
VELTO_ENGINE_RECORD(MoonshineStreamingOptions)
VELTO_ENGINE_RECORD(VoxtralRealtimeStreamOptions)
VELTO_ENGINE_RECORD(StreamOptions)
VELTO_ENGINE_RECORD(Segment)
VELTO_ENGINE_RECORD(SpeakerSegment)
VELTO_ENGINE_RECORD(Word)
VELTO_ENGINE_RECORD(Token)
VELTO_ENGINE_RECORD(Timings)
VELTO_ENGINE_RECORD(Transcript)
VELTO_ENGINE_RECORD(StreamUpdate)
VELTO_ENGINE_RECORD(StreamText)
VELTO_ENGINE_RECORD(DeviceInfo)
VELTO_ENGINE_RECORD(Capabilities)
VELTO_ENGINE_RECORD(LoadedInfo)
#undef VELTO_ENGINE_RECORD

// ---- devices and models --------------------------------------------------------

std::string DeviceInfo::identity_json(std::string_view kind, const std::optional<std::string>& device_id,
                                      std::string_view name) {
  Writer w(json::Form::Compact);
  w.begin_array();
  w.write_string(kind);
  // An empty id counts as missing. Kind "gpu", id "" and name "A" give ["gpu","name","A"], while
  // id "7" gives ["gpu","id","7"]. The middle tag keeps an id and a name with the same text
  // distinct.
  bool has_id = device_id && !device_id->empty();
  w.write_string(has_id ? "id" : "name");
  w.write_string(has_id ? std::string_view(*device_id) : name);
  w.end_array();
  return w.take();
}

}  // namespace velto::engine

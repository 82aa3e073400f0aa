// Failure kinds and texts, platform error classification, microphone consent.

#include <gtest/gtest.h>

#include <functional>

#include "platform/registry/fake/fake_registry.hpp"
#include "platform/wasapi/fake/fake_wasapi.hpp"
#include "velto-recorder/host/wasapi/device_layer.hpp"
#include "velto-recorder/backend/classify.hpp"
#include "velto-recorder/backend/permission.hpp"
#include "velto-recorder/backend/recorder_error.hpp"
#include "velto-recorder/capture/engine.hpp"
#include "velto-recorder/capture/records.hpp"

namespace velto::recorder {
namespace {

using namespace std::chrono_literals;
using host::wasapi::HostError;
using host::wasapi::HostErrorKind;

// Shared fixture. The name and backend are what the tests see rendered as "Microphone Array
// (WASAPI)"; the id appears in none of the expected texts.
InputDevice mic() {
  InputDevice d;
  d.id = "wasapi:{1}";
  d.name = "Microphone Array";
  d.backend = "WASAPI";
  return d;
}

// A rendered error is built in order: the kind's phrase, then the elapsed time, then ": " and the
// context. With a device set, a kind that has a device phrase starts with the device name.
// SinkStalled, Processing and AlreadyRecording read the same sentence even though a device is set.
TEST(RecorderError, RendersTheLongAndShortForms) {
  struct Case {
    RecorderErrorKind kind;
    bool device;
    // nullopt leaves out the "into the stream" part, while a zero duration still prints "0.0 s".
    std::optional<std::chrono::nanoseconds> elapsed;
    // nullopt adds nothing, but an empty string still counts as a context and leaves a trailing ":
    // ".
    std::optional<std::string> context;
    std::string text;
  };
  // The durations pin the rounding to one decimal. 1250ms gives 1.2 and 10050ms gives 10.1, which
  // fits rounding a double: 1.25 is an exact tie and goes to the even digit, while 10.05 is stored
  // slightly above the tie. Rounding half up on whole milliseconds would give 1.3 for the first
  // and break that row.
  const std::vector<Case> cases = {
      {RecorderErrorKind::Stalled, true, 12340ms, "no audio for 5 s",
       "Microphone Array (WASAPI) stopped delivering audio 12.3 s into the stream: no audio for 5 s"},
      {RecorderErrorKind::PermissionDenied, false, {}, {}, "microphone access was denied"},
      {RecorderErrorKind::DeviceUnavailable, false, {}, {}, "no input device is available"},
      {RecorderErrorKind::UnsupportedFormat, true, {}, {}, "Microphone Array (WASAPI) cannot deliver the requested format"},
      {RecorderErrorKind::UnsupportedFormat, false, {}, {}, "the requested format is not supported"},
      {RecorderErrorKind::SinkStalled, true, {}, {}, "the sink stopped returning"},
      {RecorderErrorKind::Processing, true, {}, {}, "audio processing failed (a bug in velto-recorder)"},
      {RecorderErrorKind::AlreadyRecording, true, {}, {}, "a recording is already active"},
      {RecorderErrorKind::NotRecording, false, {}, {}, "there is no recording to stop"},
      {RecorderErrorKind::StopFromSink, false, {}, {}, "stop cannot be called from inside the sink"},
      {RecorderErrorKind::CloseTimedOut, true, {}, {}, "Microphone Array (WASAPI) did not finish closing in time"},
      {RecorderErrorKind::OpenTimedOut, true, 0ns, {}, "Microphone Array (WASAPI) did not finish opening in time 0.0 s into the stream"},
      {RecorderErrorKind::DeviceLost, true, 1250ms, std::string(), "Microphone Array (WASAPI) disconnected 1.2 s into the stream: "},
      {RecorderErrorKind::NoAudio, false, 10050ms, {}, "the input device never delivered audio 10.1 s into the stream"},
  };
  for (const auto& c : cases) {
    RecorderError e(c.kind);
    if (c.device) e.set_device(mic());
    e.set_elapsed(c.elapsed);
    // set_elapsed accepts the optional as it is, but the context is set only when present, since
    // setting "" would already change the text.
    if (c.context) e.set_context(*c.context);
    EXPECT_EQ(e.to_string(), c.text);
    RecorderError copy = e;
    // Overwriting the source after the copy shows that the copy holds its own device, elapsed time
    // and context and doesn't share them with the original.
    e = RecorderError(RecorderErrorKind::Backend);
    EXPECT_EQ(copy.to_string(), c.text);
  }
  // The short text is the phrase that follows a device name ("cannot deliver the requested
  // format", 35 characters). The long text is the full sentence used without a device ("the
  // requested format is not supported", 37 characters), so for this kind the short one isn't an
  // abbreviation of the long one.
  EXPECT_EQ(short_text(RecorderErrorKind::UnsupportedFormat).size(), 35u);
  EXPECT_EQ(long_text(RecorderErrorKind::UnsupportedFormat).size(), 37u);
  EXPECT_EQ(kind_name(RecorderErrorKind::CloseTimedOut), "CloseTimedOut");
  // Pins the numeric value too, so adding or removing an enumerator ahead of this one fails here.
  EXPECT_EQ(static_cast<int>(RecorderErrorKind::CloseTimedOut), 16);
}

// The backend's message becomes the context of the new error. DeviceBusy and PermissionDenied keep
// their meaning, whereas UnsupportedConfig falls back to the general backend text, with its
// message still attached.
TEST(RecorderError, FromBackendKeepsThreeKindsAndHintsPermission) {
  auto busy = RecorderError::from_backend({"held", CaptureBackendErrorKind::DeviceBusy}, mic());
  EXPECT_EQ(busy.to_string(), "Microphone Array (WASAPI) is in use by another application: held");
  auto other = RecorderError::from_backend({"odd", CaptureBackendErrorKind::UnsupportedConfig}, std::nullopt);
  EXPECT_EQ(other.to_string(), "the audio backend reported an error: odd");
  // The permission hint goes in front of the backend's own message, so the text reads kind, hint,
  // message, joined by ": ".
  auto denied = RecorderError::from_backend({"no", CaptureBackendErrorKind::PermissionDenied}, std::nullopt);
  EXPECT_EQ(denied.to_string(), "microphone access was denied: " + std::string(permission::kDesktopAccessHint) + ": no");
  // Any edit that changes the length of the hint has to update this number.
  EXPECT_EQ(permission::kDesktopAccessHint.size(), 207u);
  RecorderError empty(RecorderErrorKind::PermissionDenied);
  // An empty context is still a context: the hint is put before it with the usual separator, and
  // the result ends in ": ".
  empty.set_context("");
  EXPECT_EQ(permission::add_desktop_access_hint(empty).context(), std::string(permission::kDesktopAccessHint) + ": ");
}

// Both ends of the rate range are inclusive, so 1000 and 768000 pass while 999 and 768001 fail. An
// unset rate or chunk size passes, as the rows that set just one of them show. The chunk size has
// a lower limit of 1 here and no upper limit is tested.
TEST(CaptureConfig, Validation) {
  struct Case {
    std::optional<std::uint32_t> rate;
    std::optional<std::uint64_t> fpc;
    // nullopt means that the configuration must be accepted.
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {999, {}, "the requested format is not supported: sample_rate 999 Hz is outside 1000..=768000 Hz"},
      {768001, {}, "the requested format is not supported: sample_rate 768001 Hz is outside 1000..=768000 Hz"},
      {1000, {}, {}},
      {768000, {}, {}},
      {{}, 0, "the requested format is not supported: frames_per_chunk must be at least 1"},
      {16000, 1, {}},
  };
  for (const auto& c : cases) {
    CaptureConfig cfg;
    cfg.sample_rate = c.rate;
    cfg.frames_per_chunk = c.fpc;
    auto v = cfg.validate();
    if (c.error) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().to_string(), *c.error);
    } else {
      EXPECT_TRUE(v);
    }
  }
}

// A code is taken only from a negative number in an "(os error N)" marker that closes the text.
// Everything else gives nullopt, so callers can't mistake a damaged or positive code for an
// HRESULT.
TEST(Classification, OsErrorCode) {
  // The signed 32-bit reading of 0x88890004: 2290679812 - 4294967296 = -2004287484.
  EXPECT_EQ(backend::os_error_code("x (os error -2004287484)"), -2004287484);
  EXPECT_EQ(backend::os_error_code("x (os error 5)"), std::nullopt);
  EXPECT_EQ(backend::os_error_code("x (os error -)"), std::nullopt);
  EXPECT_EQ(backend::os_error_code("x (os error )"), std::nullopt);
  // Text after the closing bracket disqualifies the marker.
  EXPECT_EQ(backend::os_error_code("x (os error -5) tail"), std::nullopt);
  // The number doesn't fit in 32 bits, and the result is nullopt, not a wrapped value.
  EXPECT_EQ(backend::os_error_code("x (os error -99999999999)"), std::nullopt);
  // An earlier marker is skipped; the one at the end decides.
  EXPECT_EQ(backend::os_error_code("(os error 1) then (os error -7)"), -7);
}

// The category comes from the message as well as from the host's kind. A BackendError or Other
// whose words say access or permission was denied becomes PermissionDenied, in any letter case
// shown, and "No input device found" turns Other into DeviceUnavailable. convert_device_error also
// puts its first argument and ": " in front.
TEST(Classification, CategoriesAndCauseLines) {
  struct Case {
    std::string name;
    PlatformError result;
    PlatformErrorCategory category;
    std::string message;
  };
  // The text produced when Windows has no message for a code. It tells the user nothing, so the
  // known cause replaces it entirely; a readable system text, as in the "endpoint gone" row, is
  // kept and the cause is appended.
  const std::string fallback = "OS Error -2004287484 (FormatMessageW() returned error 317) (os error -2004287484)";
  const std::vector<Case> cases = {
      {"access denied by words",
       backend::convert_device_error("Failed to fetch preferred config",
                                     HostError{HostErrorKind::BackendError, "Access is denied. (os error -2147024891)"}),
       PlatformErrorCategory::PermissionDenied,
       "Failed to fetch preferred config: Access is denied. (os error -2147024891)"},
      {"upper case does not hide it",
       backend::to_backend_error(HostError{HostErrorKind::Other, "PERMISSION DENIED"}),
       PlatformErrorCategory::PermissionDenied, "PERMISSION DENIED"},
      {"fallback text replaced by the cause",
       backend::convert_device_error("Failed to build input stream", HostError{HostErrorKind::DeviceNotAvailable, fallback}),
       PlatformErrorCategory::DeviceUnavailable,
       "Failed to build input stream: the device was removed or disabled (AUDCLNT_E_DEVICE_INVALIDATED, 0x88890004)"},
      {"endpoint gone becomes invalidated",
       backend::to_backend_error(HostError{HostErrorKind::BackendError, "Element not found. (os error -2147023728)"}),
       PlatformErrorCategory::StreamInvalidated,
       "Element not found. (os error -2147023728): the audio endpoint is gone (the Windows Audio service restarted?) "
       "(ERROR_NOT_FOUND, 0x80070490)"},
      {"positive code is not decorated", backend::to_backend_error(HostError{HostErrorKind::Other, "odd (os error 5)"}),
       PlatformErrorCategory::Other, "odd (os error 5)"},
      {"vanished device without message",
       backend::to_backend_error(HostError{HostErrorKind::DeviceNotAvailable, std::nullopt}),
       PlatformErrorCategory::DeviceUnavailable,
       "The requested audio device is not available. It may have been disconnected."},
      {"xrun has a fixed text", backend::to_backend_error(HostError{HostErrorKind::Xrun, "whatever"}),
       PlatformErrorCategory::Xrun, "A buffer overrun or underrun occurred"},
      {"realtime has a fixed text", backend::to_backend_error(HostError{HostErrorKind::RealtimeDenied, std::nullopt}),
       PlatformErrorCategory::RealtimeDenied, "Real-time scheduling was refused for the audio thread"},
      {"no input device found", backend::to_backend_error(HostError{HostErrorKind::Other, "No input device found"}),
       PlatformErrorCategory::DeviceUnavailable, "No input device found"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure of either check below, which would otherwise not say which
    // row broke.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result.kind, c.category);
    EXPECT_EQ(c.result.message, c.message);
  }
}

// One Deny is enough for Denied, whichever of the three values holds it. Allowed needs all three
// to be exactly "Allow"; a missing, oversized or differently cased value leaves the answer Unknown
// unless another one denies.
TEST(Consent, DecidesFromTheThreeValues) {
  namespace reg = platform::registry;
  const std::string key(permission::kConsentKey);
  // The value for desktop apps sits in a subkey of the same consent key and is written below under
  // the current user, not the machine.
  const std::string np = key + "\\NonPackaged";
  struct Case {
    std::string name;
    // nullopt means that the value is never written, so the reader finds it absent.
    std::optional<std::u16string> machine, user, nonpackaged;
    MicrophoneConsent answer;
  };
  const std::vector<Case> cases = {
      {"all allow", u"Allow", u"Allow", u"Allow", MicrophoneConsent::Allowed},
      {"machine deny", u"Deny", u"Allow", u"Allow", MicrophoneConsent::Denied},
      {"desktop apps deny", u"Allow", u"Allow", u"Deny", MicrophoneConsent::Denied},
      {"nonpackaged missing", u"Allow", u"Allow", std::nullopt, MicrophoneConsent::Unknown},
      {"letter case matches neither", u"allow", u"Allow", u"Allow", MicrophoneConsent::Unknown},
      {"too long counts as absent", u"Allow", u"Allow", u"Allowxxxxxxxxxxx", MicrophoneConsent::Unknown},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, MicrophoneConsent::Unknown},
      // What the Linux backing can answer: the user's value alone.
      {"the user's switch alone denies", std::nullopt, u"Deny", std::nullopt, MicrophoneConsent::Denied},
      {"the user's switch alone allows", std::nullopt, u"Allow", std::nullopt, MicrophoneConsent::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each row, so that a value written by one row can't satisfy the next.
    reg::fake::FakeRegistry r;
    if (c.machine) r.set_string(reg::Root::LocalMachine, key, "Value", *c.machine);
    if (c.user) r.set_string(reg::Root::CurrentUser, key, "Value", *c.user);
    if (c.nonpackaged) r.set_string(reg::Root::CurrentUser, np, "Value", *c.nonpackaged);
    EXPECT_EQ(permission::read_microphone_consent(r), c.answer);
  }
  reg::fake::FakeRegistry numbers;
  // A number stored under the expected name has the wrong type and must read as absent, not as
  // text or as zero.
  numbers.set_dword(reg::Root::CurrentUser, key, "Value", 0);
  EXPECT_EQ(permission::read_consent_value(numbers, reg::Root::CurrentUser, key), std::nullopt);
}

}  // namespace
}  // namespace velto::recorder

namespace velto::recorder {
namespace {

// The limits are compared strictly: with both at 5 s, open must end the process instead of
// starting a capture whose stop could run out of time while a pause is still being acknowledged.
TEST(CaptureTimingsDeathTest, StopDeadlineMustExceedThePauseBound) {
  // This style runs the test again in a fresh process instead of continuing from a plain fork,
  // which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CaptureTimings t;
  t.pause_ack_bound = std::chrono::seconds(5);
  t.stop_deadline = std::chrono::seconds(5);
  // The backend pointer is null, so the timing check has to come before any use of it. The message
  // is matched against the child's error output, so a crash for another reason doesn't pass.
  EXPECT_DEATH((void)CaptureEngine::open(nullptr, CaptureConfig{}, t, {}, EngineClocks::real()),
               "stop's deadline must exceed the pause-acknowledgement bound");
}

}  // namespace
}  // namespace velto::recorder

#include "platform/wasapi/fake/fake_wasapi.hpp"
#include "velto-recorder/backend/wasapi_backend.hpp"

namespace velto::recorder {
namespace {

namespace pw = velto::platform::wasapi;

// Codes without a kind of their own become BackendError. That includes access denied (0x80070005),
// which this layer leaves unclassified; the permission category is derived later from the message,
// as in the "access denied by words" row.
TEST(DeviceLayer, AudioClientCodesMapToKinds) {
  using host::wasapi::kind_for_hresult;
  // Kept unsigned because these hex values exceed the signed 32-bit range; the loop casts them to
  // the signed type that HRESULT uses.
  const std::vector<std::pair<std::uint32_t, HostErrorKind>> table = {
      {0x88890001, HostErrorKind::UnsupportedOperation}, {0x88890004, HostErrorKind::DeviceNotAvailable},
      {0x8889000A, HostErrorKind::DeviceBusy},           {0x8889000F, HostErrorKind::DeviceNotAvailable},
      {0x88890010, HostErrorKind::HostUnavailable},      {0x88890016, HostErrorKind::UnsupportedConfig},
      {0x88890026, HostErrorKind::StreamInvalidated},    {0x88890027, HostErrorKind::BackendError},
      {0x88890006, HostErrorKind::BackendError},         {0x80070005, HostErrorKind::BackendError},
  };
  for (auto [code, kind] : table) EXPECT_EQ(kind_for_hresult(static_cast<std::int32_t>(code)), kind) << std::hex << code;
  // Without a message of its own, an error falls back to a fixed sentence for its kind. The
  // wording differs from the Xrun text that to_backend_error produces.
  EXPECT_EQ(HostError{HostErrorKind::Xrun}.text(), "A buffer underrun or overrun occurred.");
}

// The plain tags decide by themselves: PCM maps at 8 and 16 bits, float at 32 and 64, and the sub
// format is ignored (the plain float rows carry Pcm). The extensible tag looks at the sub format
// and also allows 24, 32 and 64 bit PCM.
TEST(DeviceLayer, MixFormatsMapByTagBitsAndSubFormat) {
  using host::wasapi::SampleType;
  using F = pw::WaveFormat;
  struct Case {
    // bits is the container size and valid the part that carries signal. They differ in one row:
    // 32 with 24 valid maps to I24, not I32.
    std::uint16_t tag, bits, valid;
    F::SubFormat sub;
    std::optional<SampleType> type;  // nullopt: the "could not be mapped" error
  };
  const auto pcm = F::SubFormat::Pcm, flt = F::SubFormat::IeeeFloat;
  const Case cases[] = {
      {F::kTagPcm, 8, 8, pcm, SampleType::U8},          {F::kTagPcm, 16, 16, pcm, SampleType::I16},
      {F::kTagPcm, 24, 24, pcm, std::nullopt},          {F::kTagPcm, 32, 32, pcm, std::nullopt},
      {F::kTagPcm, 64, 64, pcm, std::nullopt},          {F::kTagFloat, 32, 32, pcm, SampleType::F32},
      {F::kTagFloat, 64, 64, pcm, SampleType::F64},     {F::kTagFloat, 16, 16, pcm, std::nullopt},
      {F::kTagFloat, 8, 8, pcm, std::nullopt},          {F::kTagExtensible, 8, 8, pcm, SampleType::U8},
      {F::kTagExtensible, 16, 16, pcm, SampleType::I16}, {F::kTagExtensible, 24, 24, pcm, SampleType::I24},
      {F::kTagExtensible, 32, 24, pcm, SampleType::I24}, {F::kTagExtensible, 32, 32, pcm, SampleType::I32},
      {F::kTagExtensible, 64, 64, pcm, SampleType::I64}, {F::kTagExtensible, 32, 32, flt, SampleType::F32},
      {F::kTagExtensible, 64, 64, flt, SampleType::F64}, {F::kTagExtensible, 16, 16, flt, std::nullopt},
      {2 /* ADPCM */, 16, 16, pcm, std::nullopt},
  };
  for (const auto& c : cases) {
    F f;
    f.format_tag = c.tag;
    f.bits_per_sample = c.bits;
    f.valid_bits_per_sample = c.valid;
    f.sub_format = c.sub;
    const auto got = host::wasapi::sample_type_of(f);
    const std::string what = std::to_string(c.tag) + "/" + std::to_string(c.bits) + "/" + std::to_string(c.valid);
    if (c.type) {
      ASSERT_TRUE(got) << what;
      EXPECT_EQ(*got, *c.type) << what;
    } else {
      // Stops the test here, because reading the error of a successful result is not allowed.
      ASSERT_FALSE(got) << what;
      EXPECT_EQ(got.error().kind, HostErrorKind::UnsupportedConfig);
      EXPECT_EQ(got.error().text(), "Device audio format could not be mapped to a supported format");
    }
  }
}

TEST(DeviceLayer, PreferredConfigurationAndTheTextsOfItsFailures) {
  namespace hw = host::wasapi;
  auto en = std::make_shared<pw::fake::FakeEnumerator>();
  // The buffer range from the client's limits (3 ms and 2 s at 48 kHz),
  // else from the device period (10 ms), else unknown.
  pw::fake::EndpointScript limited{"{l}", "Limited", pw::DataFlow::Capture, pw::fake::float_format(48000, 2)};
  // Limits are in units of 100 ns: 30'000 is 3 ms, or 144 frames at 48 kHz, and 20'000'000 is 2 s,
  // or 96000 frames.
  limited.buffer_limits = std::pair<std::int64_t, std::int64_t>{30'000, 20'000'000};
  auto l = en->add(limited);
  auto cfg = hw::WasapiDevice(l, hw::WasapiDevice::Kind::Endpoint).default_config();
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->sample_type, hw::SampleType::F32);
  EXPECT_EQ(cfg->buffer_range, (hw::BufferRange{true, 144, 96000}));
  // No limits are scripted here, so the 10 ms period supplies both ends of the range: 16000 *
  // 0.010 = 160 frames.
  auto p = en->add({"{p}", "Period", pw::DataFlow::Capture, pw::fake::pcm_format(16000, 1, 32, 24)});
  cfg = hw::WasapiDevice(p, hw::WasapiDevice::Kind::Endpoint).default_config();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->sample_type, hw::SampleType::I24);
  EXPECT_EQ(cfg->buffer_range, (hw::BufferRange{true, 160, 160}));
  // Losing the period as well must not fail the whole configuration; only the buffer range becomes
  // unknown.
  p->fail("device_period", pw::kFail);
  cfg = hw::WasapiDevice(p, hw::WasapiDevice::Kind::Endpoint).default_config();
  ASSERT_TRUE(cfg);
  EXPECT_FALSE(cfg->buffer_range.known);
  // 200'000 units of 100 ns are 20 ms, and 48000 * 0.020 = 960.
  EXPECT_EQ(hw::frames_of(200'000, 48000), 960u);

  struct Case {
    const char* what;
    // Each case is a deferred call, so that it can script a failure just before the step it tests.
    // A success returns some string, which the loop then rejects.
    std::function<std::expected<std::string, HostError>()> run;
    std::string text;
    HostErrorKind kind;
  };
  // Has no name, which makes the name case fail without any scripted failure.
  auto broken = en->add({"{x}", std::nullopt, pw::DataFlow::Capture, pw::fake::float_format(16000, 1)});
  // The byte 0xFF never occurs in valid UTF-8, so converting this id must fail.
  auto bad_id = en->add({std::string("{\xff}"), "Bad", pw::DataFlow::Capture, pw::fake::float_format(16000, 1)});
  // A separate enumerator that has an endpoint but no default yet. The device built on it below
  // therefore fails, although the endpoint it was given exists.
  auto no_default = std::make_shared<pw::fake::FakeEnumerator>();
  auto gone = no_default->add({"{g}", "Gone", pw::DataFlow::Capture, pw::fake::float_format(16000, 1)});
  const hw::WasapiDevice default_input(gone, hw::WasapiDevice::Kind::DefaultInput, no_default);
  // Returns a callable that keeps its own shared pointer to the endpoint and reduces a
  // configuration to the common result type of the cases.
  auto config_text = [](const std::shared_ptr<pw::fake::FakeEndpoint>& e) {
    return [e]() -> std::expected<std::string, HostError> {
      auto c = hw::WasapiDevice(e, hw::WasapiDevice::Kind::Endpoint).default_config();
      if (!c) return std::unexpected(c.error());
      return std::string("configured");
    };
  };
  const std::string invalidated = pw::hresult_message(pw::kDeviceInvalidated);
  const Case cases[] = {
      {"listing", [&]() -> std::expected<std::string, HostError> {
         en->fail_listing(pw::kServiceNotRunning);
         auto d = hw::Host(en).devices();
         // Restores listing, since the enumerator is shared with the rest of the test.
         en->fail_listing(pw::kOk);
         if (!d) return std::unexpected(d.error());
         return std::string("listed");
       },
       "Failed to enumerate audio endpoints: " + pw::hresult_message(pw::kServiceNotRunning),
       HostErrorKind::HostUnavailable},
      {"id of a gone default", [&] { return default_input.id(); }, "Default device not found",
       HostErrorKind::DeviceNotAvailable},
      {"name of a gone default", [&] { return default_input.name(); }, "Default device not found",
       HostErrorKind::DeviceNotAvailable},
      {"name", [&] { return hw::WasapiDevice(broken, hw::WasapiDevice::Kind::Endpoint).name(); },
       "Failed to retrieve device name", HostErrorKind::DeviceNotAvailable},
      {"id that is not text", [&] { return hw::WasapiDevice(bad_id, hw::WasapiDevice::Kind::Endpoint).id(); },
       "Failed to convert device ID to string: invalid UTF-8 sequence", HostErrorKind::BackendError},
      {"activation", [&] {
         broken->fail("activate", pw::kDeviceInvalidated);
         auto r = config_text(broken)();
         // The next case uses the same endpoint, and a remaining activation failure would stop it
         // before it reaches the mix format.
         broken->clear_failure("activate");
         return r;
       },
       "Failed to get audio client: " + invalidated, HostErrorKind::DeviceNotAvailable},
      {"mix format", [&] {
         broken->fail("mix_format", pw::kDeviceInvalidated);
         return config_text(broken)();
       },
       "Failed to get mix format: " + invalidated, HostErrorKind::DeviceNotAvailable},
  };
  for (const auto& c : cases) {
    const auto r = c.run();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.text) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
  }
  // A default device follows the platform's current default.
  no_default->set_default(pw::DataFlow::Capture, gone);
  // The same object that failed above now succeeds, so the default is looked up on each call and
  // the earlier failure isn't remembered.
  const auto id = default_input.id();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "{g}");
}

TEST(WasapiBackend, ListsCaptureEndpointsWithIdsOccurrencesAndDefault) {
  auto en = std::make_shared<pw::fake::FakeEnumerator>();
  auto a = en->add({"{a}", "USB Mic", pw::DataFlow::Capture, pw::fake::float_format(48000, 2)});
  en->add({"{b}", "USB Mic", pw::DataFlow::Capture, pw::fake::pcm_format(44100, 1, 16)});
  // A render endpoint, which must be left out: five are added and four listed.
  en->add({"{spk}", "Speakers", pw::DataFlow::Render, pw::fake::float_format(48000, 2)});
  // Without an endpoint id, the listing builds one from the name and a zero-based occurrence. This
  // is the third "USB Mic", hence "USB Mic#2", and it is marked unstable because it depends on
  // which namesakes come before it.
  en->add({std::nullopt, "USB Mic", pw::DataFlow::Capture, pw::fake::float_format(16000, 1)});
  auto broken = en->add({"{c}", std::nullopt, pw::DataFlow::Capture, pw::fake::float_format(16000, 1)});
  broken->fail("mix_format", pw::kDeviceInvalidated);
  en->set_default(pw::DataFlow::Capture, a);
  en->set_audio_system("Scripted Audio");
  WasapiBackend backend(en, platform::registry::system());
  auto list = backend.list_input_devices();
  ASSERT_TRUE(list);
  // Must stop on a mismatch, as the indexing below relies on four entries.
  ASSERT_EQ(list->size(), 4u);
  const auto& d = *list;
  EXPECT_EQ(d[0].id, "wasapi:{a}");
  EXPECT_TRUE(d[0].is_default);
  EXPECT_TRUE(d[0].id_is_stable);
  EXPECT_EQ(d[0].channels, std::optional<std::uint16_t>(2));
  EXPECT_EQ(d[1].id, "wasapi:{b}");
  EXPECT_EQ(d[1].occurrence, 1u);
  EXPECT_FALSE(d[1].is_default);
  EXPECT_EQ(d[2].id, "USB Mic#2");
  EXPECT_FALSE(d[2].id_is_stable);
  // A missing name doesn't drop the device from the list, though asking the device layer for it
  // directly is an error.
  EXPECT_EQ(d[3].name, "Unknown");
  EXPECT_EQ(d[3].channels, std::nullopt);  // listed without a readable format
  for (const auto& x : d) {
    EXPECT_EQ(x.backend, "Scripted Audio");  // the audio system that runs here
    EXPECT_FALSE(x.is_monitor);
  }
  // The same backend has just listed successfully, so this also shows that it asks again instead
  // of returning the earlier list. The host layer reports this code as HostUnavailable; here it
  // arrives as StreamInvalidated.
  en->fail_listing(pw::kServiceNotRunning);
  auto failed = backend.list_input_devices();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, CaptureBackendErrorKind::StreamInvalidated);
}

}  // namespace
}  // namespace velto::recorder

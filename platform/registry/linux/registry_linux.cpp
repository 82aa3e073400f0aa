// No Windows hive on Linux: the user's microphone consent comes from the
// desktop's privacy settings (GSettings), every other value is absent.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gsettingsbackend.h>

#include <mutex>

#include "platform/registry/linux/desktop_consent.hpp"

namespace velto::platform::registry {

namespace {

class DesktopConsent final : public Registry {
 public:
  DesktopConsent(GSettingsSchemaSource* schemas, GSettingsBackend* backend)
      : schemas_(schemas ? g_settings_schema_source_ref(schemas) : nullptr),
        backend_(backend ? static_cast<GSettingsBackend*>(g_object_ref(backend)) : nullptr) {}
  ~DesktopConsent() override {
    if (settings_) g_object_unref(settings_);
    if (backend_) g_object_unref(backend_);
    if (schemas_) g_settings_schema_source_unref(schemas_);
  }
  DesktopConsent(const DesktopConsent&) = delete;
  DesktopConsent& operator=(const DesktopConsent&) = delete;

  std::expected<std::u16string, Status> get_string(Root root, std::string_view key, std::string_view value_name,
                                                   std::size_t max_units) override {
    if (root != Root::CurrentUser || key != kMicrophoneConsentKey || value_name != "Value")
      return std::unexpected(Status::NotFound);
    std::lock_guard lk(mu_);
    GSettings* settings = privacy_settings();
    if (!settings) return std::unexpected(Status::NotFound);
    std::u16string text = g_settings_get_boolean(settings, kDisableMicrophoneKey) ? u"Deny" : u"Allow";
    if (text.size() + 1 > max_units) return std::unexpected(Status::MoreData);
    return text;
  }

 private:
  // The privacy settings, made on the first read that finds the schema with
  // the boolean key; null while there is none. Called with mu_ held.
  GSettings* privacy_settings() {
    if (settings_) return settings_;
    GSettingsSchemaSource* source = schemas_ ? schemas_ : g_settings_schema_source_get_default();
    if (!source) return nullptr;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, kDesktopPrivacySchema, TRUE);
    if (!schema) return nullptr;
    bool boolean = false;
    // A schema without a path of its own cannot be opened without one.
    if (g_settings_schema_get_path(schema) && g_settings_schema_has_key(schema, kDisableMicrophoneKey)) {
      GSettingsSchemaKey* k = g_settings_schema_get_key(schema, kDisableMicrophoneKey);
      boolean = g_variant_type_equal(g_settings_schema_key_get_value_type(k), G_VARIANT_TYPE_BOOLEAN);
      g_settings_schema_key_unref(k);
    }
    if (boolean) settings_ = g_settings_new_full(schema, backend_, nullptr);
    g_settings_schema_unref(schema);
    return settings_;
  }

  std::mutex mu_;
  GSettingsSchemaSource* schemas_;
  GSettingsBackend* backend_;
  GSettings* settings_ = nullptr;
};

}  // namespace

std::shared_ptr<Registry> desktop_consent_registry(GSettingsSchemaSource* schemas, GSettingsBackend* backend) {
  return std::make_shared<DesktopConsent>(schemas, backend);
}

void register_types() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_type_ensure(g_settings_get_type());
    g_type_ensure(g_settings_backend_get_type());
    g_type_ensure(g_settings_schema_source_get_type());
    g_type_ensure(g_settings_schema_get_type());
    g_type_ensure(g_settings_schema_key_get_type());
    // The default backend loads GIO's modules, whose types (the settings
    // backends, network and proxy monitors, ...) are registered as they load.
    // GIO keeps it for the process; the reference given here is not needed.
    g_object_unref(g_settings_backend_get_default());
  });
}

std::shared_ptr<Registry> system() {
  // Never destroyed: its settings object is not released while the process
  // exits, when the settings backend's own threads may already be gone.
  static const auto* r = new std::shared_ptr<Registry>(desktop_consent_registry());
  return *r;
}

}  // namespace velto::platform::registry

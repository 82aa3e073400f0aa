// Linux has no registry hive: every value reads as absent, so the microphone
// consent above this layer is always "unknown" (never a denial).
#include "platform/registry/registry.hpp"

namespace velto::platform::registry {

namespace {
class NoRegistry final : public Registry {
 public:
  std::expected<std::u16string, Status> get_string(Root, std::string_view, std::string_view,
                                                   std::size_t) override {
    return std::unexpected(Status::NotFound);
  }
};
}  // namespace

std::shared_ptr<Registry> system() {
  static std::shared_ptr<Registry> r = std::make_shared<NoRegistry>();
  return r;
}

}  // namespace velto::platform::registry

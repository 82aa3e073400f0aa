// The interface records' readers: the first byte picks a type, the rest is
// the text. A text a reader accepts is written back; that text must be read
// again and written the same way (read(write(x)) == x for what a reader can
// produce, numbers beyond range aside).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipc/records/catalogue.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::size_t type_count() {
  std::size_t n = 0;
  velto::ipc::for_each_interface_type([&]<class T>() { ++n; });
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const std::size_t count = type_count();
  const std::size_t pick = data[0] % count;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t i = 0;
  velto::ipc::for_each_interface_type([&]<class T>() {
    if (i++ != pick) return;
    auto value = velto::ipc::from_json<T>(text);
    if (!value) {
      check(!value.error().message.empty());
      return;
    }
    const std::string written = velto::ipc::to_json(*value);
    auto again = velto::ipc::from_json<T>(written);
    // A number beyond its type's range reads as infinity, which is written
    // as null; only then may the second read refuse.
    if (!again) {
      check(written.find("null") != std::string::npos);
      return;
    }
    check(velto::ipc::to_json(*again) == written);
  });
  return 0;
}

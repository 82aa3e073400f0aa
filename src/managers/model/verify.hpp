#pragma once
// Checksum check of a downloaded model file.
//
// verify_file is blocking file work (callers run it on the blocking pool): it
// streams the file through SHA-256 with one 64 KiB buffer, so multi-gigabyte
// files are never loaded into memory.
//
// A file whose digest differs is deleted. A file that cannot be opened or
// read is left in place: an I/O error says nothing about the content, and a
// retry may succeed without downloading gigabytes again.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velto::download {

inline constexpr std::string_view kLogTarget = "velto_app_lib::managers::model::download";

// Observes each block read (tests inject read failures through it): called
// with the number of bytes just read; returning an error text turns that read
// into a failure with this text.
using VerifyReadHook = std::function<std::optional<std::string>(std::size_t bytes)>;

std::expected<void, std::string> verify_file(const std::filesystem::path& path,
                                             const std::optional<std::string>& expected_sha256,
                                             std::string_view model_id,
                                             const VerifyReadHook& hook = {});

// Lower-case hexadecimal SHA-256 of a file, or the read error text.
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path,
                                                    const VerifyReadHook& hook = {});

std::string verify_panicked_error(std::string_view task_failure);
std::string stall_error(std::string_view url);  // "no response within 60s from {url}"

}  // namespace velto::download

namespace velto::model {
std::string hub_init_error(std::string_view client_error);
std::string not_found_error(std::string_view model_id);
}  // namespace velto::model

/*
 * Hashes a downloaded file and compares the digest with the expected one. sha256_file does the
 * reading and reports failures as text; verify_file turns its result into a message for the user
 * and is the one place that removes a file. Two small owners release the descriptor and the digest
 * context on each early return. The remaining functions only build error texts.
 */
#include "managers/model/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "logging/log.hpp"
#include "platform/hub/hub_cache.hpp"
#include "utils/hex.hpp"
#include "utils/quote.hpp"

namespace velto::download {
namespace {

// The value -1 means nothing was opened, so there is nothing to close.
struct Fd {
  int fd{-1};
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Allocation can yield null, which sha256_file checks before use; EVP_MD_CTX_free accepts null.
struct MdCtx {
  EVP_MD_CTX* ctx{EVP_MD_CTX_new()};
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

std::string errno_text(int err) {
  return hub::os_error_text(std::error_code(err, std::generic_category()));
}

}  // namespace

std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path,
                                                    const VerifyReadHook& hook) {
  Fd f;
  // O_NONBLOCK keeps a FIFO from blocking the open; regular files ignore it.
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (f.fd < 0) return std::unexpected(errno_text(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(errno_text(errno));
  // Such files have no fixed content to hash and may never reach an end. The test uses the open
  // descriptor, so it concerns the very file that is read below.
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode)) {
    return std::unexpected(errno_text(EINVAL));
  }
  MdCtx md;
  if (!md.ctx || EVP_DigestInit_ex(md.ctx, EVP_sha256(), nullptr) != 1) {
    return std::unexpected(std::string("SHA-256 is not available"));
  }
  std::vector<unsigned char> buf(65536);
  for (;;) {
    const ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal arrived before any data was read; repeating the call loses no bytes.
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    // Runs before the end test, so the hook also sees the final read of 0 bytes: a 100000-byte
    // file read in full blocks gives 65536, 34464 and 0.
    if (hook) {
      if (auto failure = hook(static_cast<std::size_t>(n))) return std::unexpected(*failure);
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.ctx, buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.ctx, digest, &len);
  return utils::to_hex(std::span(digest, len));
}

std::expected<void, std::string> verify_file(const std::filesystem::path& path,
                                             const std::optional<std::string>& expected_sha256,
                                             std::string_view model_id,
                                             const VerifyReadHook& hook) {
  // Without an expected digest the file is not even opened.
  if (!expected_sha256) return {};
  auto digest = sha256_file(path, hook);
  if (!digest) {
    return std::unexpected("Failed to verify download for model " + std::string(model_id) + ": " +
                           digest.error() + ". Please retry.");
  }
  // An exact text comparison: the expected digest must be lower-case hexadecimal too, or a good
  // file counts as a mismatch and is removed.
  if (*digest == *expected_sha256) {
    log::info(kLogTarget, "SHA256 verified for model {}", model_id);
    return {};
  }
  log::warn(kLogTarget, "SHA256 mismatch for model {}: expected {}, got {}", model_id,
            *expected_sha256, *digest);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return std::unexpected("Download verification failed for model " + std::string(model_id) +
                         ": file is corrupt. Please retry.");
}

std::string verify_panicked_error(std::string_view task_failure) {
  return "SHA256 task panicked: " + std::string(task_failure);
}

std::string stall_error(std::string_view url) {
  return "no response within 60s from " + std::string(url);
}

}  // namespace velto::download

namespace velto::model {
std::string hub_init_error(std::string_view client_error) {
  return "Failed to init Hugging Face API: " + std::string(client_error);
}
std::string not_found_error(std::string_view model_id) {
  return "Model not found: " + utils::quote_bounded(model_id);
}
}  // namespace velto::model

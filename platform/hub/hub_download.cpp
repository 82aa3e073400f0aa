/*
 * Downloads one hub file into the cache in three stages: learn, fetch, publish. download_file
 * checks the names, then read_meta follows redirects with a one-byte request to find the commit,
 * blob id, size and final content address. The missing bytes are split over threads that run
 * fetch_range against that address and write through one shared file descriptor. link_snapshot
 * comes last, once the blob stands under its final name. The streams also share the caller's
 * cancel flag, and a failing stream sets it, so it can be true after an ordinary failure.
 */
#include "platform/hub/hub_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/hub/hub_cache.hpp"
#include "utils/files.hpp"

namespace velto::hub {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;

// Counts redirects, not requests: read_meta runs hops 0 to 5, so it sends up to six requests, and
// a redirect in the sixth reply ends in the error.
constexpr int kMaxRedirects = 5;

// Accepts a name that can stand as exactly one path component: without slashes and without the two
// dot names, joining it to a folder stays directly inside that folder.
bool plain_id(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

bool plain_path(std::string_view s) {
  if (s.empty() || s.front() == '/') return false;
  std::size_t start = 0;
  // The "<=" catches a trailing slash: for "a/b/" the last round starts at 4, equal to the size,
  // and the empty component is refused. For "a/b" start becomes 4, past the size of 3, and the
  // loop ends.
  while (start <= s.size()) {
    auto slash = s.find('/', start);
    if (slash == std::string_view::npos) slash = s.size();
    if (!plain_id(s.substr(start, slash - start))) return false;
    start = slash + 1;
  }
  return true;
}

// The whole text must be digits: a sign, a space, trailing characters, empty text or a value
// beyond 64 bits gives none.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Both W/"abc" and "abc" become abc. The result names the blob file, and plain_id would refuse the
// quotes and the slash.
std::string strip_etag(std::string_view e) {
  if (e.starts_with("W/")) e.remove_prefix(2);
  if (e.size() >= 2 && e.front() == '"' && e.back() == '"') e = e.substr(1, e.size() - 2);
  return std::string(e);
}

HubError failure(std::string text) { return HubError{false, std::move(text)}; }

std::string error_text(const http::Error& e) {
  std::string t = e.description;
  for (const auto& c : e.causes) t += ": " + c;
  return t;
}

struct Meta {
  std::string content_url;  // after redirects
  std::string commit;
  std::string etag;
  std::uint64_t size = 0;
};

// Bytes of a metadata reply's body read before the transfer is stopped: the
// body of a 206 for byte 0 (or of a redirect or an error) is far smaller.
constexpr std::uint64_t kMetaBodyLimit = 64 * 1024;

// The commit, the linked etag and the linked size keep the first value found over the hops, so a
// content host behind a redirect cannot replace what the hub said.
std::expected<Meta, HubError> read_meta(http::Client& client, const std::string& url,
                                        const std::shared_ptr<std::atomic<bool>>& cancel) {
  Meta meta;
  std::string current = url;
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    // Only the head matters. A server that ignores the range answers 200 with
    // the whole file: its body is never kept, and is read (counted) only when
    // nothing else tells the size.
    int status = 0;
    http::Headers head;
    std::uint64_t body_bytes = 0;
    bool stopped = false;
    http::Request r;
    r.url = current;
    r.headers.push_back({"Range", "bytes=0-0"});
    r.cancel = cancel;
    // The head is saved here because a transfer stopped by on_body may leave send without a reply,
    // while the code below still needs the status and headers.
    r.on_head = [&](int s, const http::Headers& h) {
      status = s;
      head = h;
    };
    r.on_body = [&](std::string_view piece) {
      body_bytes += piece.size();
      const bool size_from_body = status == 200 && !http::find_header(head, "Content-Range") &&
                                  !http::find_header(head, "Content-Length") &&
                                  !http::find_header(head, "X-Linked-Size");
      if (size_from_body || body_bytes <= kMetaBodyLimit) return true;
      stopped = true;
      return false;
    };
    auto got = client.send(r);
    // A stop requested by on_body is no failure: the head has arrived by then, and it is all that
    // is needed.
    if (!got && !stopped) {
      if (got.error().kind == http::ErrorKind::Cancelled) return std::unexpected(HubError{true, "cancelled"});
      return std::unexpected(failure(error_text(got.error())));
    }
    if (cancel && cancel->load()) return std::unexpected(HubError{true, "cancelled"});
    if (got) {
      status = got->status;
      head = got->headers;
    }
    // The first reply (the hub's own) carries the repository headers.
    if (meta.commit.empty()) {
      if (auto c = http::find_header(head, "X-Repo-Commit")) meta.commit = std::string(*c);
    }
    if (meta.etag.empty()) {
      if (auto e = http::find_header(head, "X-Linked-Etag")) meta.etag = strip_etag(*e);
    }
    if (meta.size == 0) {
      if (auto sz = http::find_header(head, "X-Linked-Size")) meta.size = parse_u64(*sz).value_or(0);
    }
    if (status >= 300 && status < 400) {
      auto loc = http::find_header(head, "Location");
      if (!loc) return std::unexpected(failure("redirect without a location from " + current));
      auto resolved = http::resolve_url(current, *loc);
      if (!resolved) return std::unexpected(failure("redirect to an unreadable address from " + current));
      std::string next = std::move(*resolved);
      if (!http::redirect_allowed(current, next))
        return std::unexpected(failure("refusing a redirect from " + http::log_form(current).value_or(current) +
                                       " to a non-https address"));
      current = std::move(next);
      continue;
    }
    if (status == 404) return std::unexpected(failure("file not found on the hub: " + url));
    if (status != 200 && status != 206) {
      return std::unexpected(failure("hub returned HTTP " + http::status_text(status) + " for " + url));
    }
    // Reached only with a 200 or 206, so a redirect's own ETag never becomes the blob id.
    if (meta.etag.empty()) {
      if (auto e = http::find_header(head, "ETag")) meta.etag = strip_etag(*e);
    }
    // The total after the slash overrides X-Linked-Size: "bytes 0-0/7340032" gives 7340032. An
    // unknown total, written "*", does not parse and leaves the earlier value.
    if (auto cr = http::find_header(head, "Content-Range")) {
      auto slash = cr->rfind('/');
      if (slash != std::string_view::npos) {
        if (auto total = parse_u64(cr->substr(slash + 1))) meta.size = *total;
      }
    } else if (status == 200 && meta.size == 0) {
      // Content-Length counts only for a 200; in a 206 for byte 0 it would be 1. Without that
      // header the counted body is the size, which is why on_body lets such a body run to its end.
      auto length = http::find_header(head, "Content-Length");
      meta.size = length ? parse_u64(*length).value_or(0) : body_bytes;
    }
    meta.content_url = current;
    return meta;
  }
  return std::unexpected(failure("too many redirects for " + url));
}

// Fetches [from, to] of the content into fd at `from`; stops on cancel.
// `reached` follows the end of what has been written so far.
std::expected<void, HubError> fetch_range(http::Client& client, const std::string& url, int fd, std::uint64_t from,
                                          std::uint64_t to, const HubProgressSink& progress,
                                          const std::shared_ptr<std::atomic<bool>>& cancel, std::uint64_t& reached) {
  http::Request r;
  r.url = url;
  r.headers.push_back({"Range", "bytes=" + std::to_string(from) + "-" + std::to_string(to)});
  r.cancel = cancel;
  std::uint64_t offset = from;
  int status = 0;
  std::optional<std::string> write_error;
  r.on_head = [&](int s, const http::Headers&) { status = s; };
  r.on_body = [&](std::string_view piece) -> bool {
    // A 200 carries the file from its first byte, so it fits only a range starting at 0. Other
    // statuses are stopped here, before an error page is written into the file.
    if (status != 206 && !(status == 200 && from == 0)) return false;
    // `to` is inclusive, so to + 1 is the end of the range. The check keeps a stream out of its
    // neighbour's part, and lets a 200 with the whole file succeed only when the range covers all
    // of it.
    if (offset + piece.size() > to + 1) {
      write_error = "hub sent more bytes than asked for";
      return false;
    }
    std::size_t done = 0;
    while (done < piece.size()) {
      // pwrite takes its own offset, so streams sharing fd do not disturb each other's position.
      // It may write less than asked, hence the loop.
      ssize_t w = ::pwrite(fd, piece.data() + done, piece.size() - done, static_cast<off_t>(offset + done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        write_error = std::error_code(w < 0 ? errno : EIO, std::generic_category()).message();
        return false;
      }
      done += static_cast<std::size_t>(w);
    }
    offset += piece.size();
    // Moves only after the whole piece is written, so it never counts bytes that are not in the
    // file.
    reached = offset;
    if (progress.update) progress.update(piece.size());
    return true;
  };
  auto got = client.send(r);
  // Cancellation is tested first because it also makes send fail or the body end early, and those
  // would otherwise be reported as transfer errors.
  if (cancel && cancel->load()) return std::unexpected(HubError{true, "cancelled"});
  if (write_error) return std::unexpected(failure(*write_error));
  if (!got) return std::unexpected(failure(error_text(got.error())));
  if (got->body_error) return std::unexpected(failure(error_text(*got->body_error)));
  if (status != 206 && !(status == 200 && from == 0)) {
    return std::unexpected(failure("hub returned HTTP " + http::status_text(status) + " for a range request"));
  }
  // For the range 100 to 199 with 40 bytes received, offset is 140 instead of 200 and the message
  // says 40 of 100 bytes.
  if (offset != to + 1) {
    return std::unexpected(failure("hub closed the transfer after " + std::to_string(offset - from) + " of " +
                                   std::to_string(to + 1 - from) + " bytes"));
  }
  return {};
}

std::expected<void, HubError> link_snapshot(const fs::path& repo_dir, const std::string& commit,
                                            const std::string& revision, const std::string& filename,
                                            const std::string& etag) {
  std::error_code ec;
  const fs::path link = repo_dir / "snapshots" / commit / filename;
  fs::create_directories(link.parent_path(), ec);
  if (ec) return std::unexpected(failure("cannot create " + link.parent_path().string() + ": " + ec.message()));
  // "../../blobs/<etag>", one more ".." per folder inside the file name.
  fs::path target = "..";
  target /= "..";
  const fs::path name(filename);
  // Adds one ".." per folder, not for the last component: "config.json" gives "../../blobs" and
  // "a/b.txt" gives "../../../blobs". The name must not be empty, or std::next would step past the
  // end; plain_path has ensured that.
  for (auto it = name.begin(); std::next(it) != name.end(); ++it) target /= "..";
  target /= "blobs";
  target /= etag;
  // The link replaces an older one in one step: made under a temporary name,
  // then renamed over it.
  const fs::path fresh = link.parent_path() / ("." + link.filename().string() + ".link");
  // A temporary link left by an interrupted try would make create_symlink fail. The error code of
  // this removal is overwritten by the next call.
  fs::remove(fresh, ec);
  fs::create_symlink(target, fresh, ec);
  if (ec) return std::unexpected(failure("cannot link " + link.string() + ": " + ec.message()));
  fs::rename(fresh, link, ec);
  if (ec) {
    // A separate code keeps the rename's error in ec for the message.
    std::error_code ignored;
    fs::remove(fresh, ignored);
    return std::unexpected(failure("cannot link " + link.string() + ": " + ec.message()));
  }
  if (auto synced = utils::sync_directory(link.parent_path()); !synced)
    return std::unexpected(failure(synced.error().message));
  // The ref is written after the link, so a reader who follows it finds the file. A revision that
  // is itself the commit already names the snapshot folder and needs no ref.
  if (revision != commit) {
    if (auto w = utils::write_file_atomically(repo_dir / "refs" / revision, commit, 0644); !w)
      return std::unexpected(failure(w.error().message));
  }
  return {};
}

}  // namespace

std::string hub_endpoint(const std::string& fallback) {
  const char* e = std::getenv("HF_ENDPOINT");
  if (e && *e) {
    // Trailing slashes are dropped because download_file adds its own "/" when it builds the
    // address.
    std::string s = e;
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  }
  return fallback;
}

std::expected<fs::path, HubError> download_file(http::Client& client, const HubFileRequest& req,
                                                const HubProgressSink& progress,
                                                const std::shared_ptr<std::atomic<bool>>& cancel) {
  const auto slash = req.repo_id.find('/');
  // The part after the first slash must be plain too, so "a/b/c" is refused, as is a revision
  // containing a slash.
  if (slash == std::string::npos || !plain_id(req.repo_id.substr(0, slash)) ||
      !plain_id(req.repo_id.substr(slash + 1)) || !plain_id(req.revision) || !plain_path(req.filename)) {
    return std::unexpected(failure("refusing an unusual repository, revision or file name: " + req.repo_id + "@" +
                                   req.revision + " (" + req.filename + ")"));
  }
  const std::string url = req.endpoint + "/" + req.repo_id + "/resolve/" + req.revision + "/" + req.filename;
  auto meta = read_meta(client, url, cancel);
  if (!meta) return std::unexpected(meta.error());
  // Without a commit header the revision names the snapshot folder, and link_snapshot then writes
  // no ref.
  if (meta->commit.empty()) meta->commit = req.revision;
  // Both values come from replies and become path components, so they are checked before any path
  // is built. A missing etag is empty and fails here.
  if (!plain_id(meta->commit) || !plain_id(meta->etag)) {
    return std::unexpected(failure("the hub sent no usable commit or blob id for " + url));
  }

  const fs::path repo_dir = req.cache_dir / repo_folder_name(req.repo_id);
  const fs::path blob = repo_dir / "blobs" / meta->etag;
  const fs::path incomplete = repo_dir / "blobs" / (meta->etag + ".incomplete");
  std::error_code ec;
  fs::create_directories(repo_dir / "blobs", ec);
  if (ec) return std::unexpected(failure("cannot create " + (repo_dir / "blobs").string() + ": " + ec.message()));

  if (progress.init) progress.init(meta->size);
  auto existing_blob = fs::file_size(blob, ec);
  // A blob of the announced size skips the transfer and goes straight to linking; progress then
  // sees init and finish but no update.
  if (ec || existing_blob != meta->size) {
    // The partial file holds the start of the content, whatever number of
    // streams wrote it: a try that ends early cuts it back to the part
    // written without gaps. While streams write pieces further on, a marker
    // beside it says so; one found at the start (the program ended in the
    // middle) means the file may have gaps and is started afresh.
    const fs::path pieces = repo_dir / "blobs" / (meta->etag + ".incomplete.pieces");
    std::uint64_t have = 0;
    const unsigned streams = std::max(1u, req.streams);
    if (!fs::exists(pieces, ec)) {
      auto n = fs::file_size(incomplete, ec);
      // A partial file longer than the announced size is not resumed. One of exactly that size
      // leaves nothing to fetch and is only synced and renamed.
      if (!ec && n <= meta->size) have = n;
    }
    fs::remove(pieces, ec);
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (have > 0 ? 0 : O_TRUNC);
    int fd = ::open(incomplete.c_str(), flags, 0600);
    if (fd < 0) return std::unexpected(failure("cannot open " + incomplete.string() + ": " + std::strerror(errno)));
    // Resumed bytes are reported at once, so that the updates can add up to the size given to
    // init.
    if (have > 0 && progress.update) progress.update(have);
    std::expected<void, HubError> result;
    if (meta->size > have) {
      const std::uint64_t rest = meta->size - have;
      // One stream per full MiB still missing, at least one and at most `streams`: with 5.5 MiB
      // left and 8 streams allowed, 5 are used.
      const unsigned parts = static_cast<unsigned>(std::min<std::uint64_t>(streams, std::max<std::uint64_t>(1, rest / (1 << 20))));
      std::vector<std::expected<void, HubError>> results(parts);
      std::vector<std::uint64_t> reached(parts);
      std::vector<std::thread> threads;
      // The division rounds down and the last part takes the remainder: 10000000 bytes in 3 parts
      // give a chunk of 3333333, and the last range is 6666666 to 9999999.
      const std::uint64_t chunk = rest / parts;
      if (parts > 1) {
        // The marker must exist before the first stream writes, or a crash could leave gaps that a
        // later try takes for a gapless start.
        if (auto marked = utils::write_file_atomically(pieces, "", 0600); !marked) {
          ::close(fd);
          return std::unexpected(failure(marked.error().message));
        }
      }
      for (unsigned i = 0; i < parts; ++i) {
        const std::uint64_t from = have + i * chunk;
        const std::uint64_t to = i + 1 == parts ? meta->size - 1 : from + chunk - 1;
        // Set before the thread starts, so a stream that fails without writing reports its own
        // start. Each thread touches only its own elements of the two vectors, which are read
        // after the joins.
        reached[i] = from;
        threads.emplace_back([&, i, from, to] {
          results[i] = fetch_range(client, meta->content_url, fd, from, to, progress, cancel, reached[i]);
          if (!results[i] && cancel) cancel->store(true);  // one failed stream stops the others
        });
      }
      for (auto& t : threads) t.join();
      // The first failure is the answer, but a real failure wins over the
      // cancellation it caused in the other streams.
      std::uint64_t gapless = have;
      bool gap = false;
      for (unsigned i = 0; i < parts; ++i) {
        auto& r = results[i];
        if (!r && (result || (result.error().cancelled && !r.error().cancelled))) result = r;
        // With three 4 MiB parts where the second stops at 5 MiB, gapless goes to 4, then 5, and
        // stays there even if the third part finished.
        if (!gap) gapless = r ? (i + 1 == parts ? meta->size : have + (i + 1) * chunk) : reached[i];
        gap = gap || !r;
      }
      // What lies after the first gap is dropped; what comes before it is
      // kept for the next try.
      if (!result && parts > 1 && ::ftruncate(fd, static_cast<off_t>(gapless)) != 0) {
        ::close(fd);
        // The file could not be cut and may hold gaps, so it is removed rather than left to be
        // resumed.
        fs::remove(incomplete, ec);
        fs::remove(pieces, ec);
        return std::unexpected(result.error());
      }
    }
    // The data is synced before the rename, so the final name does not appear ahead of its
    // contents. An earlier failure keeps priority over a sync error.
    if (::fsync(fd) != 0 && result) result = std::unexpected(failure(std::strerror(errno)));
    ::close(fd);
    // By now the file is either complete or cut back to its gapless start, so the next try may
    // resume from its length.
    fs::remove(pieces, ec);
    if (!result) return std::unexpected(result.error());
    // A failed size query returns the largest value and so counts as a mismatch too. Removing the
    // file makes the next try start from zero.
    if (fs::file_size(incomplete, ec) != meta->size) {
      fs::remove(incomplete, ec);
      return std::unexpected(failure("downloaded size differs from the announced " + std::to_string(meta->size) + " bytes"));
    }
    if (auto placed = utils::move_into_place(incomplete, blob); !placed)
      return std::unexpected(failure(placed.error().message));
  }
  if (auto linked = link_snapshot(repo_dir, meta->commit, req.revision, req.filename, meta->etag); !linked) {
    return std::unexpected(linked.error());
  }
  if (progress.finish) progress.finish();
  // The returned path is the snapshot link, not the blob.
  return repo_dir / "snapshots" / meta->commit / req.filename;
}

}  // namespace velto::hub

// The stream the "asset:" scheme answers with: exactly the stretch of the
// file it was made for, read the way WebKit reads it (asynchronously, in
// small pieces); a file that ends early is an error, not a short answer.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "platform/shell/gtk/file_range_stream.hpp"
#include "support/temp_dir.hpp"

using velto::platform::shell::file_range_stream_new;

namespace {

struct Read {
  std::string bytes;
  std::string error;  // empty when it ended cleanly
};

// Reads the stream to its end with asynchronous reads of 8 KiB on a main
// context of this thread's own, then closes it asynchronously.
Read read_async(GInputStream* stream) {
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  struct State {
    GInputStream* stream;
    Read out;
    char buf[8192];
    bool done = false;
  } st{stream, {}, {}, false};
  struct Reader {
    static void next(State* s) {
      g_input_stream_read_async(s->stream, s->buf, sizeof s->buf, G_PRIORITY_DEFAULT, nullptr, &Reader::got, s);
    }
    static void got(GObject* src, GAsyncResult* res, gpointer data) {
      auto* s = static_cast<State*>(data);
      GError* e = nullptr;
      const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(src), res, &e);
      if (n > 0) {
        s->out.bytes.append(s->buf, static_cast<std::size_t>(n));
        next(s);
        return;
      }
      if (n < 0) {
        s->out.error = e->message;
        g_error_free(e);
      }
      g_input_stream_close_async(s->stream, G_PRIORITY_DEFAULT, nullptr, &Reader::closed, s);
    }
    static void closed(GObject* src, GAsyncResult* res, gpointer data) {
      g_input_stream_close_finish(G_INPUT_STREAM(src), res, nullptr);
      static_cast<State*>(data)->done = true;
    }
  };
  Reader::next(&st);
  const gint64 until = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
  while (!st.done && g_get_monotonic_time() < until) g_main_context_iteration(ctx, TRUE);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  if (!st.done) st.out.error = "did not end within 30 s";
  return st.out;
}

// Whether descriptor `fd` of this process is open on `path` (a number that
// was closed may have been given to something else since).
bool holds(int fd, const std::filesystem::path& path) {
  std::error_code ec;
  const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return !ec && target == std::filesystem::canonical(path, ec);
}

int open_read(const std::filesystem::path& p) { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC); }

}  // namespace

TEST(FileRangeStream, GivesExactlyItsStretchOfTheFile) {
  velto::test::TempDir dir("range-stream");
  std::string bytes(100000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 256) & 0xff);
  const auto path = dir.path() / "take.wav";
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  struct Case {
    std::uint64_t offset, length;
  };
  for (const Case c : {Case{0, 100000}, Case{0, 1}, Case{8191, 8194}, Case{50000, 50000}, Case{99999, 1},
                       Case{12345, 0}}) {
    GInputStream* s = file_range_stream_new(open_read(path), c.offset, c.length);
    const Read r = read_async(s);
    g_object_unref(s);
    EXPECT_EQ(r.error, "") << c.offset << "+" << c.length;
    EXPECT_EQ(r.bytes, bytes.substr(c.offset, c.length)) << c.offset << "+" << c.length;
  }
}

TEST(FileRangeStream, AFileThatEndsBeforeItsStretchIsAnErrorAndTheDescriptorIsClosed) {
  velto::test::TempDir dir("range-stream");
  const auto path = dir.path() / "take.wav";
  std::ofstream(path, std::ios::binary) << std::string(20000, 'x');
  const int fd = open_read(path);
  ASSERT_TRUE(holds(fd, path));
  GInputStream* s = file_range_stream_new(fd, 10000, 10000);
  // Cut after it was opened and sized: the answer promised 10,000 bytes.
  std::filesystem::resize_file(path, 15000);
  const Read r = read_async(s);
  EXPECT_EQ(r.bytes.size(), 5000u);
  EXPECT_EQ(r.error, "the file ended before the bytes it was served for");
  EXPECT_FALSE(holds(fd, path));  // closed with the stream
  g_object_unref(s);

  // Dropped without being read or closed: closed as well.
  const int fd2 = open_read(path);
  g_object_unref(file_range_stream_new(fd2, 0, 10));
  EXPECT_FALSE(holds(fd2, path));
}

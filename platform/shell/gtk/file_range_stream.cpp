/*
 * Defines a GInputStream subclass by hand: range_stream_type() registers it once, and
 * file_range_stream_new() makes an instance and fills in its descriptor and range. Each read moves
 * offset forward and remaining down by the bytes it got, until remaining is 0. The descriptor
 * belongs to the stream and is closed by close_fn() or, failing that, by finalize().
 */
#include "platform/shell/gtk/file_range_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace velto::platform::shell {

namespace {

// The parent instance must stay the first member: GObject and the casts here treat a pointer to
// one as a pointer to the other.
struct RangeStream {
  GInputStream parent;
  int fd;
  std::uint64_t offset;
  std::uint64_t remaining;
};

struct RangeStreamClass {
  GInputStreamClass parent_class;
};

GObjectClass* parent_class = nullptr;

RangeStream* self(GInputStream* stream) { return reinterpret_cast<RangeStream*>(stream); }

gssize read_fn(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  RangeStream* s = self(stream);
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  // Zero tells GIO that the stream has ended, which is why a file that ends early must return an
  // error below instead.
  if (s->remaining == 0 || count == 0) return 0;
  const std::size_t want = static_cast<std::size_t>(
      std::min<std::uint64_t>({static_cast<std::uint64_t>(count), s->remaining, static_cast<std::uint64_t>(SSIZE_MAX)}));
  ssize_t n;
  do {
    // pread() takes its position from the stream and leaves the descriptor's own untouched. It may
    // return less than asked: at offset 100 with 50 remaining, 30 bytes leave 130 and 20.
    n = ::pread(s->fd, buffer, want, static_cast<off_t>(s->offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // Saved first, since the calls that build the error may change errno.
    const int e = errno;
    g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(e), g_strerror(e));
    return -1;
  }
  if (n == 0) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the file ended before the bytes it was served for");
    return -1;
  }
  s->offset += static_cast<std::uint64_t>(n);
  s->remaining -= static_cast<std::uint64_t>(n);
  return n;
}

gboolean close_fn(GInputStream* stream, GCancellable*, GError**) {
  RangeStream* s = self(stream);
  if (s->fd >= 0) ::close(s->fd);
  // Marks the descriptor as closed, so that finalize() does not close a number that may since
  // belong to another file.
  s->fd = -1;
  return TRUE;
}

void finalize(GObject* object) {
  RangeStream* s = reinterpret_cast<RangeStream*>(object);
  if (s->fd >= 0) ::close(s->fd);
  s->fd = -1;
  // The parent's finalize must run last, as it releases the rest of the object.
  parent_class->finalize(object);
}

void class_init(gpointer klass, gpointer) {
  parent_class = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
  G_OBJECT_CLASS(klass)->finalize = finalize;
  GInputStreamClass* streams = G_INPUT_STREAM_CLASS(klass);
  streams->read_fn = read_fn;
  streams->close_fn = close_fn;
}

void instance_init(GTypeInstance* instance, gpointer) {
  RangeStream* s = reinterpret_cast<RangeStream*>(instance);
  // GObject hands out zeroed memory, and 0 is a valid descriptor, so "none" has to be set
  // explicitly.
  s->fd = -1;
  s->offset = 0;
  s->remaining = 0;
}

GType range_stream_type() {
  static const GType type = g_type_register_static_simple(
      G_TYPE_INPUT_STREAM, "VeltoFileRangeStream", sizeof(RangeStreamClass), class_init, sizeof(RangeStream),
      instance_init, static_cast<GTypeFlags>(0));
  return type;
}

}  // namespace

GInputStream* file_range_stream_new(int fd, std::uint64_t offset, std::uint64_t length) {
  auto* s = static_cast<RangeStream*>(g_object_new(range_stream_type(), nullptr));
  s->fd = fd;
  s->offset = offset;
  s->remaining = length;
  return G_INPUT_STREAM(s);
}

}  // namespace velto::platform::shell

// The X11 backing of clipboard connections: CLIPBOARD selection reads with
// a size check before the data is taken, INCR, per-answer time-outs and one
// deadline per read; an owner that serves its offer (INCR above the
// display's request size, MULTIPLE) and hands it to the clipboard manager
// (SAVE_TARGETS on CLIPBOARD_MANAGER, the freedesktop convention).

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>

#include "platform/clipboard/clipboard.hpp"
#include "platform/x11/display.hpp"

namespace velto::platform::clipboard {
namespace {

using Clock = std::chrono::steady_clock;

// How long an INCR transfer we serve may sit without the requestor taking a chunk. Each chunk
// restarts the count, so a slow but moving transfer may last far longer.
constexpr auto kTransferIdle = std::chrono::seconds(5);
constexpr std::size_t kPreferredChunk = 1 << 20;  // 1 MiB per property write
// Pairs of a MULTIPLE request served at most.
constexpr unsigned long kMaxMultiplePairs = 256;

// Size of one property item in client memory. Xlib passes format 32 data as an array of long,
// which is 8 bytes on 64-bit Linux although the wire carries 4.
std::size_t element_size(int format) {
  return format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
}

std::string ms_text(Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// One private display with one window that acts both as requestor and as selection owner. Waiting
// goes through wait_for, which also answers other clients, so a read or a hand-over keeps serving
// our own offer. There is no lock here: a connection belongs to one thread at a time.
class X11Connection final : public Connection {
 public:
  // Takes over `d`; the destructor closes it.
  explicit X11Connection(Display* d) : d_(d) {
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), -10, -10, 1, 1, 0, 0, 0);
    // INCR reads and server_time both wait for PropertyNotify on this window. Without this mask
    // they would run into their time-outs.
    XSelectInput(d_, w_, PropertyChangeMask);
    sel_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    multiple_ = atom("MULTIPLE");
    timestamp_ = atom("TIMESTAMP");
    incr_ = atom("INCR");
    utf8_ = atom("UTF8_STRING");
    prop_ = atom("VELTO_SELECTION");
    clock_prop_ = atom("VELTO_TIME");
    hint_ = atom("x-kde-passwordManagerHint");
    atom_pair_ = atom("ATOM_PAIR");
    manager_ = atom("CLIPBOARD_MANAGER");
    save_targets_ = atom("SAVE_TARGETS");
    save_prop_ = atom("VELTO_SAVE_TARGETS");
    // The extended size is 0 when the server has no BIG-REQUESTS extension. Both calls count in
    // 4-byte units, hence the multiplication below.
    long max_words = XExtendedMaxRequestSize(d_);
    if (max_words == 0) max_words = XMaxRequestSize(d_);
    const auto max_bytes = static_cast<std::size_t>(max_words) * 4;
    // Leaves room for the request header beside the data. A limit of 65535 words is 262140 bytes,
    // which gives 258044, and the rounding below makes it 258040 where long has 8 bytes.
    chunk_ = std::min(kPreferredChunk, max_bytes > 4096 ? max_bytes - 4096 : max_bytes / 2);
    // A whole number of longs, so that a chunk boundary never splits a 16-bit or 32-bit item.
    chunk_ -= chunk_ % sizeof(long);
  }

  ~X11Connection() override {
    // With the time we took the selection, the server ignores this release if another client has
    // taken it later. A SelectionClear we have not read yet therefore cannot cost the new owner
    // its selection.
    if (owns_) XSetSelectionOwner(d_, sel_, None, owned_at_);
    XDestroyWindow(d_, w_);
    x11::close_private_display(d_);
  }

  bool has_owner() override { return XGetSelectionOwner(d_, sel_) != None; }

  // The answer is an ordinary property of atoms, so the limits of `read` hold for the list too.
  std::expected<std::vector<std::string>, std::string> targets(const ReadLimits& limits) override {
    auto list = read("TARGETS", limits);
    if (!list) return std::unexpected(list.error());
    return atom_names(*list);
  }

  // Asks the owner to convert the selection into our property, waits for its SelectionNotify, then
  // takes the property. Large content comes as INCR: each deletion of the property asks for the
  // next chunk, and an empty chunk ends the data.
  std::expected<TargetData, std::string> read(std::string_view target, const ReadLimits& limits) override {
    // One deadline for the whole read; each answer also within per_answer.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limits.total);
    // The earlier of the two limits: with 2 s per answer but 0.5 s left of the total, the wait is
    // 0.5 s.
    auto answer_by = [&] { return std::min(deadline, Clock::now() + limits.per_answer); };
    const Atom t = atom(std::string(target).c_str());
    // A property left by an earlier read must not be taken for this answer.
    XDeleteProperty(d_, w_, prop_);
    XConvertSelection(d_, sel_, t, prop_, w_, CurrentTime);
    XFlush(d_);
    XEvent ev;
    if (!wait_for(answer_by(), ev, [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == w_ && e.xselection.selection == sel_;
        }))
      return std::unexpected("the clipboard owner did not answer within " +
                             ms_text(std::min<Duration>(limits.per_answer, limits.total)));
    if (ev.xselection.property == None) return std::unexpected(std::string("the clipboard owner refused the target"));

    TargetData out;
    out.target = std::string(target);
    Atom type = None;
    int format = 8;
    // This also deletes the property. For an INCR answer, that deletion is the owner's signal to
    // send the first chunk.
    auto took = take_property(out.bytes, type, format, limits.cap);
    if (took == Take::Missing) return std::unexpected(std::string("the clipboard data is missing"));
    if (took == Take::TooLarge) return std::unexpected(std::string("the clipboard data is larger than the limit"));
    if (type == incr_) {
      // The announced size is a lower bound: more than the cap is refused
      // before the transfer starts.
      long announced = 0;
      // An announcement too short to hold a number leaves 0 here, and the transfer goes on with
      // the size check of each chunk alone.
      if (out.bytes.size() >= sizeof(long)) std::memcpy(&announced, out.bytes.data(), sizeof(long));
      if (announced > 0 && static_cast<unsigned long>(announced) > limits.cap)
        return std::unexpected(std::string("the clipboard data is larger than the limit"));
      // So far the buffer holds the announced size, which is not content.
      out.bytes.clear();
      for (;;) {
        // wait_for returns a matching event before it looks at the time, so an owner that keeps
        // chunks coming quickly would never meet the deadline without this check.
        if (Clock::now() >= deadline)
          return std::unexpected("the clipboard owner did not finish within " + ms_text(limits.total));
        XEvent pe;
        // Our own deletions raise PropertyNotify as well, with state PropertyDelete; only a new
        // value means that a chunk is there.
        if (!wait_for(answer_by(), pe, [&](const XEvent& e) {
              return e.type == PropertyNotify && e.xproperty.window == w_ && e.xproperty.atom == prop_ &&
                     e.xproperty.state == PropertyNewValue;
            }))
          return std::unexpected(Clock::now() >= deadline
                                     ? "the clipboard owner did not finish within " + ms_text(limits.total)
                                     : "the clipboard owner stalled within " + ms_text(limits.per_answer));
        std::string chunk;
        // `type` and `format` now get the chunk's own values in place of INCR, and the result
        // below reports those.
        took = take_property(chunk, type, format, limits.cap - out.bytes.size());
        if (took == Take::Missing) return std::unexpected(std::string("the clipboard data is missing"));
        if (took == Take::TooLarge) return std::unexpected(std::string("the clipboard data is larger than the limit"));
        if (chunk.empty()) break;
        out.bytes += chunk;
      }
    }
    out.type = type == None ? std::string() : atom_name(type);
    out.format = format;
    return out;
  }

  // Takes the clipboard with `offer`. The old offer may still be in use by running transfers,
  // which hold their own reference to it, so replacing the pointer does not free their bytes.
  std::expected<void, std::string> own(Offer offer) override {
    offer_ = std::make_shared<const Offer>(std::move(offer));
    // A real server time instead of CurrentTime: `answer` compares requests with it, TIMESTAMP
    // reports it, and the destructor releases with it.
    const Time t = server_time();
    XSetSelectionOwner(d_, sel_, w_, t);
    // XSetSelectionOwner has no reply, and the server silently ignores a time older than the last
    // change. Asking for the owner is how a refusal shows.
    if (XGetSelectionOwner(d_, sel_) != w_) {
      owns_ = false;
      return std::unexpected(std::string("another client kept the clipboard"));
    }
    owned_at_ = t;
    owns_ = true;
    return {};
  }

  // Empties the clipboard whoever owns it, not just our own offer. The request has no reply
  // either, so a failure can show only as an X error caught by the trap.
  std::expected<void, std::string> clear() override {
    x11::ErrorTrap trap(d_);
    XSetSelectionOwner(d_, sel_, None, server_time());
    owns_ = false;
    if (int err = trap.sync(); err != 0) return std::unexpected("the display refused (X error " + std::to_string(err) + ")");
    return {};
  }

  void serve(Duration d) override {
    // Short slices, so that a lost ownership ends the call early.
    const auto deadline = Clock::now() + d;
    XEvent ev;
    // The predicate matches nothing, so wait_for handles each event until the slice ends. Running
    // transfers keep the loop going after ownership is lost, so that requestors in the middle of
    // INCR get the rest.
    while ((owns_ || !transfers_.empty()) && Clock::now() < deadline)
      wait_for(std::min(deadline, Clock::now() + std::chrono::milliseconds(20)), ev,
               [](const XEvent&) { return false; });
  }

  bool owns() const override { return owns_; }

  // Asks the clipboard manager to copy our content so that it outlives this connection. The
  // manager fetches it through ordinary selection requests, answered inside the wait below, so we
  // must still own the clipboard.
  std::expected<void, std::string> hand_over(Duration limit) override {
    if (!owns_ || !offer_) return std::unexpected(std::string("nothing is owned"));
    // Without a manager nobody would answer, and the wait would use up the whole limit.
    if (XGetSelectionOwner(d_, manager_) == None)
      return std::unexpected(std::string("no clipboard manager is running"));
    // The targets to keep: every one of the offer but the protocol's own.
    std::vector<long> list;
    // The same names that serve_target lists and is_text_target accepts; a name added in one place
    // belongs in the others too.
    if (offer_->text)
      for (auto name : {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING", "TEXT"})
        list.push_back(static_cast<long>(atom(name)));
    for (const auto& t : offer_->fixed) list.push_back(static_cast<long>(atom(t.target.c_str())));
    XChangeProperty(d_, w_, save_prop_, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
    // The property named here already holds the list: for SAVE_TARGETS it is the parameter of the
    // request and not just the place for an answer.
    XConvertSelection(d_, manager_, save_targets_, save_prop_, w_, CurrentTime);
    XFlush(d_);
    // The manager reads what it keeps (served on the way) and then answers.
    XEvent ev;
    const bool answered = wait_for(Clock::now() + std::chrono::duration_cast<Clock::duration>(limit), ev,
                                   [&](const XEvent& e) {
                                     return e.type == SelectionNotify && e.xselection.requestor == w_ &&
                                            e.xselection.selection == manager_;
                                   });
    XDeleteProperty(d_, w_, save_prop_);
    XFlush(d_);
    if (!answered) return std::unexpected("the clipboard manager did not answer within " + ms_text(limit));
    if (ev.xselection.property == None) return std::unexpected(std::string("the clipboard manager refused"));
    return {};
  }

 private:
  // An INCR transfer to another client, found again by its requestor and property. It starts in
  // `send`, moves on in continue_transfer and ends there or in expire_transfers.
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    int format;
    std::shared_ptr<const Offer> keep;  // keeps `data` alive
    const std::string* data;
    // Bytes of `data` already written. Once it equals the size, the next write is the empty one
    // that ends the transfer.
    std::size_t offset;
    Clock::time_point last;
  };

  Atom atom(const char* name) { return XInternAtom(d_, name, False); }
  std::string atom_name(Atom a) {
    char* n = XGetAtomName(d_, a);
    std::string s = n ? n : "";
    if (n) XFree(n);
    return s;
  }
  // A list that is not of format 32 gives no names rather than an error, and zero atoms are
  // skipped. With 8-byte longs, 24 bytes give three atoms.
  std::vector<std::string> atom_names(const TargetData& list) {
    std::vector<std::string> names;
    if (list.format != 32) return names;
    const auto n = list.bytes.size() / sizeof(long);
    for (std::size_t i = 0; i < n; ++i) {
      long v = 0;
      std::memcpy(&v, list.bytes.data() + i * sizeof(long), sizeof(long));
      if (v != 0) names.push_back(atom_name(static_cast<Atom>(v)));
    }
    return names;
  }

  enum class Take { Ok, Missing, TooLarge };

  // Reads and deletes our property, after checking its size: one larger
  // than `cap` bytes is deleted without being transferred.
  Take take_property(std::string& out, Atom& type, int& format, std::size_t cap) {
    unsigned char* data = nullptr;
    unsigned long n = 0, after = 0;
    // Asks for length 0: no content is transferred, but `after` receives the full size in bytes.
    if (XGetWindowProperty(d_, w_, prop_, 0, 0, False, AnyPropertyType, &type, &format, &n, &after, &data) !=
        Success)
      return Take::Missing;
    if (data) XFree(data);
    data = nullptr;
    if (type == None) return Take::Missing;
    if (after > cap) {
      XDeleteProperty(d_, w_, prop_);
      XFlush(d_);
      return Take::TooLarge;
    }
    // The length counts 4-byte units, rounded up: 10 bytes ask for (10 + 3) / 4 = 3 units. True
    // deletes the property in the same request once it has been read to its end.
    if (XGetWindowProperty(d_, w_, prop_, 0, static_cast<long>((after + 3) / 4), True, AnyPropertyType, &type,
                           &format, &n, &after, &data) != Success)
      return Take::Missing;
    // The property can vanish between the two requests; Xlib then reports type None.
    if (type == None) {
      if (data) XFree(data);
      return Take::Missing;
    }
    if (data) {
      // `n` counts items, not bytes: 10 atoms are 40 bytes on the wire but 80 bytes here when long
      // has 8.
      out.assign(reinterpret_cast<const char*>(data), n * element_size(format));
      XFree(data);
    }
    return Take::Ok;
  }

  // A server timestamp, from a zero-length property append.
  Time server_time() {
    // Appending nothing leaves the property's content as it is, yet the server still sends a
    // PropertyNotify that carries its time.
    XChangeProperty(d_, w_, clock_prop_, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    XFlush(d_);
    XEvent ev;
    if (wait_for(Clock::now() + std::chrono::seconds(1), ev, [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == w_ && e.xproperty.atom == clock_prop_;
        }))
      return ev.xproperty.time;
    // With CurrentTime, which is 0, the server uses its own time for the ownership, and the time
    // check in `answer` lets each request through.
    return CurrentTime;
  }

  // Handles events until one matches `match` (returned in `out`, true) or
  // the deadline passes (false). Every other event is served on the way.
  template <class Match>
  bool wait_for(Clock::time_point deadline, XEvent& out, Match match) {
    // Each round empties the event queue before it looks at the deadline, so events already queued
    // are handled even when time is up. `out` is the working buffer too: after false it may hold
    // an unrelated event.
    for (;;) {
      while (XPending(d_) > 0) {
        XNextEvent(d_, &out);
        // A matched event goes to the caller alone and does not reach `handle`.
        if (match(out)) return true;
        handle(out);
      }
      expire_transfers();
      const auto now = Clock::now();
      if (now >= deadline) return false;
      // The cast cuts fractions off: with 0.4 ms left it gives 0, and poll would return at once
      // and spin. Adding 1 makes it wait 1 ms. The poll is capped at 100 ms so that idle transfers
      // are still checked when no events come.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    }
  }
  void handle(const XEvent& ev) {
    switch (ev.type) {
      case SelectionRequest: answer(ev.xselectionrequest); break;
      case SelectionClear:
        // Only the flag changes. The offer and the running transfers stay, so chunks already
        // promised can still go out.
        if (ev.xselectionclear.selection == sel_) owns_ = false;
        break;
      case PropertyNotify:
        // The requestor deletes the property when it has taken a chunk. Deletions on our own
        // window arrive here as well and normally match no transfer.
        if (ev.xproperty.state == PropertyDelete) continue_transfer(ev.xproperty.window, ev.xproperty.atom);
        break;
      default: break;
    }
  }

  // Replies in each case, with property None for a refusal; without a reply the requestor would
  // wait for its own time-out.
  void answer(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d_;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = None;
    // Old clients may send no property; the ICCCM convention is to use the target's atom as the
    // property name.
    const Atom property = req.property == None ? req.target : req.property;
    // A request stamped before we took the selection was meant for the previous owner: owned at
    // 5000, a request of 4000 is refused, while one with CurrentTime is accepted.
    const bool ours = owns_ && offer_ && req.selection == sel_ && req.owner == w_ &&
                      (req.time == CurrentTime || req.time >= owned_at_);
    // The property has to be written before the notify is sent, since the requestor reads it on
    // that event.
    if (ours && serve_target(req.requestor, property, req.target)) reply.property = property;
    XSendEvent(d_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d_);
  }

  // Writes the answer for one target into the requestor's property; false means nothing was
  // offered under that name. Text is tried before the fixed targets, so `offer.text` wins over a
  // fixed entry with a text name.
  bool serve_target(Window requestor, Atom property, Atom target) {
    const Offer& offer = *offer_;
    if (target == multiple_) return serve_multiple(requestor, property);
    if (target == targets_) {
      std::vector<long> list{static_cast<long>(targets_), static_cast<long>(timestamp_), static_cast<long>(multiple_)};
      if (offer.text)
        for (auto name : {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING", "TEXT"})
          list.push_back(static_cast<long>(atom(name)));
      if (offer.hidden) list.push_back(static_cast<long>(hint_));
      for (const auto& t : offer.fixed) list.push_back(static_cast<long>(atom(t.target.c_str())));
      XChangeProperty(d_, requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      return true;
    }
    if (target == timestamp_) {
      long t = static_cast<long>(owned_at_);
      XChangeProperty(d_, requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&t), 1);
      return true;
    }
    // A convention of clipboard managers: those that honour this hint do not keep content marked
    // "secret". It is listed and served for hidden offers only.
    if (offer.hidden && target == hint_) {
      static const char kSecret[] = "secret";
      XChangeProperty(d_, requestor, property, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(kSecret), 6);
      return true;
    }
    const std::string name = atom_name(target);
    if (offer.text && is_text_target(name)) {
      // Runs for each text request, not once per offer: a client that asks for UTF8_STRING and
      // then STRING triggers it twice. Reading TARGETS does not.
      if (on_text_read) on_text_read(name);
      send(requestor, property, name == "STRING" ? XA_STRING : utf8_, 8, &*offer.text);
      return true;
    }
    for (const auto& t : offer.fixed) {
      if (t.target != name) continue;
      // Without a recorded type, the target's own atom serves as the type.
      send(requestor, property, t.type.empty() ? target : atom(t.type.c_str()), t.format, &t.bytes);
      return true;
    }
    return false;
  }

  // MULTIPLE: the requestor's property lists (target, property) pairs; each
  // is served into its property, and a pair that cannot be served gets None
  // for its property in the list written back.
  bool serve_multiple(Window requestor, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    x11::ErrorTrap trap(d_);
    // The length is in 32-bit units, two for each pair. The property is not deleted, because the
    // list is written back into it. The trap covers a requestor window that is already gone.
    const bool got = XGetWindowProperty(d_, requestor, property, 0, static_cast<long>(2 * kMaxMultiplePairs), False,
                                        AnyPropertyType, &type, &format, &n, &after, &data) == Success;
    if (trap.sync() != 0 || !got || type == None || format != 32 || n < 2) {
      if (data) XFree(data);
      return false;
    }
    // Drops a target without a partner: 5 atoms become 4.
    std::vector<long> pairs(n - n % 2);
    std::memcpy(pairs.data(), data, pairs.size() * sizeof(long));
    XFree(data);
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
      const Atom t = static_cast<Atom>(pairs[i]);
      const Atom p = static_cast<Atom>(pairs[i + 1]);
      if (p == None) continue;
      // A MULTIPLE inside MULTIPLE is refused; serving it would let serve_target and
      // serve_multiple call each other without end.
      if (t == multiple_ || !serve_target(requestor, p, t)) pairs[i + 1] = static_cast<long>(None);
    }
    XChangeProperty(d_, requestor, property, atom_pair_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
    return true;
  }

  // Writes `data` in one request when it fits into a chunk. Otherwise it announces INCR and leaves
  // the content to continue_transfer, so the bytes must stay alive after the return.
  void send(Window requestor, Atom property, Atom type, int format, const std::string* data) {
    const std::size_t unit = element_size(format);
    if (data->size() <= chunk_) {
      XChangeProperty(d_, requestor, property, type, format, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size() / unit));
      return;
    }
    // Must come before the INCR property is written: a requestor that deletes it at once would
    // otherwise go unnoticed, and the transfer would never start.
    XSelectInput(d_, requestor, PropertyChangeMask);
    long size = static_cast<long>(data->size());
    XChangeProperty(d_, requestor, property, incr_, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&size),
                    1);
    transfers_.push_back(Transfer{requestor, property, type, format, offer_, data, 0, Clock::now()});
  }

  // Sends one chunk for each deletion. With 1 MiB chunks, 2.5 MiB goes out as 1, 1, 0.5 and then 0
  // MiB.
  void continue_transfer(Window requestor, Atom property) {
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != requestor || it->property != property) continue;
      const std::size_t unit = element_size(it->format);
      const std::size_t n = std::min(chunk_, it->data->size() - it->offset);
      XChangeProperty(d_, requestor, property, it->type, it->format, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->data->data() + it->offset),
                      static_cast<int>(n / unit));
      XFlush(d_);
      // The write above was empty, which is the INCR end mark, so the transfer is done.
      if (n == 0) {
        XSelectInput(d_, requestor, NoEventMask);
        transfers_.erase(it);
      } else {
        it->offset += n;
        it->last = Clock::now();
      }
      return;
    }
  }

  // Forgets transfers whose requestor went silent. This releases their hold on the offer and lets
  // `serve` end when nothing else is left.
  void expire_transfers() {
    const auto now = Clock::now();
    std::erase_if(transfers_, [&](const Transfer& t) { return now - t.last > kTransferIdle; });
  }

  Display* d_;
  Window w_ = 0;
  Atom sel_, targets_, multiple_, timestamp_, incr_, utf8_, prop_, clock_prop_, hint_, atom_pair_, manager_,
      save_targets_, save_prop_;
  std::size_t chunk_ = 0;
  std::shared_ptr<const Offer> offer_;
  // Follows the events read so far, so it can lag behind the server until SelectionClear is
  // handled.
  bool owns_ = false;
  Time owned_at_ = CurrentTime;
  std::vector<Transfer> transfers_;
};

}  // namespace

// Each call opens its own display, so connections share no event queue and can run on different
// threads.
ConnectionFactory x11_connections(std::string display_name) {
  return [name = std::move(display_name)]() -> std::expected<std::unique_ptr<Connection>, std::string> {
    Display* d = x11::open_private_display(name.empty() ? nullptr : name.c_str());
    if (!d) return std::unexpected(std::string("cannot open the X display"));
    return std::make_unique<X11Connection>(d);
  };
}

}  // namespace velto::platform::clipboard

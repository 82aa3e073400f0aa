// What a start does with each kind of file under the names of the files it
// reads at start: a kept entry beside a recording
// ("<recording>.entry.json") and the record of an unfinished deletion
// ("deleting-<pid>-<n>.journal"). Only regular files are read, never through
// a link; anything else under those names is left exactly as it is with one
// log line per start; a record larger than any record of ours is moved
// aside unread; a line naming a file no file can be (longer than NAME_MAX)
// makes the record damaged, and no name reaches the log unbounded.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>

#include "history/support.hpp"
#include "logging/log.hpp"
#include "managers/history/deletions.hpp"
#include "support/read_file.hpp"
#include "utils/quote.hpp"

namespace velto::test {
namespace {

using history::DeletedRecording;

const std::string kWav = "RIFF" + std::string(40, '\0') + std::string(3200, '\1');
const std::string kRecording = "velto-1751370000.wav";
const std::string kOther = "velto-1751370060.wav";

// The longest log line a start may write here: the message with a name cut
// to its bound.
constexpr std::size_t kLongestLine = 1000;

// The kinds of file a name of ours may hold.
enum class Kind { Regular, LinkInside, LinkOutside, Folder, Fifo, Socket };

// Puts a file of `kind` at `path`: `text` in the file itself, or in the
// file a link points to (`inside` next to `path`, or `outside` the data
// folder).
void make(Kind kind, const fs::path& path, const std::string& text, const fs::path& outside) {
  switch (kind) {
    case Kind::Regular: std::ofstream(path, std::ios::binary) << text; break;
    case Kind::LinkInside: {
      const fs::path target = path.parent_path() / "notes.json";
      std::ofstream(target, std::ios::binary) << text;
      fs::create_symlink(target, path);
      break;
    }
    case Kind::LinkOutside:
      std::ofstream(outside, std::ios::binary) << text;
      fs::create_symlink(outside, path);
      break;
    case Kind::Folder: fs::create_directory(path); break;
    case Kind::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case Kind::Socket: {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      ASSERT_LT(path.string().size(), sizeof addr.sun_path) << path;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
      ::close(fd);
      break;
    }
  }
}

// What a name holds now, as the file system tells it without following it.
std::string what_is(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "nothing";
  if (S_ISLNK(st.st_mode)) return "link to " + fs::read_symlink(path).string();
  if (S_ISDIR(st.st_mode)) return "folder";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISSOCK(st.st_mode)) return "socket";
  return "file: " + read_file(path);
}

std::set<std::string> files(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The messages of the start that name `what`, and whether any message of
// the start is longer than its bound.
struct StartLog {
  std::vector<log::Record> records;
  std::size_t naming(std::string_view what) const {
    std::size_t n = 0;
    for (const auto& r : records) n += r.message.find(what) != std::string::npos ? 1 : 0;
    return n;
  }
  std::size_t longest() const {
    std::size_t n = 0;
    for (const auto& r : records) n = std::max(n, r.message.size());
    return n;
  }
  std::string all() const {
    std::string out;
    for (const auto& r : records) out += utils::quote_bounded(r.message, 300) + "\n";
    return out;
  }
};

StartLog restart(HistoryFixture& f) {
  log::Capture cap;
  f.manager.reset();
  EXPECT_TRUE(f.open());
  return {cap.records()};
}

// How the recording beside the file came out of the start.
enum class Fate { Removed, EntryWithKeptText, EntryToTranscribe };

void expect_fate(HistoryFixture& f, Fate fate) {
  auto page = f.m().get_history_entries(std::nullopt, std::nullopt);
  ASSERT_TRUE(page) << page.error();
  const auto untranscribed = f.m().take_untranscribed();
  switch (fate) {
    case Fate::Removed:
      EXPECT_TRUE(page->entries.empty());
      EXPECT_FALSE(fs::exists(f.recordings() / kRecording));
      break;
    case Fate::EntryWithKeptText:
      ASSERT_EQ(page->entries.size(), 1u);
      EXPECT_EQ(page->entries[0].transcription_text, "the kept text");
      EXPECT_TRUE(untranscribed.empty());
      break;
    case Fate::EntryToTranscribe:
      ASSERT_EQ(page->entries.size(), 1u);
      EXPECT_EQ(page->entries[0].file_name, kRecording);
      EXPECT_EQ(page->entries[0].transcription_text, "");
      EXPECT_EQ(untranscribed, std::vector<std::int64_t>{page->entries[0].id});
      break;
  }
}

// A dictation's recording waits with its entry kept beside it in each kind
// of file. Only a regular file of ours is read; whatever a link points to
// (a planted entry inside the folder or a file outside the data folder)
// never becomes the history's text, and the recording is transcribed again
// as one without a kept entry.
TEST(HistoryStartFiles, AKeptEntryIsReadOnlyFromARegularFileOfItsOwn) {
  struct Case {
    const char* what;
    Kind kind;
    bool damaged;  // the file holds bytes that are no entry (else the entry, or a link to it)
    Fate fate;
    bool left;        // the name holds after the start what it held before; else nothing
    std::string log;  // the start's line about it; empty: none
  };
  const std::string left = " in the recordings folder is ";
  const std::string as_is = ", not a file this program writes; it is left as it is";
  const std::string name = kRecording + ".entry.json";
  const std::vector<Case> cases{
      {"regular", Kind::Regular, false, Fate::EntryWithKeptText, false, ""},
      {"link inside", Kind::LinkInside, false, Fate::EntryToTranscribe, true, name + left + "a symbolic link" + as_is},
      {"link outside", Kind::LinkOutside, false, Fate::EntryToTranscribe, true,
       name + left + "a symbolic link" + as_is},
      {"folder", Kind::Folder, false, Fate::EntryToTranscribe, true, name + left + "a folder" + as_is},
      {"fifo", Kind::Fifo, false, Fate::EntryToTranscribe, true, name + left + "a named pipe (FIFO)" + as_is},
      {"socket", Kind::Socket, false, Fate::EntryToTranscribe, true, name + left + "a socket" + as_is},
      {"damaged", Kind::Regular, true, Fate::EntryToTranscribe, false,
       "The entry kept beside the recording " + kRecording + " cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HistoryFixture f;
    // The entry as the program keeps it.
    ASSERT_TRUE(f.m().keep_for_next_start(f.m().dictation_entry(kRecording, "the kept text", false, std::nullopt,
                                                                std::nullopt, std::nullopt, std::nullopt)));
    const std::string entry = read_file(f.recordings() / name);
    fs::remove(f.recordings() / name);
    const std::string text = c.damaged ? "{\"id\": 1," : entry;
    std::ofstream(f.recordings() / kRecording, std::ios::binary) << kWav;
    const fs::path outside = f.dir.path() / "outside.json";
    ASSERT_NO_FATAL_FAILURE(make(c.kind, f.recordings() / name, text, outside));
    const std::string before = what_is(f.recordings() / name);
    const auto first = restart(f);
    ASSERT_NO_FATAL_FAILURE(expect_fate(f, c.fate));
    EXPECT_EQ(what_is(f.recordings() / name), c.left ? before : "nothing");
    // What a link points to is untouched.
    if (c.kind == Kind::LinkInside) {
      EXPECT_EQ(read_file(f.recordings() / "notes.json"), entry);
    }
    if (c.kind == Kind::LinkOutside) {
      EXPECT_EQ(read_file(outside), entry);
    }
    if (c.log.empty()) {
      EXPECT_EQ(first.naming(name), 0u) << first.all();
    } else {
      EXPECT_EQ(first.naming(c.log), 1u) << first.all();
    }
    if (c.damaged) {
      EXPECT_EQ(read_file(f.recordings() / (name + ".bak")), text) << "set aside, not dropped";
    }
    // The next start finds the recording with its row and says the same
    // once more about what it left as it is, and nothing about the rest.
    const auto second = restart(f);
    EXPECT_EQ(second.naming(c.left ? c.log : name), c.left ? 1u : 0u) << second.all();
    EXPECT_EQ(what_is(f.recordings() / name), c.left ? before : "nothing");
    auto page = f.m().get_history_entries(std::nullopt, std::nullopt);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->entries.size(), 1u);
  }
}

// The record of a deletion whose row went (the program ended before its
// recording did) in each kind of file. A whole record of ours removes the
// recording; a file under its name that is not one of ours leaves the
// recording to come back as an entry to transcribe, as any recording no
// record of ours names.
TEST(HistoryStartFiles, ADeletionRecordIsReadOnlyFromARegularFileOfItsSize) {
  enum class After { Gone, AsItWas, SetAside, SetAsideBesideAnother };
  struct Case {
    const char* what;
    Kind kind;
    std::function<std::string(const std::string& whole)> text;  // from the whole record of the recording
    Fate fate;
    After after;
    std::string log;  // the first start's line about it
  };
  const std::string record = "deleting-4242-0.journal";
  const std::string left = record + " in the recordings folder is ";
  const std::string as_is = ", not a file this program writes; it is left as it is";
  auto whole = [](const std::string& w) { return w; };
  // One byte more than the largest record of ours: whole lines all the way.
  auto oversized = [](const std::string& w) {
    std::string t = w.substr(0, w.rfind("end "));
    const std::string line = w.substr(w.find('\n') + 1, w.rfind("end ") - w.find('\n') - 1);
    while (t.size() + line.size() <= history::kMaxRecordBytes) t += line;
    t += std::string(history::kMaxRecordBytes + 1 - t.size() - 1, 'x') + "\n";
    return t;
  };
  // A line whose name is a megabyte, one of NAME_MAX + 1 bytes, between
  // whole ones.
  auto impossible = [](const std::string& w) {
    const std::string line = w.substr(w.find('\n') + 1, w.rfind("end ") - w.find('\n') - 1);
    const std::string prefix = line.substr(0, line.rfind(' ') + 1);
    return "velto deletion 1\n" + prefix + std::string(1 << 20, 'n') + ".wav\n" + line + prefix +
           std::string(NAME_MAX - 3, 'm') + ".wav\nend 3\n";
  };
  const std::string set_aside = " is larger than any record of a deletion (" +
                                std::to_string(history::kMaxRecordBytes) +
                                " bytes at most); it was not read and was moved to ";
  const std::vector<Case> cases{
      {"regular", Kind::Regular, whole, Fate::Removed, After::Gone, "1 recordings removed"},
      {"link inside", Kind::LinkInside, whole, Fate::EntryToTranscribe, After::AsItWas,
       left + "a symbolic link" + as_is},
      {"link outside", Kind::LinkOutside, whole, Fate::EntryToTranscribe, After::AsItWas,
       left + "a symbolic link" + as_is},
      {"folder", Kind::Folder, whole, Fate::EntryToTranscribe, After::AsItWas, left + "a folder" + as_is},
      {"fifo", Kind::Fifo, whole, Fate::EntryToTranscribe, After::AsItWas, left + "a named pipe (FIFO)" + as_is},
      {"socket", Kind::Socket, whole, Fate::EntryToTranscribe, After::AsItWas, left + "a socket" + as_is},
      {"damaged", Kind::Regular, [](const std::string& w) { return w.substr(0, w.size() - 4); }, Fate::Removed,
       After::Gone, record + ", the record of an unfinished deletion, is damaged"},
      {"oversized", Kind::Regular, oversized, Fate::EntryToTranscribe, After::SetAside,
       record + set_aside + record + ".bak"},
      {"oversized, a copy already aside", Kind::Regular, oversized, Fate::EntryToTranscribe,
       After::SetAsideBesideAnother, record + set_aside + record + ".1.bak"},
      {"impossible names", Kind::Regular, impossible, Fate::Removed, After::Gone,
       record + ", the record of an unfinished deletion, is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HistoryFixture f;
    f.m();
    std::ofstream(f.recordings() / kRecording, std::ios::binary) << kWav;
    auto described = history::describe_recording(f.recordings(), kRecording);
    ASSERT_TRUE(described);
    const std::string text = c.text(history::deletion_record_text({*described}));
    const fs::path outside = f.dir.path() / "outside.journal";
    ASSERT_NO_FATAL_FAILURE(make(c.kind, f.recordings() / record, text, outside));
    if (c.after == After::SetAsideBesideAnother) std::ofstream(f.recordings() / (record + ".bak")) << "an older copy";
    const std::string before = what_is(f.recordings() / record);

    const auto first = restart(f);
    ASSERT_NO_FATAL_FAILURE(expect_fate(f, c.fate));
    EXPECT_EQ(first.naming(c.log), 1u) << first.all();
    EXPECT_LE(first.longest(), kLongestLine) << first.all();
    const auto now = files(f.recordings());
    switch (c.after) {
      case After::Gone: EXPECT_EQ(what_is(f.recordings() / record), "nothing"); break;
      case After::AsItWas: EXPECT_EQ(what_is(f.recordings() / record), before); break;
      case After::SetAside:
      case After::SetAsideBesideAnother: {
        const std::string copy = record + (c.after == After::SetAside ? ".bak" : ".1.bak");
        EXPECT_EQ(what_is(f.recordings() / record), "nothing");
        EXPECT_EQ(read_file(f.recordings() / copy), text) << "moved whole";
        if (c.after == After::SetAsideBesideAnother) {
          EXPECT_EQ(read_file(f.recordings() / (record + ".bak")), "an older copy");
        }
        break;
      }
    }
    if (c.kind == Kind::LinkInside) {
      EXPECT_EQ(read_file(f.recordings() / "notes.json"), text);
    }
    if (c.kind == Kind::LinkOutside) {
      EXPECT_EQ(read_file(outside), text);
    }

    // The next start: what was left is named once more, what was finished
    // or set aside is not met again.
    const auto second = restart(f);
    EXPECT_EQ(second.naming(record), c.after == After::AsItWas ? 1u : 0u) << second.all();
    EXPECT_EQ(files(f.recordings()), now);
  }
}

// A record of ours never names a file no file can be, nor more recordings
// than its bound: a deletion of more is written down in several records,
// each no larger than the largest one a start reads.
TEST(HistoryStartFiles, ARecordOfOursStaysWithinTheBoundsTheStartReads) {
  HistoryFixture f;
  f.m();
  EXPECT_FALSE(history::describe_recording(f.recordings(), std::string(NAME_MAX + 1, 'n')));
  std::vector<DeletedRecording> longest(history::kMaxRecordingsPerRecord,
                                        DeletedRecording{std::string(NAME_MAX, 'n'), UINT64_MAX, INT64_MAX, INT64_MAX,
                                                         999999999});
  EXPECT_LE(history::deletion_record_text(longest).size(), history::kMaxRecordBytes);
  longest.push_back(longest.back());
  EXPECT_FALSE(history::write_deletion_record(f.recordings(), longest));
}

}  // namespace
}  // namespace velto::test

// The job queue's notices as the running program raises them: the level the
// queue gives, the file source, and an unknown code said in the log.
#include <gtest/gtest.h>

#include "lib/file_jobs.hpp"
#include "logging/log.hpp"

using namespace velto;

TEST(FileNotices, RaisedAtTheQueuesLevelAndUnknownCodesLogged) {
  notices::NoticeStore store;
  app::raise_file_notice(store, "FilePostProcessFailed", transcription_jobs::NoticeLevel::Warning, std::nullopt);
  app::raise_file_notice(store, "FileTranscriptionFailed", transcription_jobs::NoticeLevel::Error, "no model");
  auto list = store.active_notices();
  ASSERT_EQ(list.size(), 1u) << "one slot per source: the newer replaces the older";
  EXPECT_EQ(list[0].code, NoticeCode::FileTranscriptionFailed);
  EXPECT_EQ(list[0].level, NoticeLevel::Error);
  EXPECT_EQ(list[0].source, NoticeSource::File);
  EXPECT_EQ(list[0].detail, std::optional<std::string>("no model"));

  // The level comes from the queue, not from the code's usual one.
  app::raise_file_notice(store, "FileTranscriptionFailed", transcription_jobs::NoticeLevel::Warning, std::nullopt);
  list = store.active_notices();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].level, NoticeLevel::Warning);

  log::Capture log;
  app::raise_file_notice(store, "NoSuchNotice", transcription_jobs::NoticeLevel::Error, std::nullopt);
  EXPECT_TRUE(log.contains(log::Level::Error, "unknown notice code 'NoSuchNotice'"));
  EXPECT_EQ(store.active_notices().size(), 1u);
}

// The open panel's media filters, from the shared-mime-info database as Qt reads it.

#include "shell/qt/qt_dialogs.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <string>
#include <vector>

namespace pelloran {
namespace {

// True when `file` matches one of the patterns of `filter` ("Label (*.a *.b)") as the panel
// matches them: globs, case-insensitive.
bool filter_takes(const QString& filter, const QString& file) {
  const auto open = filter.lastIndexOf('(');
  const auto close = filter.lastIndexOf(')');
  if (open < 0 || close < open) return false;
  for (const QString& glob :
       filter.mid(open + 1, close - open - 1).split(' ', Qt::SkipEmptyParts)) {
    const QRegularExpression re(QRegularExpression::wildcardToRegularExpression(glob),
                                QRegularExpression::CaseInsensitiveOption);
    if (re.match(file).hasMatch()) return true;
  }
  return false;
}

TEST(MediaNameFilters, OfferEveryAudioAndVideoTypeThenAllFiles) {
  const QStringList filters = shell::media_name_filters({"video", "audio"});
  ASSERT_EQ(filters.size(), 2) << filters.join("\n").toStdString();
  EXPECT_TRUE(filters[0].startsWith("Audio and video files (")) << filters[0].toStdString();
  EXPECT_EQ(filters[1], "All files (*)");
  struct Case {
    const char* file;
    bool taken;
  };
  const Case cases[] = {
      // Formats a hand-made list of extensions missed.
      {"standup.opus", true},
      {"standup.mka", true},
      {"screen share.webm", true},
      // The usual ones.
      {"call.m4a", true},
      {"call.mp3", true},
      {"call.wav", true},
      {"call.flac", true},
      {"call.ogg", true},
      {"call.aac", true},
      {"Meeting.MP4", true},
      {"meeting.mov", true},
      {"meeting.mkv", true},
      {"meeting.avi", true},
      // Not media: playlists are text, the rest is not audio or video at all.
      {"notes.txt", false},
      {"radio.m3u", false},
      {"slides.pdf", false},
      {"audio.zip", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(filter_takes(filters[0], c.file), c.taken);
    EXPECT_TRUE(filter_takes(filters[1], c.file));
  }
}

TEST(MediaNameFilters, OneKindOnlyOrNone) {
  const QStringList audio = shell::media_name_filters({"audio"});
  ASSERT_EQ(audio.size(), 2);
  EXPECT_TRUE(audio[0].startsWith("Audio files (")) << audio[0].toStdString();
  EXPECT_TRUE(filter_takes(audio[0], "standup.opus"));
  EXPECT_FALSE(filter_takes(audio[0], "meeting.mov"));
  // No kind: no filter at all, so the panel shows every file.
  EXPECT_TRUE(shell::media_name_filters({}).isEmpty());
}

}  // namespace
}  // namespace pelloran

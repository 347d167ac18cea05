#include "shell/qt/qt_dialogs.h"

#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QMimeType>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

namespace pelloran::shell {

namespace {

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

std::vector<std::string> or_ok(std::vector<std::string> buttons) {
  if (buttons.empty()) buttons.emplace_back("OK");
  return buttons;
}

// The answer when the window closes without a button: the cancel button.
std::size_t cancel_index(std::size_t buttons) {
  return buttons > 1 ? 1 : 0;
}

// A tray application has no window of its own in front: bring the dialog up once it shows.
void bring_to_front(QWidget& w) {
  QTimer::singleShot(0, &w, [&w] {
    w.raise();
    w.activateWindow();
  });
}

}  // namespace

QStringList media_name_filters(const std::vector<std::string>& kinds) {
  QStringList labels;
  QStringList prefixes;
  std::vector<std::string> sorted = kinds;
  std::sort(sorted.begin(), sorted.end());  // "Audio and video", whichever comes first
  for (const auto& kind : sorted) {
    if (kind.empty()) continue;
    const QString k = QString::fromStdString(kind);
    labels << (labels.isEmpty() ? k.left(1).toUpper() + k.mid(1) : k);
    prefixes << k + '/';
  }
  if (prefixes.isEmpty()) return {};
  QStringList patterns;
  const QMimeDatabase db;
  for (const QMimeType& type : db.allMimeTypes()) {
    bool wanted = false;
    for (const auto& prefix : prefixes) wanted = wanted || type.name().startsWith(prefix);
    // Playlists are text files that the database files under audio (audio/x-mpegurl, .m3u):
    // nothing in them can be transcribed.
    if (!wanted || type.inherits("text/plain") || type.inherits("application/xml")) continue;
    patterns << type.globPatterns();
  }
  patterns.removeDuplicates();
  patterns.sort();
  if (patterns.isEmpty()) return {};
  return {QString("%1 files (%2)").arg(labels.join(" and "), patterns.join(' ')),
          QString("All files (*)")};
}

std::size_t run_alert(const tray::AlertSpec& spec) {
  const auto buttons = or_ok(spec.buttons);
  QMessageBox box;
  box.setWindowTitle("Pelloran");
  box.setIcon(QMessageBox::NoIcon);
  if (spec.title.empty()) {
    box.setText(q(spec.message));
  } else {
    box.setText(q(spec.title));
    box.setInformativeText(q(spec.message));
  }
  std::vector<QPushButton*> pushes;
  for (std::size_t i = 0; i < buttons.size() && i < 3; ++i) {
    const auto role = i == 0   ? QMessageBox::AcceptRole
                      : i == 1 ? QMessageBox::RejectRole
                               : QMessageBox::ActionRole;
    pushes.push_back(box.addButton(q(buttons[i]), role));
  }
  box.setDefaultButton(pushes.front());
  box.setEscapeButton(pushes[cancel_index(pushes.size())]);
  bring_to_front(box);
  box.exec();
  for (std::size_t i = 0; i < pushes.size(); ++i) {
    if (box.clickedButton() == pushes[i]) return i;
  }
  return cancel_index(pushes.size());
}

tray::TextInputResult run_text_input(const tray::TextInputSpec& spec) {
  const auto buttons = or_ok(spec.buttons);
  QDialog dialog;
  dialog.setWindowTitle(spec.title.empty() ? QString("Pelloran") : q(spec.title));
  auto* layout = new QVBoxLayout(&dialog);
  auto* label = new QLabel(q(spec.message), &dialog);
  label->setWordWrap(true);
  layout->addWidget(label);
  auto* field = new QLineEdit(q(spec.default_text), &dialog);
  field->setFixedSize(320, 24);
  if (spec.secure) field->setEchoMode(QLineEdit::Password);
  field->selectAll();
  layout->addWidget(field);
  auto* row = new QHBoxLayout;
  row->addStretch();
  // The first button sits rightmost, the cancel button to its left.
  const std::size_t shown = std::min<std::size_t>(buttons.size(), 3);
  for (std::size_t n = shown; n-- > 0;) {
    auto* push = new QPushButton(q(buttons[n]), &dialog);
    push->setDefault(n == 0);
    push->setAutoDefault(n == 0);
    QObject::connect(push, &QPushButton::clicked, &dialog,
                     [&dialog, n] { dialog.done(static_cast<int>(n) + 1); });
    row->addWidget(push);
  }
  layout->addLayout(row);
  field->setFocus();
  bring_to_front(dialog);
  // done(index + 1) for a button; 0 (QDialog::Rejected) for Escape or closing the window.
  const int code = dialog.exec();
  tray::TextInputResult result;
  result.button = code > 0 ? static_cast<std::size_t>(code - 1) : cancel_index(shown);
  result.text = field->text().toStdString();
  return result;
}

std::vector<std::string> run_open_panel(const tray::OpenPanelSpec& spec) {
  QFileDialog dialog(nullptr, spec.message.empty() ? QString("Pelloran") : q(spec.message),
                     q(spec.start_dir));
  // Qt's dialog picks files or one folder, not both: files win when both are allowed.
  if (spec.choose_files) {
    dialog.setFileMode(spec.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    const QStringList filters = media_name_filters(spec.media_kinds);
    if (!filters.isEmpty()) {
      dialog.setNameFilters(filters);
      // A hundred patterns are no help in the list of filters; their names say it all.
      dialog.setOption(QFileDialog::HideNameFilterDetails, true);
    }
  } else {
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
  }
  dialog.setOption(QFileDialog::ReadOnly, !spec.can_create_directories);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  bring_to_front(dialog);
  if (dialog.exec() != QDialog::Accepted) return {};
  std::vector<std::string> paths;
  for (const QString& p : dialog.selectedFiles())
    paths.push_back(QFile::encodeName(p).toStdString());
  return paths;
}

}  // namespace pelloran::shell

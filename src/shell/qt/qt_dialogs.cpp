#include "shell/qt/qt_dialogs.h"

#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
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

struct MediaKind {
  const char* kind;
  const char* label;
  const char* patterns;
};

constexpr MediaKind MEDIA_KINDS[] = {
    {"audio", "Audio",
     "*.m4a *.mp3 *.wav *.aac *.flac *.ogg *.oga *.opus *.aiff *.aif *.caf *.wma"},
    {"video", "Video", "*.mp4 *.mov *.m4v *.mkv *.webm *.avi *.wmv *.mpg *.mpeg"},
};

// One filter with every listed kind first, then one per kind; no known kind: no filter.
QStringList media_name_filters(const std::vector<std::string>& kinds) {
  QStringList per_kind;
  QStringList labels;
  QString all_patterns;
  for (const auto& m : MEDIA_KINDS) {
    bool wanted = false;
    for (const auto& k : kinds) wanted = wanted || k == m.kind;
    if (!wanted) continue;
    per_kind << QString("%1 files (%2)").arg(m.label, m.patterns);
    labels << m.label;
    all_patterns += (all_patterns.isEmpty() ? "" : " ") + QString(m.patterns);
  }
  if (per_kind.size() < 2) return per_kind;
  return QStringList{QString("%1 files (%2)").arg(labels.join(" and "), all_patterns)} + per_kind;
}

}  // namespace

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
    if (!filters.isEmpty()) dialog.setNameFilters(filters);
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

// The Qt backend offscreen: a modal dialog built from a template, its
// controls found by ID and clicked, a message box answered from a timer, a
// timer firing inside the modal loop, and a picture of the window.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QImage>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <filesystem>

#include "config/ui/qt_ui.h"
#include "testing/test_home.h"

namespace {

const ui::DialogTemplate kTemplate{"DIALOG_SMOKE",
                                   "Smoke",
                                   300,
                                   160,
                                   {{101, ui::ControlKind::kCheck, "Box", 10, 10, 200, 24},
                                    {105, ui::ControlKind::kButton, "&Add", 10, 40, 80, 26}},
                                   "OK",
                                   "Cancel"};

TEST(QtSmoke, ModalDialogBoxesAndTimersOffscreen) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("QT_LOGGING_RULES", "qt.qpa.*=false", 1);
  const std::string dir = MakeTestHome("tolva-qt");
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  char name[] = "qt_smoke_test";
  char* argv[] = {name, nullptr};
  auto backend = ui::MakeQtBackend(1, argv);
  ASSERT_NE(backend, nullptr);

  int answer = 0, ticks = 0;
  auto proc = [&](ui::Dialog& dialog, ui::Message message, int id, intptr_t) -> intptr_t {
    if (message == ui::kInitDialog) dialog.SetTimer(1, 10);
    if (message == ui::kTimer) ++ticks;
    if (message == ui::kCommand && id == 105) {
      answer = backend->MessageBox(&dialog, "Add it?", "Smoke", ui::kMbYesNo);
      if (answer == ui::kAnswerYes) dialog.SetCheck(101, true);
    }
    if (message == ui::kCommand && id == ui::kIdOk) dialog.EndDialog(dialog.IsChecked(101) ? 7 : 3);
    return 0;
  };
  // Clicks from timers, as a person would: Add, Yes in the box, then OK.
  QTimer::singleShot(100, [] {
    QWidget* window = QApplication::activeModalWidget();
    ASSERT_NE(window, nullptr);
    window->findChild<QPushButton*>("105")->click();
  });
  QTimer::singleShot(300, [] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Add it?");
    box->button(QMessageBox::Yes)->click();
  });
  QTimer::singleShot(500, [] {
    QWidget* window = QApplication::activeModalWidget();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->findChild<QCheckBox*>("101")->isChecked());
    window->findChild<QPushButton*>("1")->click();
  });
  EXPECT_EQ(backend->DialogBox(kTemplate, proc, nullptr), 7);
  EXPECT_EQ(answer, ui::kAnswerYes);
  EXPECT_GT(ticks, 3);

  // Work off the window thread; its box is shown by the window thread.
  int fromWorker = 0;
  QTimer::singleShot(200, [] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    box->button(QMessageBox::Ok)->click();
  });
  backend->RunBlocking(
      [&] { fromWorker = backend->MessageBox(nullptr, "Done", "Smoke", ui::kMbOk); });
  EXPECT_EQ(fromWorker, ui::kAnswerOk);

  // The sheet: the second page is made when its tab is first shown; OK
  // applies the made pages and closes.
  std::vector<std::string> heard;
  auto page = [&](const char* name) {
    return [&heard, name](ui::Dialog&, ui::Message message, int, intptr_t) -> intptr_t {
      if (message == ui::kInitDialog) heard.push_back(std::string(name) + ":init");
      if (message == ui::kApply) heard.push_back(std::string(name) + ":apply");
      return 0;
    };
  };
  ui::SheetSpec sheet{"Sheet",
                      {{"One", &kTemplate, page("one")}, {"Two", &kTemplate, page("two")}}};
  QTimer::singleShot(100, [&] {
    QWidget* window = QApplication::activeModalWidget();
    ASSERT_NE(window, nullptr);
    auto* tabs = window->findChild<QTabWidget*>();
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(tabs->widget(1)->findChild<QCheckBox*>("101"), nullptr);
    EXPECT_EQ(heard, std::vector<std::string>{"one:init"});
    tabs->setCurrentIndex(1);
    EXPECT_NE(tabs->widget(1)->findChild<QCheckBox*>("101"), nullptr);
    window->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
  });
  EXPECT_EQ(backend->PropertySheet(sheet), 1);
  EXPECT_EQ(heard, (std::vector<std::string>{"one:init", "two:init", "one:apply", "two:apply"}));

  const std::string png = dir + "/smoke.png";
  EXPECT_EQ(ui::GrabTemplate(kTemplate, proc, png), 1);
  EXPECT_GT(std::filesystem::file_size(png), 1000u);

  // Every kind of control that shows a text takes the text it is given
  // (a log viewer's text view among them).
  const ui::DialogTemplate texts{"DIALOG_TEXTS",
                                 "Texts",
                                 300,
                                 200,
                                 {{201, ui::ControlKind::kLabel, "", 10, 10, 200, 24},
                                  {202, ui::ControlKind::kEdit, "", 10, 40, 200, 24},
                                  {203, ui::ControlKind::kButton, "", 10, 70, 80, 26},
                                  {204, ui::ControlKind::kTextView, "", 10, 100, 200, 80}}};
  auto textOf = [](int id) {
    return id == 204 ? std::string("line one\nline two") : "text " + std::to_string(id);
  };
  std::vector<std::string> shown;
  auto fill = [&](ui::Dialog& dialog, ui::Message message, int, intptr_t) -> intptr_t {
    if (message != ui::kInitDialog) return 0;
    for (int id = 201; id <= 204; ++id) {
      dialog.SetText(id, textOf(id));
      shown.push_back(dialog.GetText(id));
    }
    return 0;
  };
  EXPECT_EQ(ui::GrabTemplate(texts, fill, dir + "/texts.png"), 1);
  ASSERT_EQ(shown.size(), 4u);
  for (int id = 201; id <= 204; ++id)
    EXPECT_EQ(shown[static_cast<size_t>(id - 201)], textOf(id)) << id;

  // A list view of 100,000 rows asks only for the cells it draws; a
  // selection survives the removal of a row before it; a picture decodes
  // only within its pixel limit.
  const ui::DialogTemplate views{"DIALOG_VIEWS",
                                 "Views",
                                 400,
                                 400,
                                 {{301, ui::ControlKind::kListView, "", 10, 10, 380, 200},
                                  {302, ui::ControlKind::kImage, "", 10, 220, 100, 100}}};
  QImage small(20, 10, QImage::Format_RGB32);
  small.fill(Qt::red);
  ASSERT_TRUE(small.save(QString::fromStdString(dir + "/small.png"), "PNG"));
  // Small on disk, 16 MB of pixels.
  QImage big(2000, 2000, QImage::Format_RGB32);
  big.fill(Qt::blue);
  ASSERT_TRUE(big.save(QString::fromStdString(dir + "/big.png"), "PNG"));
  int asked = 0;
  std::vector<int> selected;
  int smallShown = -1, bigShown = -1, bigAllowed = -1;
  auto list = [&](ui::Dialog& dialog, ui::Message message, int, intptr_t) -> intptr_t {
    if (message == ui::kInitDialog) {
      dialog.ViewSetColumns(301, {{"ID", 100}, {"Text", 200}});
      dialog.ViewSetSource(301, [&asked](int row, int column) {
        ++asked;
        return std::to_string(row) + ":" + std::to_string(column);
      });
      dialog.ViewSetCount(301, 100000);
      dialog.ViewSelectOnly(301, 5000);
      smallShown = dialog.SetImageFile(302, dir + "/small.png", 1 << 20);
      bigShown = dialog.SetImageFile(302, dir + "/big.png", 1 << 20);
      bigAllowed = dialog.SetImageFile(302, dir + "/big.png", 32u << 20);
    }
    if (message == ui::kDestroy) {
      dialog.ViewDeleteRow(301, 10);
      selected = dialog.ViewSelected(301);
      EXPECT_EQ(dialog.ViewCount(301), 99999);
    }
    return 0;
  };
  EXPECT_EQ(ui::GrabTemplate(views, list, dir + "/views.png"), 1);
  EXPECT_GT(asked, 0);
  EXPECT_LT(asked, 2000);
  EXPECT_EQ(selected, std::vector<int>{4999});
  EXPECT_EQ(smallShown, 1);
  EXPECT_EQ(bigShown, 0);
  EXPECT_EQ(bigAllowed, 1);

  // A modeless dialog: the call returns with the window shown; its Close
  // button ends it, and it hears DESTROY before it goes.
  const ui::DialogTemplate modeless{"DIALOG_MODELESS", "Modeless", 200, 100, {}, "Close", nullptr};
  std::vector<std::string> modelessHeard;
  backend->ShowModeless(
      modeless,
      [&](ui::Dialog& dialog, ui::Message message, int id, intptr_t) -> intptr_t {
        if (message == ui::kInitDialog) modelessHeard.push_back("init");
        if (message == ui::kDestroy) modelessHeard.push_back("destroy");
        if (message == ui::kCommand && id == ui::kIdOk) dialog.EndDialog(0);
        return 0;
      },
      nullptr);
  QWidget* window = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->windowTitle() == "Modeless" && w->isVisible()) window = w;
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(modelessHeard, std::vector<std::string>{"init"});
  window->findChild<QPushButton*>("1")->click();
  QApplication::processEvents();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(modelessHeard, (std::vector<std::string>{"init", "destroy"}));

  // Keys typed into a list view go to its finder as one growing text and
  // select the row it answers; Insert and Delete reach the procedure; a
  // view without headings shows no header.
  const ui::DialogTemplate typing{"DIALOG_TYPING",
                                  "Typing",
                                  300,
                                  200,
                                  {{401, ui::ControlKind::kListView, "", 10, 10, 280, 150}},
                                  "Close",
                                  nullptr};
  std::vector<std::string> typed;
  std::vector<intptr_t> keys;
  ui::Dialog* typingDialog = nullptr;
  backend->ShowModeless(
      typing,
      [&](ui::Dialog& dialog, ui::Message message, int id, intptr_t param) -> intptr_t {
        if (message == ui::kInitDialog) {
          typingDialog = &dialog;
          dialog.ViewSetColumns(401, {{"", 100}, {"", 100}});
          dialog.ViewSetSource(401, [](int row, int) { return std::to_string(row); });
          dialog.ViewSetFinder(401, [&typed](std::string_view text) {
            typed.emplace_back(text);
            return text == "ca" ? 7 : -1;
          });
          dialog.ViewSetCount(401, 100);
        }
        if (message == ui::kCommand && id == 401) keys.push_back(param);
        if (message == ui::kCommand && id == ui::kIdOk) dialog.EndDialog(0);
        return 0;
      },
      nullptr);
  QWidget* typingWindow = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->windowTitle() == "Typing" && w->isVisible()) typingWindow = w;
  ASSERT_NE(typingWindow, nullptr);
  auto* table = typingWindow->findChild<QTableView*>("401");
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(table->horizontalHeader()->isHidden());
  auto press = [table](int key, const QString& text) {
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(table, &event);
  };
  // Keys a slow machine types apart still count as one text here.
  QApplication::setKeyboardInputInterval(600000);
  press(Qt::Key_C, "c");
  press(Qt::Key_A, "a");
  EXPECT_EQ(typed, (std::vector<std::string>{"c", "ca"}));
  EXPECT_EQ(typingDialog->ViewSelected(401), std::vector<int>{7});
  press(Qt::Key_Insert, "");
  press(Qt::Key_Delete, "");
  EXPECT_EQ(keys, (std::vector<intptr_t>{ui::kInsertPressed, ui::kDeletePressed}));
  typingWindow->findChild<QPushButton*>("1")->click();
  QApplication::processEvents();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  backend.reset();
  ui::EndQt();
  RemoveTestHome(dir);
}

}  // namespace

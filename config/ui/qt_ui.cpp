// Qt Widgets under the window layer: a template becomes a widget with one
// child per control, found by its ID; signals go to the dialog procedure
// through lambdas (no moc).  Single-class headers only.
#include "config/ui/qt_ui.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QImage>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTableView>
#include <QTextCursor>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "config/ui/sheet.h"

namespace ui {
namespace {

// Page timers do not fire while a service action runs.
std::atomic<bool> gBlocking{false};

// The length is passed on, since a string_view need not end in a zero byte; the bytes are read as
// UTF-8.
QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A list with a tab stop: the text before the TAB at the left, the rest
// from the stop on.
class TabStopDelegate : public QStyledItemDelegate {
 public:
  TabStopDelegate(int stop, QObject* parent) : QStyledItemDelegate(parent), stop_(stop) {}
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem item = option;
    initStyleOption(&item, index);
    const QString whole = index.data(Qt::UserRole).toString();
    // The style draws the item with its text emptied, which gives the background and the
    // selection; the two text parts are painted on top by hand.
    item.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);
    painter->save();
    painter->setPen(item.palette.color(
        option.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
    // With "Name", a TAB and "Value" and a stop of 120, "Name" starts 3 pixels in and "Value" 120
    // pixels in. Later TABs stay inside the second part, and a line without a TAB leaves that part
    // empty.
    QRect rect = option.rect.adjusted(3, 0, 0, 0);
    painter->drawText(rect, Qt::AlignVCenter | Qt::AlignLeft, whole.section('\t', 0, 0));
    rect.setLeft(option.rect.left() + stop_);
    painter->drawText(rect, Qt::AlignVCenter | Qt::AlignLeft, whole.section('\t', 1));
    painter->restore();
  }

 private:
  int stop_;
};

// The rows of a list view: the count, and cells asked of the source as
// they are drawn.
class SourceModel : public QAbstractTableModel {
 public:
  explicit SourceModel(QObject* parent) : QAbstractTableModel(parent) {}
  int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : count_; }
  int columnCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : static_cast<int>(columns_.size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    // Other roles (font, colour, check state) get an empty answer, so the source is asked for text
    // alone, and not for rows past the count.
    if (role != Qt::DisplayRole || !source_ || index.row() >= count_) return QVariant();
    return Q(source_(index.row(), index.column()));
  }
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= static_cast<int>(columns_.size())) {
      return QVariant();
    }
    return Q(columns_[static_cast<size_t>(section)].first);
  }
  void SetColumns(const std::vector<std::pair<std::string, int>>& columns) {
    beginResetModel();
    columns_ = columns;
    endResetModel();
  }
  const std::vector<std::pair<std::string, int>>& Columns() const { return columns_; }
  void SetSource(Dialog::CellSource source) { source_ = std::move(source); }
  // A new count keeps the selection of the rows that remain.
  void SetCount(int count) {
    // Qt wants a change of rows announced before it is made. Growing from 3 to 5 inserts rows 3 to
    // 4; shrinking from 10 to 7 removes rows 7 to 9, and the selection loses just those. An
    // unchanged count goes straight to Redraw, as the cells may still have changed.
    if (count > count_) {
      beginInsertRows(QModelIndex(), count_, count - 1);
      count_ = count;
      endInsertRows();
    } else if (count < count_) {
      beginRemoveRows(QModelIndex(), count, count_ - 1);
      count_ = count;
      endRemoveRows();
    }
    Redraw();
  }
  // The row must lie within 0..count - 1; ViewDeleteRow checks that. Selected rows below it move
  // up by one with the model.
  void RemoveRow(int row) {
    beginRemoveRows(QModelIndex(), row, row);
    --count_;
    endRemoveRows();
  }
  int Count() const { return count_; }
  void Redraw() {
    if (count_ > 0 && !columns_.empty()) {
      // Tells the view that the cells from the first to the last have changed, so it asks the
      // source again. An empty table is skipped, having no such corner cells.
      dataChanged(index(0, 0), index(count_ - 1, static_cast<int>(columns_.size()) - 1));
    }
  }

 private:
  std::vector<std::pair<std::string, int>> columns_;
  Dialog::CellSource source_;
  int count_ = 0;
};

// A list view that tells of Enter, Delete and Insert, and asks its finder
// for the row that the keys typed name.
class KeyTableView : public QTableView {
 public:
  explicit KeyTableView(QWidget* parent) : QTableView(parent) {}
  std::function<void(intptr_t)> onKey;
  Dialog::RowFinder finder;

  // Keys typed within the keyboard interval add to one search, as the
  // view's own search does; that one would ask every row's text.
  void keyboardSearch(const QString& search) override {
    if (!finder) {
      QTableView::keyboardSearch(search);
      return;
    }
    if (search.isEmpty()) return;
    // An invalid timer means nothing was typed yet. Typing "a" and "b" quickly looks for "ab";
    // after a pause longer than the interval, "b" starts a new search.
    if (!typedTimer_.isValid() || typedTimer_.elapsed() > QApplication::keyboardInputInterval())
      typed_.clear();
    typed_ += search;
    typedTimer_.start();
    const QByteArray text = typed_.toUtf8();
    const int row = finder(std::string_view(text.constData(), static_cast<size_t>(text.size())));
    if (row < 0 || row >= model()->rowCount()) return;
    const QModelIndex index = model()->index(row, 0);
    selectionModel()->setCurrentIndex(
        index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    scrollTo(index);
  }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (onKey && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
      // Enter is reported as a double click, so the dialog procedure has one path for both.
      // Returning without calling the base class leaves the event accepted, which keeps the key
      // from reaching the dialog's default button.
      onKey(kDoubleClicked);
      return;
    }
    if (onKey && event->key() == Qt::Key_Delete) {
      onKey(kDeletePressed);
      return;
    }
    if (onKey && event->key() == Qt::Key_Insert) {
      onKey(kInsertPressed);
      return;
    }
    QTableView::keyPressEvent(event);
  }

 private:
  QString typed_;
  QElapsedTimer typedTimer_;
};

// The dialog a procedure talks to when Qt shows it: calls look the widget up by control ID, and
// the widgets' signals come back through Send. The widgets and timers belong to root_, not to this
// object, yet their lambdas hold its address, so no signal may arrive once it is gone. sheet_ is
// null outside a running property sheet, and modal_ is null for sheet pages and for pictures.
class QtDialog : public Dialog {
 public:
  // The template is kept by address and must outlive the dialog. The controls are built here, but
  // kInitDialog is not sent, so the creator can finish the window first.
  QtDialog(QWidget* root, const DialogTemplate& dialogTemplate, DialogProc proc, SheetCore* sheet,
           QDialog* modal)
      : root_(root),
        template_(&dialogTemplate),
        proc_(std::move(proc)),
        sheet_(sheet),
        modal_(modal) {
    for (const ControlSpec& spec : dialogTemplate.controls) Build(spec);
  }

  const DialogTemplate& Template() const override { return *template_; }
  intptr_t Send(Message message, int id = 0, intptr_t param = 0) {
    return proc_(*this, message, id, param);
  }

  std::string GetText(int id) const override {
    QWidget* w = Find(id);
    if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit->text().toStdString();
    if (auto* label = qobject_cast<QLabel*>(w)) return label->text().toStdString();
    if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text().toStdString();
    if (auto* group = qobject_cast<QGroupBox*>(w)) return group->title().toStdString();
    if (auto* view = qobject_cast<QPlainTextEdit*>(w)) return view->toPlainText().toStdString();
    if (auto* combo = qobject_cast<QComboBox*>(w)) return combo->currentText().toStdString();
    return std::string();
  }
  // Setting text from code does not come back as kEditChanged: Build listens to textEdited, which
  // Qt emits for typing but not for setText. A procedure can thus fill its fields without hearing
  // itself. Combos are not handled here; ListSelect picks their item.
  void SetText(int id, std::string_view text) override {
    QWidget* w = Find(id);
    if (auto* edit = qobject_cast<QLineEdit*>(w))
      edit->setText(Q(text));
    else if (auto* label = qobject_cast<QLabel*>(w))
      label->setText(Q(text));
    else if (auto* button = qobject_cast<QAbstractButton*>(w))
      button->setText(Q(text));
    else if (auto* group = qobject_cast<QGroupBox*>(w))
      group->setTitle(Q(text));
    else if (auto* view = qobject_cast<QPlainTextEdit*>(w))
      view->setPlainText(Q(text));
  }
  bool IsChecked(int id) const override {
    auto* box = qobject_cast<QAbstractButton*>(Find(id));
    return box && box->isCheckable() && box->isChecked();
  }
  void SetCheck(int id, bool checked) override {
    // Build listens to clicked, which setChecked does not emit, so this sends no command.
    if (auto* box = qobject_cast<QAbstractButton*>(Find(id))) box->setChecked(checked);
  }
  void Enable(int id, bool enabled) override {
    if (QWidget* w = Find(id)) w->setEnabled(enabled);
  }
  bool IsEnabled(int id) const override {
    QWidget* w = Find(id);
    return w && w->isEnabled();
  }
  void Show(int id, bool shown) override {
    if (QWidget* w = Find(id)) w->setVisible(shown);
  }
  bool IsShown(int id) const override {
    QWidget* w = Find(id);
    // isHidden asks whether the control itself was hidden. isVisible would also be false while the
    // window or its tab page is not on screen.
    return w && !w->isHidden();
  }
  void SetFocus(int id) override {
    if (QWidget* w = Find(id)) w->setFocus();
  }
  void SetItemColor(int id, uint32_t rgb) override {
    if (QWidget* w = Find(id)) {
      QPalette palette = w->palette();
      // rgb is 0xRRGGBB: 0xFF8000 gives red 255, green 128, blue 0.
      palette.setColor(QPalette::WindowText,
                       QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF));
      w->setPalette(palette);
    }
  }
  int ListInsert(int id, int index, std::string_view text) override {
    if (auto* combo = qobject_cast<QComboBox*>(Find(id))) {
      if (index < 0 || index > combo->count()) index = combo->count();
      combo->insertItem(index, Q(text));
      // As a drop-down list starts: nothing selected until one is.
      if (combo->count() == 1) combo->setCurrentIndex(-1);
      return index;
    }
    auto* list = qobject_cast<QListWidget*>(Find(id));
    if (!list) return -1;
    // The item shows the part before the TAB, while Qt::UserRole keeps the whole line for ListText
    // and TabStopDelegate.
    const QString whole = Q(text);
    auto* item = new QListWidgetItem(whole.section('\t', 0, 0));  // owned by the list
    item->setData(Qt::UserRole, whole);
    if (index < 0 || index > list->count()) index = list->count();
    list->insertItem(index, item);
    return index;
  }
  int ListCount(int id) const override {
    if (auto* combo = qobject_cast<QComboBox*>(Find(id))) return combo->count();
    auto* list = qobject_cast<QListWidget*>(Find(id));
    return list ? list->count() : 0;
  }
  std::string ListText(int id, int index) const override {
    if (auto* combo = qobject_cast<QComboBox*>(Find(id))) {
      return index >= 0 && index < combo->count() ? combo->itemText(index).toStdString() : "";
    }
    auto* list = qobject_cast<QListWidget*>(Find(id));
    if (!list || !list->item(index)) return std::string();
    return list->item(index)->data(Qt::UserRole).toString().toStdString();
  }
  void ListDelete(int id, int index) override {
    if (auto* combo = qobject_cast<QComboBox*>(Find(id))) {
      combo->removeItem(index);
      // Qt would otherwise move on to a neighbouring item; after a deletion nothing is selected,
      // in combos and lists alike.
      combo->setCurrentIndex(-1);
    } else if (auto* list = qobject_cast<QListWidget*>(Find(id))) {
      // takeItem hands the item over to the caller, so it is deleted here; for an index out of
      // range it is null and delete does nothing.
      delete list->takeItem(index);
      list->setCurrentRow(-1);
    }
  }
  void ListClear(int id) override {
    if (auto* combo = qobject_cast<QComboBox*>(Find(id))) combo->clear();
    if (auto* list = qobject_cast<QListWidget*>(Find(id))) list->clear();
  }
  void ListSelect(int id, int index) override {
    if (auto* combo = qobject_cast<QComboBox*>(Find(id))) combo->setCurrentIndex(index);
    if (auto* list = qobject_cast<QListWidget*>(Find(id))) {
      list->setCurrentRow(index);
      if (list->item(index)) list->scrollToItem(list->item(index));
    }
  }
  int ListSelection(int id) const override {
    if (auto* combo = qobject_cast<QComboBox*>(Find(id))) return combo->currentIndex();
    auto* list = qobject_cast<QListWidget*>(Find(id));
    return list ? list->currentRow() : -1;
  }
  void ListSetTabStop(int id, int pixels) override {
    if (auto* list = qobject_cast<QListWidget*>(Find(id))) {
      list->setItemDelegate(new TabStopDelegate(pixels, list));  // owned by the list
    }
  }
  void ViewSetColumns(int id, const std::vector<std::pair<std::string, int>>& columns) override {
    KeyTableView* view = View(id);
    if (!view) return;
    // The columns go in first: the header has no sections to size until the model reports them.
    Model(view)->SetColumns(columns);
    for (size_t c = 0; c < columns.size(); ++c)
      view->setColumnWidth(static_cast<int>(c), columns[c].second);
    view->horizontalHeader()->setVisible(std::any_of(
        columns.begin(), columns.end(), [](const auto& c) { return !c.first.empty(); }));
  }
  void ViewSetSource(int id, CellSource source) override {
    // The source is replaced without a redraw; ViewSetCount or ViewRedraw makes the view ask it.
    if (KeyTableView* view = View(id)) Model(view)->SetSource(std::move(source));
  }
  void ViewSetCount(int id, int count) override {
    if (KeyTableView* view = View(id)) Model(view)->SetCount(count);
  }
  int ViewCount(int id) const override {
    KeyTableView* view = View(id);
    return view ? Model(view)->Count() : 0;
  }
  std::vector<int> ViewSelected(int id) const override {
    std::vector<int> rows;
    if (KeyTableView* view = View(id)) {
      for (const QModelIndex& index : view->selectionModel()->selectedRows())
        rows.push_back(index.row());
      std::sort(rows.begin(), rows.end());
    }
    return rows;
  }
  void ViewSelectOnly(int id, int row) override {
    KeyTableView* view = View(id);
    if (!view) return;
    view->clearSelection();
    if (row >= 0 && row < Model(view)->Count()) {
      const QModelIndex index = Model(view)->index(row, 0);
      view->selectionModel()->setCurrentIndex(
          index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
      view->scrollTo(index);
    } else {
      view->scrollToTop();
    }
  }
  void ViewDeleteRow(int id, int row) override {
    KeyTableView* view = View(id);
    if (view && row >= 0 && row < Model(view)->Count()) Model(view)->RemoveRow(row);
  }
  void ViewRedraw(int id) override {
    if (KeyTableView* view = View(id)) Model(view)->Redraw();
  }
  void ViewSetFinder(int id, RowFinder finder) override {
    if (KeyTableView* view = View(id)) view->finder = std::move(finder);
  }
  int SetImageFile(int id, const std::string& path, size_t limitBytes) override {
    auto* label = qobject_cast<QLabel*>(Find(id));
    if (!label) return 0;
    label->clear();
    QImageReader reader(QString::fromStdString(path));
    // The reader refuses a picture whose pixels would take more than the
    // limit before it allocates them.
    const int previous = QImageReader::allocationLimit();
    // Qt takes its limit in whole megabytes, so the bytes are rounded up: 1,500,000 becomes 2. At
    // least 1 is passed because 0 would switch Qt's check off. The limit holds for the whole
    // process, so the previous one is put back after reading.
    QImageReader::setAllocationLimit(
        static_cast<int>(std::max<size_t>(1, (limitBytes + (1u << 20) - 1) >> 20)));
    const QSize size = reader.size();
    QImage image;
    // The exact test, at 4 bytes a pixel: with a limit of 1,500,000 a picture of 1000 by 500 needs
    // 2,000,000 and is not read. The 64-bit factors keep the product from overflowing. A size the
    // reader cannot tell beforehand counts as a failure.
    if (size.isValid() &&
        static_cast<uint64_t>(size.width()) * static_cast<uint64_t>(size.height()) * 4 <=
            limitBytes) {
      image = reader.read();
    }
    QImageReader::setAllocationLimit(previous);
    if (image.isNull()) return 0;
    label->setPixmap(QPixmap::fromImage(image).scaled(label->size(), Qt::KeepAspectRatio,
                                                      Qt::SmoothTransformation));
    return 1;
  }
  void SetTimer(int timerId, unsigned milliseconds) override {
    QTimer*& timer = timers_[timerId];
    // The reference into the map is null for a new ID, and the new timer is stored through it. The
    // connection is made this once; a later SetTimer for the same ID just restarts it with the new
    // period, so one timeout sends one kTimer.
    if (!timer) {
      timer = new QTimer(root_);  // owned by the window
      QObject::connect(timer, &QTimer::timeout, root_, [this, timerId] {
        // A timeout during RunBlocking is dropped, not postponed; the timer keeps running and
        // sends again at a later timeout.
        if (!gBlocking) Send(kTimer, timerId);
      });
    }
    timer->start(static_cast<int>(milliseconds));
  }
  // Each running timer once: what a timer fills is in the picture.
  void FireRunningTimers() {
    // The procedure may set or kill timers while this loop runs: inserting into a map leaves its
    // iterators valid, and KillTimer stops a timer without erasing it. gBlocking is not asked
    // here.
    for (auto& [id, timer] : timers_)
      if (timer && timer->isActive()) Send(kTimer, id);
  }
  void KillTimer(int timerId) override {
    auto found = timers_.find(timerId);
    if (found != timers_.end() && found->second) found->second->stop();
  }
  void EndDialog(int result) override {
    // done leaves exec with this result and emits finished. Sheet pages and pictures have no
    // modal_, so the call does nothing there.
    if (modal_) modal_->done(result);
  }
  void Changed() override {
    if (sheet_) sheet_->Changed();
  }
  intptr_t QuerySiblings(intptr_t param) override {
    return sheet_ ? sheet_->QuerySiblings(param) : 0;
  }
  bool ApplySheet() override { return sheet_ ? sheet_->Apply() : false; }

 private:
  QWidget* Find(int id) const {
    auto found = controls_.find(id);
    return found == controls_.end() ? nullptr : found->second;
  }
  // KeyTableView has no Q_OBJECT of its own, so qobject_cast could not tell it from QTableView.
  // The result is null for other controls.
  KeyTableView* View(int id) const { return dynamic_cast<KeyTableView*>(Find(id)); }
  static SourceModel* Model(KeyTableView* view) { return static_cast<SourceModel*>(view->model()); }

  // Makes the widget for one control, places it by the template's coordinates and ties its signals
  // to Send. The signals chosen (textEdited, clicked, activated) follow the user's actions, not
  // changes made through the setters. Each lambda copies the ID instead of holding on to the
  // reference to spec.
  void Build(const ControlSpec& spec) {
    QWidget* w = nullptr;
    const QString text = Q(spec.text ? spec.text : "");
    switch (spec.kind) {
      case ControlKind::kLabel:
      case ControlKind::kCenteredLabel: {
        auto* label = new QLabel(text, root_);
        label->setWordWrap(true);
        label->setAlignment(
            (spec.kind == ControlKind::kCenteredLabel ? Qt::AlignHCenter : Qt::AlignLeft) |
            Qt::AlignTop);
        w = label;
        break;
      }
      case ControlKind::kEdit:
      case ControlKind::kPassword: {
        auto* edit = new QLineEdit(text, root_);
        if (spec.kind == ControlKind::kPassword) edit->setEchoMode(QLineEdit::Password);
        const int id = spec.id;
        QObject::connect(edit, &QLineEdit::textEdited, root_,
                         [this, id] { Send(kCommand, id, kEditChanged); });
        w = edit;
        break;
      }
      case ControlKind::kCheck: {
        auto* box = new QCheckBox(text, root_);
        const int id = spec.id;
        QObject::connect(box, &QCheckBox::clicked, root_,
                         [this, id] { Send(kCommand, id, kClicked); });
        w = box;
        break;
      }
      case ControlKind::kButton: {
        auto* button = new QPushButton(text, root_);
        const int id = spec.id;
        QObject::connect(button, &QPushButton::clicked, root_,
                         [this, id] { Send(kCommand, id, kClicked); });
        w = button;
        break;
      }
      case ControlKind::kGroup:
        w = new QGroupBox(text, root_);
        // Goes behind its siblings, or the frame would cover controls made earlier and take their
        // clicks.
        w->lower();
        break;
      case ControlKind::kList: {
        auto* list = new QListWidget(root_);
        const int id = spec.id;
        QObject::connect(list, &QListWidget::itemDoubleClicked, root_,
                         [this, id] { Send(kCommand, id, kDoubleClicked); });
        w = list;
        break;
      }
      case ControlKind::kCombo: {
        auto* combo = new QComboBox(root_);
        const int id = spec.id;
        // Qt emits activated even when the user picks the item already selected, so kSelChange
        // need not mean a change.
        QObject::connect(combo, QOverload<int>::of(&QComboBox::activated), root_,
                         [this, id] { Send(kCommand, id, kSelChange); });
        w = combo;
        break;
      }
      case ControlKind::kRadio: {
        // Radio buttons with one parent exclude each other in Qt, so all radio buttons of a dialog
        // form one group; group boxes are siblings here and do not divide them.
        auto* radio = new QRadioButton(text, root_);
        const int id = spec.id;
        QObject::connect(radio, &QRadioButton::clicked, root_,
                         [this, id] { Send(kCommand, id, kClicked); });
        w = radio;
        break;
      }
      case ControlKind::kListView: {
        auto* view = new KeyTableView(root_);
        view->setModel(new SourceModel(view));  // owned by the view
        view->setSelectionBehavior(QAbstractItemView::SelectRows);
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);
        view->setEditTriggers(QAbstractItemView::NoEditTriggers);
        view->setShowGrid(false);
        view->setWordWrap(false);
        view->verticalHeader()->hide();
        view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 4);
        view->horizontalHeader()->setHighlightSections(false);
        // Headings at the left, as a report view has them: a last column
        // as wide as the list still shows its own.
        view->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        view->horizontalHeader()->setStretchLastSection(true);
        const int id = spec.id;
        view->onKey = [this, id](intptr_t key) { Send(kCommand, id, key); };
        QObject::connect(view, &QTableView::doubleClicked, root_,
                         [this, id] { Send(kCommand, id, kDoubleClicked); });
        QObject::connect(view->horizontalHeader(), &QHeaderView::sectionClicked, root_,
                         [this, id](int column) { Send(kCommand, id, kColumnClicked + column); });
        w = view;
        break;
      }
      case ControlKind::kImage: {
        auto* label = new QLabel(root_);
        label->setAlignment(Qt::AlignCenter);
        w = label;
        break;
      }
      case ControlKind::kTextView: {
        auto* view = new QPlainTextEdit(root_);
        view->setReadOnly(true);
        view->setLineWrapMode(QPlainTextEdit::NoWrap);
        w = view;
        break;
      }
    }
    w->setGeometry(spec.x, spec.y, spec.w, spec.h);
    w->setObjectName(QString::number(spec.id));
    // Controls with a negative ID are shown but cannot be reached by the calls that take an ID.
    // With a repeated ID the later control replaces the earlier one in the map.
    if (spec.id >= 0) controls_[spec.id] = w;
  }

  QWidget* root_;
  const DialogTemplate* template_;
  DialogProc proc_;
  SheetCore* sheet_;
  QDialog* modal_;
  std::map<int, QWidget*> controls_;
  std::map<int, QTimer*> timers_;
};

// A modal dialog whose Escape and close box are the Cancel button.
class ModalDialog : public QDialog {
 public:
  using QDialog::QDialog;
  QtDialog* body = nullptr;
  void reject() override {
    // The base reject is not called: the procedure decides, and the window closes when it calls
    // EndDialog. done does not pass through reject, so there is no loop.
    if (body) body->Send(kCommand, kIdCancel, kClicked);
  }
};

// The sheet window: Cancel and the close box ask the shown page first.
class SheetDialog : public QDialog {
 public:
  using QDialog::QDialog;
  SheetCore* core = nullptr;
  void reject() override {
    // A page that refuses keeps the window open: QDialog ignores the close event while the dialog
    // is still visible after reject.
    if (!core || core->QueryCancel()) QDialog::reject();
  }
};

// Places the OK and Cancel buttons of a modal template at its bottom right.
void AddModalButtons(QDialog& dialog, const DialogTemplate& t, QtDialog& body) {
  // Goes from right to left, Cancel first. In a template 400 wide with both buttons 80 wide,
  // Cancel lies at 390 - 80 = 310 and OK at 310 - 8 - 80 = 222; without a Cancel text OK moves to
  // 310.
  int x = t.width - 10;
  for (auto [id, text] : {std::pair{kIdCancel, t.cancelText}, std::pair{kIdOk, t.okText}}) {
    if (!text) continue;
    auto* button = new QPushButton(Q(text), &dialog);
    const int width = std::max(80, static_cast<int>(button->sizeHint().width()));
    x -= width;
    button->setGeometry(x, t.height - 36, width, 26);
    button->setObjectName(QString::number(id));
    if (id == kIdOk) button->setDefault(true);
    const int commandId = id;
    QObject::connect(button, &QPushButton::clicked, &dialog,
                     [&body, commandId] { body.Send(kCommand, commandId, kClicked); });
    x -= 8;
  }
}

// A message box with the MB_* icon and buttons of `flags`.
void SetUpBox(QMessageBox& box, std::string_view text, std::string_view title, unsigned flags) {
  box.setWindowTitle(Q(title));
  box.setText(Q(text));
  // The flags pack fields: the low four bits name the button set, the next four the icon. An icon
  // value outside the four cases sets none.
  switch (flags & 0xF0) {
    case kMbIconError:
      box.setIcon(QMessageBox::Critical);
      break;
    case kMbIconQuestion:
      box.setIcon(QMessageBox::Question);
      break;
    case kMbIconWarning:
      box.setIcon(QMessageBox::Warning);
      break;
    case kMbIconInformation:
      box.setIcon(QMessageBox::Information);
      break;
    default:
      break;
  }
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
  if ((flags & 0xF) == kMbOkCancel) buttons = QMessageBox::Ok | QMessageBox::Cancel;
  if ((flags & 0xF) == kMbYesNo) buttons = QMessageBox::Yes | QMessageBox::No;
  if ((flags & 0xF) == kMbYesNoCancel) {
    buttons = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
  }
  box.setStandardButtons(buttons);
  if (flags & kMbDefButton2) box.setDefaultButton(QMessageBox::No);
}

class QtBackend : public Backend {
 public:
  int MessageBox(Dialog*, std::string_view text, std::string_view title, unsigned flags) override {
    // Widgets belong to the application's thread, so a worker, such as the one in RunBlocking,
    // sends the call there and waits. Waiting keeps the captured locals alive. It also needs that
    // thread to be running an event loop, as RunBlocking does meanwhile. Cancel is the answer if
    // the call cannot be delivered.
    if (QThread::currentThread() != qApp->thread()) {
      int answer = kAnswerCancel;
      const std::string t(text), c(title);
      QMetaObject::invokeMethod(
          qApp, [&] { answer = MessageBox(nullptr, t, c, flags); }, Qt::BlockingQueuedConnection);
      return answer;
    }
    QMessageBox box;
    SetUpBox(box, text, title, flags);
    switch (box.exec()) {
      case QMessageBox::Yes:
        return kAnswerYes;
      case QMessageBox::No:
        return kAnswerNo;
      case QMessageBox::Ok:
        return kAnswerOk;
      default:
        return kAnswerCancel;
    }
  }

  int DialogBox(const DialogTemplate& t, const DialogProc& proc, Dialog*) override {
    ModalDialog dialog(QApplication::activeWindow());
    dialog.setWindowTitle(Q(t.title));
    dialog.setFixedSize(t.width, t.height);
    // body is declared after dialog, so it goes first at the end of the function; kDestroy is sent
    // before that, with the controls still in place.
    QtDialog body(&dialog, t, proc, nullptr, &dialog);
    dialog.body = &body;
    AddModalButtons(dialog, t, body);
    body.Send(kInitDialog);
    const int result = dialog.exec();
    body.Send(kDestroy);
    return result;
  }

  void ShowModeless(const DialogTemplate& t, const DialogProc& proc, Dialog*) override {
    // A child of the window in front, so that a modal dialog there lets
    // it take input; it goes with that window at the latest.
    auto* dialog = new ModalDialog(QApplication::activeWindow());  // deletes itself on close
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(Q(t.title));
    dialog->setFixedSize(t.width, t.height);
    // On the heap, because this function returns while the window is open; the lambda on destroyed
    // below deletes it.
    auto* body = new QtDialog(dialog, t, proc, nullptr, dialog);
    dialog->body = body;
    AddModalButtons(*dialog, t, *body);
    // DESTROY while the controls still stand; the body goes with the window.
    QObject::connect(dialog, &QDialog::finished, [body] { body->Send(kDestroy); });
    QObject::connect(dialog, &QObject::destroyed, [body] { delete body; });
    body->Send(kInitDialog);
    dialog->setModal(false);
    dialog->show();
  }

  // Builds the window, then a SheetCore that reaches it through three hooks: create a page, show a
  // tab, enable Apply. The hooks and signal lambdas capture locals by reference, which works
  // because exec keeps this function running while the window is in use. The result is 1 when the
  // window was accepted, else 0.
  int PropertySheet(const SheetSpec& spec) override {
    SheetDialog window;
    window.setWindowTitle(Q(spec.caption));
    // The sheet can be minimised, as a main window can.
    window.setWindowFlags(window.windowFlags() | Qt::WindowMinimizeButtonHint);
    auto* layout = new QVBoxLayout(&window);
    auto* tabs = new QTabWidget(&window);
    layout->addWidget(tabs);
    std::vector<QWidget*> holders;
    int width = 0, height = 0;
    for (const PageSpec& page : spec.pages) {
      auto* holder = new QWidget;
      holder->setMinimumSize(page.dialogTemplate->width, page.dialogTemplate->height);
      width = std::max(width, page.dialogTemplate->width);
      height = std::max(height, page.dialogTemplate->height);
      tabs->addTab(holder, Q(page.tabTitle));
      holders.push_back(holder);
    }
    QDialogButtonBox::StandardButtons which =
        QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply;
    if (spec.hasHelp) which |= QDialogButtonBox::Help;
    auto* buttons = new QDialogButtonBox(which, &window);
    layout->addWidget(buttons);
    QPushButton* apply = buttons->button(QDialogButtonBox::Apply);
    apply->setEnabled(false);

    std::vector<std::unique_ptr<QtDialog>> pages(spec.pages.size());
    // The create hook needs the core's address, but the core is constructed with that hook. The
    // hook therefore reads this pointer when it is called, and the pointer is filled in before
    // Start.
    SheetCore* corePtr = nullptr;
    SheetCore core(spec, SheetCore::Hooks{
                             [&](int index) -> Dialog* {
                               const PageSpec& page = spec.pages[static_cast<size_t>(index)];
                               pages[static_cast<size_t>(index)] = std::make_unique<QtDialog>(
                                   holders[static_cast<size_t>(index)], *page.dialogTemplate,
                                   page.proc, corePtr, nullptr);
                               // Qt keeps widgets added to a visible parent hidden until they are
                               // shown, and a page may be created after the window is up.
                               for (QWidget* child :
                                    holders[static_cast<size_t>(index)]->findChildren<QWidget*>()) {
                                 child->show();
                               }
                               return pages[static_cast<size_t>(index)].get();
                             },
                             [&](int index) {
                               // Moving the tab from code would emit currentChanged and call
                               // core.Select again from inside the core.
                               const bool blocked = tabs->blockSignals(true);
                               tabs->setCurrentIndex(index);
                               tabs->blockSignals(blocked);
                             },
                             [&](bool enabled) { apply->setEnabled(enabled); }});
    corePtr = &core;
    window.core = &core;
    // Connected after the tabs were added, because adding the first tab already emits
    // currentChanged.
    QObject::connect(tabs, &QTabWidget::currentChanged, &window,
                     [&](int index) { core.Select(index); });
    QObject::connect(buttons->button(QDialogButtonBox::Ok), &QPushButton::clicked, &window, [&] {
      if (core.Apply()) window.accept();
    });
    QObject::connect(buttons->button(QDialogButtonBox::Cancel), &QPushButton::clicked, &window,
                     [&] { window.reject(); });
    QObject::connect(apply, &QPushButton::clicked, &window, [&] { core.Apply(); });
    if (spec.hasHelp) {
      QObject::connect(buttons->button(QDialogButtonBox::Help), &QPushButton::clicked, &window,
                       [&] { core.Help(); });
    }
    window.resize(width + 24, height + 90);
    core.Start();
    const int result = window.exec() == QDialog::Accepted ? 1 : 0;
    core.DestroyPages();
    return result;
  }

  // Runs work in a thread while this one keeps an event loop going, so that windows are repainted
  // and a MessageBox called by work can be shown. The active window is disabled against input
  // meanwhile, and the call returns when work has finished.
  void RunBlocking(const std::function<void()>& work) override {
    QWidget* window = QApplication::activeWindow();
    if (window) window->setEnabled(false);
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    // Set before the loop starts, as the loop delivers timeouts, and cleared after it has ended.
    gBlocking = true;
    QEventLoop loop;
    std::thread worker([&] {
      work();
      // Queued, so that work finishing before exec has begun is not missed: the quit waits in the
      // event queue, whereas a direct quit would find no running loop to stop.
      QMetaObject::invokeMethod(
          &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    loop.exec();
    // The worker has posted its quit by now, so work is over and the join cannot hold up a
    // MessageBox call made from it.
    worker.join();
    gBlocking = false;
    QGuiApplication::restoreOverrideCursor();
    if (window) window->setEnabled(true);
  }
};

std::unique_ptr<QApplication> gApplication;
// QApplication keeps a reference to its argument count.
int gArgc = 0;

}  // namespace

// Gives null when no display is named in the environment, so the caller can do without windows.
// The application object is made once; while it exists, further calls share it and ignore their
// arguments.
std::unique_ptr<Backend> MakeQtBackend(int argc, char** argv) {
  if (!gApplication) {
    // Qt ends the process when it cannot reach a display; ask first.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const bool offscreen = platform && std::string(platform).rfind("offscreen", 0) == 0;
    if (!offscreen && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) return nullptr;
    gArgc = argc;
    gApplication = std::make_unique<QApplication>(gArgc, argv);
  }
  return std::make_unique<QtBackend>();
}

// No widget may be left by now, as Qt requires them to go before the application object. A later
// MakeQtBackend makes a new one.
void EndQt() {
  gApplication.reset();
}

// Draws a dialog to a PNG file without running it: initialise, fire the running timers once, show,
// grab, destroy. Gives 1 when the file was saved, else 0. It needs the application object that
// MakeQtBackend creates. The body gets no modal dialog, so EndDialog from the procedure has no
// effect.
int GrabTemplate(const DialogTemplate& t, const DialogProc& proc, const std::string& pngPath) {
  ModalDialog dialog;
  dialog.setWindowTitle(Q(t.title));
  dialog.setFixedSize(t.width, t.height);
  QtDialog body(&dialog, t, proc, nullptr, nullptr);
  AddModalButtons(dialog, t, body);
  body.Send(kInitDialog);
  body.FireRunningTimers();
  dialog.show();
  // Lets pending layout and paint events happen before the picture is taken.
  QApplication::processEvents();
  const bool saved = dialog.grab().save(QString::fromStdString(pngPath), "PNG");
  body.Send(kDestroy);
  return saved ? 1 : 0;
}

// page must be a valid index into spec.pages. The other tabs get empty holders, so just one
// procedure runs, and without a SheetCore: Changed does nothing, QuerySiblings gives 0 and
// ApplySheet false. kInitDialog and then kSetActive are therefore sent by hand.
int GrabSheet(const SheetSpec& spec, int page, const std::string& pngPath) {
  QWidget window;
  window.setWindowTitle(Q(spec.caption));
  auto* layout = new QVBoxLayout(&window);
  auto* tabs = new QTabWidget(&window);
  layout->addWidget(tabs);
  const PageSpec& shown = spec.pages[static_cast<size_t>(page)];
  std::unique_ptr<QtDialog> body;
  for (size_t i = 0; i < spec.pages.size(); ++i) {
    auto* holder = new QWidget;
    holder->setMinimumSize(shown.dialogTemplate->width, shown.dialogTemplate->height);
    tabs->addTab(holder, Q(spec.pages[i].tabTitle));
    if (static_cast<int>(i) == page) {
      body =
          std::make_unique<QtDialog>(holder, *shown.dialogTemplate, shown.proc, nullptr, nullptr);
    }
  }
  tabs->setCurrentIndex(page);
  auto* buttons = new QDialogButtonBox(
      QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply, &window);
  buttons->button(QDialogButtonBox::Apply)->setEnabled(false);
  layout->addWidget(buttons);
  body->Send(kInitDialog);
  body->Send(kSetActive);
  body->FireRunningTimers();
  window.show();
  QApplication::processEvents();
  const bool saved = window.grab().save(QString::fromStdString(pngPath), "PNG");
  body->Send(kDestroy);
  return saved ? 1 : 0;
}

int GrabMessageBox(std::string_view text, std::string_view title, unsigned flags,
                   const std::string& pngPath) {
  QMessageBox box;
  SetUpBox(box, text, title, flags);
  // show returns at once, where exec would wait for an answer.
  box.show();
  QApplication::processEvents();
  return box.grab().save(QString::fromStdString(pngPath), "PNG") ? 1 : 0;
}

}  // namespace ui

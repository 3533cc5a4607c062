#include "elements.hpp"

#include <charconv>
#include <cmath>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTimer>
#include <QVBoxLayout>

namespace skiv::shell {
namespace {

constexpr int kSpacing = 8;
constexpr int kIndicatorSize = 16;

bool is_true(const std::string& value) { return value == "true"; }

QString qtext(const std::string& value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

// Takes every view out of a container's layout (and out of its parent); spacer items go too.
void clear_layout(QVBoxLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) w->setParent(nullptr);
        delete item;
    }
}

// Shows or hides a placed view as its element asked.
void show_placed(Element* child) {
    if (QWidget* w = child->view()) w->setVisible(!child->hidden());
}

// Brings the views of a container's layout into the order of `children`, touching only what
// changed: views that left are taken out of their parent, moved views are re-inserted, new ones
// placed, and views that keep their place are left alone. The layout's items from index
// `rows_end(layout)` on (a trailing stretch) stay behind the views.
template <class RowsEnd>
void place_children(QVBoxLayout* layout, const std::vector<Element*>& children, Qt::Alignment alignment,
                    RowsEnd rows_end) {
    std::vector<Element*> wanted;
    wanted.reserve(children.size());
    for (Element* child : children) {
        if (child->view() != nullptr) wanted.push_back(child);
    }
    // The usual change appends to or keeps the list: the placed views are a prefix of it.
    int common = 0;
    const int placed = rows_end(layout);
    while (common < placed && common < static_cast<int>(wanted.size()) &&
           layout->itemAt(common)->widget() == wanted[static_cast<std::size_t>(common)]->view()) {
        ++common;
    }
    if (common < placed) {
        QSet<QWidget*> wanted_views;
        std::vector<Element*> unique;
        for (Element* child : wanted) {
            if (wanted_views.contains(child->view())) continue;
            wanted_views.insert(child->view());
            unique.push_back(child);
        }
        wanted = std::move(unique);
        // Views that are no longer listed leave first, from the back so indices stay valid.
        for (int i = rows_end(layout) - 1; i >= 0; --i) {
            QWidget* w = layout->itemAt(i)->widget();
            if (w != nullptr && !wanted_views.contains(w)) {
                delete layout->takeAt(i);
                w->setParent(nullptr);
            }
        }
        common = 0;
    }
    // Showing a view in a shown container lays the whole container out at once; with the layout
    // off while the list is applied, it is laid out once, on the next turn of the main loop.
    layout->setEnabled(false);
    for (int i = common; i < static_cast<int>(wanted.size()); ++i) {
        QWidget* w = wanted[static_cast<std::size_t>(i)]->view();
        QLayoutItem* at = i < rows_end(layout) ? layout->itemAt(i) : nullptr;
        if (at != nullptr && at->widget() == w) continue;
        const bool placed_here = w->parentWidget() == layout->parentWidget() && layout->indexOf(w) >= 0;
        if (placed_here) delete layout->takeAt(layout->indexOf(w));
        layout->insertWidget(i, w, 0, alignment);
        if (!placed_here) show_placed(wanted[static_cast<std::size_t>(i)]);
    }
    layout->setEnabled(true);
    layout->invalidate();
}

bool regular = true;

}  // namespace

std::optional<double> parse_size(const std::string& value) {
    const char* begin = value.data();
    const char* end = value.data() + value.size();
    if (begin != end && *begin == '+') ++begin;
    double parsed = 0;
    auto [ptr, ec] = std::from_chars(begin, end, parsed);
    if (value.empty() || ec != std::errc() || ptr != end || !std::isfinite(parsed)) return std::nullopt;
    return parsed;
}

void Element::replaceChildren(const std::vector<Element*>&) {}
void Element::applyAttribute(const std::string&, const std::string&) {}
void Element::detach() {}

void Element::set_hidden(const std::string& value) {
    hidden_ = is_true(value);
    // A view without a parent is not shown here: showing it would make it a window of its own.
    if (QWidget* w = view(); w != nullptr && w->parentWidget() != nullptr) w->setVisible(!hidden_);
}

ViewedElement::~ViewedElement() {
    // The view goes with its element, out of any container it sits in, so that nothing can reach
    // the element through it afterwards.
    if (widget_) delete widget_.data();
}

void ViewedElement::detach() {
    if (widget_) widget_->setParent(nullptr);
}

// --- application --------------------------------------------------------------------------

void MacosNsApplication::applyAttribute(const std::string& name, const std::string& value) {
    // Linux has no activation policies; the regular one is a normal taskbar window and the
    // accessory one is kept for windows that care (best effort).
    if (name == "activationPolicy") regular = value == "regular";
}

bool MacosNsApplication::regular_policy() { return regular; }

// --- stack view ----------------------------------------------------------------------------

MacosNsStackView::MacosNsStackView() : ViewedElement(new QWidget) {
    layout_ = new QVBoxLayout(widget_);
    layout_->setSpacing(kSpacing);
    layout_->setContentsMargins(0, 0, 0, 0);
}

MacosNsStackView::~MacosNsStackView() {
    // The children's views belong to their own elements, which may outlive this one.
    if (widget_) clear_layout(layout_);
}

void MacosNsStackView::replaceChildren(const std::vector<Element*>& children) {
    if (!widget_) return;
    place_children(layout_, children, Qt::AlignHCenter, [](QVBoxLayout* l) { return l->count(); });
}

namespace {
// What assistive technology (a screen reader, the AT-SPI bus) sees of a scroll view: its viewport
// and the scroll bars on show, as Qt describes every scroll area. A client counts the children
// and then asks for them one at a time; in between the list can shrink and a bar go, so a child
// asked for past the end answers none (Qt's own description reads past its list there).
class AccessibleScrollArea final : public QAccessibleWidget {
public:
    explicit AccessibleScrollArea(QAbstractScrollArea* area) : QAccessibleWidget(area, QAccessible::Client) {}

    int childCount() const override { return static_cast<int>(children().size()); }

    QAccessibleInterface* child(int index) const override {
        const QWidgetList list = children();
        if (index < 0 || index >= list.size()) return nullptr;
        return QAccessible::queryAccessibleInterface(list.at(index));
    }

    int indexOfChild(const QAccessibleInterface* child) const override {
        QObject* object = child ? child->object() : nullptr;
        if (!object || !object->isWidgetType()) return -1;
        return static_cast<int>(children().indexOf(static_cast<QWidget*>(object)));
    }

private:
    QWidgetList children() const {
        auto* area = static_cast<QAbstractScrollArea*>(widget());
        QWidgetList list;
        if (QWidget* viewport = area->viewport()) list.append(viewport);
        for (QScrollBar* bar : {area->horizontalScrollBar(), area->verticalScrollBar()})
            if (bar && bar->isVisible() && bar->parentWidget()) list.append(bar->parentWidget());
        if (QWidget* corner = area->cornerWidget(); corner && corner->isVisible()) list.append(corner);
        return list;
    }
};

QAccessibleInterface* scroll_area_accessible(const QString& class_name, QObject* object) {
    if (class_name != QLatin1String("QScrollArea") || !object || !object->isWidgetType()) return nullptr;
    return new AccessibleScrollArea(static_cast<QAbstractScrollArea*>(object));
}

}  // namespace

// --- scroll view ---------------------------------------------------------------------------

MacosNsScrollView::MacosNsScrollView() : ViewedElement(new QScrollArea) {
    // Before any client asks for the area's description, which Qt then keeps.
    static const bool described = (QAccessible::installFactory(&scroll_area_accessible), true);
    (void)described;
    area_ = static_cast<QScrollArea*>(widget_.data());
    area_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area_->setFrameShape(QFrame::NoFrame);
    area_->setWidgetResizable(true);  // the stack always fills the visible width
    area_->viewport()->setAutoFillBackground(false);
    stack_ = new QWidget;
    stack_->setAutoFillBackground(false);
    layout_ = new QVBoxLayout(stack_);
    layout_->setSpacing(kSpacing);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->addStretch(1);  // rows stay at the top and the stack grows downwards
    area_->setWidget(stack_);
}

MacosNsScrollView::~MacosNsScrollView() {
    if (widget_) clear_layout(layout_);
}

void MacosNsScrollView::replaceChildren(const std::vector<Element*>& children) {
    if (!widget_) return;
    // Rows stretch to the stack's width; the last item is the stretch below them.
    place_children(layout_, children, Qt::Alignment(), [](QVBoxLayout* l) { return l->count() - 1; });
}

// --- text field ----------------------------------------------------------------------------

MacosNsTextField::MacosNsTextField() : ViewedElement(new QLabel(QString())) {
    // Texts come from other members of the group (file names): never read as markup.
    label()->setTextFormat(Qt::PlainText);
}

QLabel* MacosNsTextField::label() const { return static_cast<QLabel*>(widget_.data()); }

void MacosNsTextField::applyAttribute(const std::string& name, const std::string& value) {
    if (!widget_) return;
    if (name == "text") {
        label()->setText(qtext(value));
    } else if (name == "hidden") {
        set_hidden(value);
    }
}

// --- button --------------------------------------------------------------------------------

MacosNsButton::MacosNsButton() : ViewedElement(new QPushButton(QString())) {}

QPushButton* MacosNsButton::button() const { return static_cast<QPushButton*>(widget_.data()); }

void MacosNsButton::applyAttribute(const std::string& name, const std::string& value) {
    if (!widget_) return;
    if (name == "title") {
        // An "&" is shown as written: doubled, Qt takes it for a literal, not a mnemonic.
        button()->setText(qtext(value).replace(QLatin1Char('&'), QLatin1String("&&")));
    } else if (name == "hidden") {
        set_hidden(value);
    }
}

void MacosNsButton::set_on_press(Handler handler) {
    on_press_ = std::move(handler);
    if (!connection_ && widget_) connection_ = QObject::connect(button(), &QPushButton::clicked, button(), [this] { pressed(); });
}

void MacosNsButton::clear_on_press() {
    on_press_ = nullptr;
    if (connection_) QObject::disconnect(connection_);
    connection_ = {};
}

void MacosNsButton::pressed() {
    if (on_press_) on_press_();
}

// --- progress indicator --------------------------------------------------------------------

namespace {

class Spinner final : public QWidget {
public:
    Spinner() {
        setFixedSize(kIndicatorSize, kIndicatorSize);
        timer_.setInterval(80);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            step_ = (step_ + 1) % 12;
            update();
        });
    }
    void set_animating(bool on) {
        if (on) timer_.start();
        else timer_.stop();
        update();
    }
    bool animating() const { return timer_.isActive(); }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!timer_.isActive()) return;  // not displayed when stopped
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(width() / 2.0, height() / 2.0);
        for (int i = 0; i < 12; ++i) {
            QColor c = palette().color(QPalette::WindowText);
            c.setAlphaF(0.15 + 0.85 * ((i + 12 - step_) % 12) / 11.0);
            p.setPen(QPen(c, 1.5, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(0, -3.5), QPointF(0, -7));
            p.rotate(30);
        }
    }

private:
    QTimer timer_;
    int step_ = 0;
};

}  // namespace

MacosNsProgressIndicator::MacosNsProgressIndicator() : ViewedElement(new Spinner) {}

bool MacosNsProgressIndicator::animating() const {
    return widget_ && static_cast<Spinner*>(widget_.data())->animating();
}

void MacosNsProgressIndicator::applyAttribute(const std::string& name, const std::string& value) {
    if (!widget_) return;
    if (name == "animating") {
        static_cast<Spinner*>(widget_.data())->set_animating(is_true(value));
    } else if (name == "hidden") {
        set_hidden(value);
    }
}

void MacosNsProgressIndicator::detach() {
    if (widget_) static_cast<Spinner*>(widget_.data())->set_animating(false);
    ViewedElement::detach();
}

// --- window --------------------------------------------------------------------------------

// The top-level widget of a window element: titled, closable, not resizable. Closing only hides
// it and tells the element.
class WindowWidget final : public QWidget {
public:
    explicit WindowWidget(MacosNsWindow* owner) : owner_(owner) {
        setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                       Qt::CustomizeWindowHint);
        layout_ = new QVBoxLayout(this);
        layout_->setContentsMargins(0, 0, 0, 0);
        layout_->setSpacing(0);
        setFixedSize(440, 220);
        setProperty("skivWindow", true);  // lets prompts find the application's windows
    }
    QVBoxLayout* content_layout() const { return layout_; }

protected:
    void closeEvent(QCloseEvent* event) override {
        event->accept();  // hides the window; it stays alive until its element is dropped
        owner_->window_will_close();
    }

private:
    MacosNsWindow* owner_;
    QVBoxLayout* layout_;
};

MacosNsWindow::MacosNsWindow() : window_(std::make_unique<WindowWidget>(this)) {}

MacosNsWindow::~MacosNsWindow() {
    // The content view belongs to its own element, which may outlive the window.
    if (content_) {
        window_->content_layout()->removeWidget(content_);
        content_->setParent(nullptr);
    }
    window_->hide();
}

QWidget* MacosNsWindow::window() const { return window_.get(); }

void MacosNsWindow::apply_size() {
    const QRect frame = window_->frameGeometry();
    const double w = requested_width_.value_or(frame.width());
    const double h = requested_height_.value_or(frame.height());
    window_->setFixedSize(static_cast<int>(std::lround(w)), static_cast<int>(std::lround(h)));
}

void MacosNsWindow::centre() {
    QScreen* screen = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QRect available = screen->availableGeometry();
    QRect frame = window_->frameGeometry();
    frame.moveCenter(available.center());
    window_->move(frame.topLeft());
}

void MacosNsWindow::applyAttribute(const std::string& name, const std::string& value) {
    if (name == "title") {
        window_->setWindowTitle(qtext(value));
    } else if (name == "visible") {
        if (is_true(value)) {
            apply_size();
            centre();
            window_->show();
            window_->raise();
            window_->activateWindow();
        } else {
            window_->hide();
        }
    } else if (name == "width" || name == "height") {
        (name == "width" ? requested_width_ : requested_height_) = parse_size(value);
        // A shown window takes its new size at once, where it stands; a hidden one when shown.
        if (window_->isVisible()) apply_size();
    }
}

void MacosNsWindow::replaceChildren(const std::vector<Element*>& children) {
    if (children.empty()) return;
    QWidget* view = children.front()->view();
    if (view == nullptr) return;
    if (content_ != view) {
        if (content_) {
            window_->content_layout()->removeWidget(content_);
            content_->setParent(nullptr);
        }
        content_ = view;
        window_->content_layout()->addWidget(view);
        show_placed(children.front());
    }
    apply_size();
    if (!centered_) {
        centre();
        centered_ = true;
    }
}

void MacosNsWindow::detach() { window_->hide(); }

void MacosNsWindow::window_will_close() {
    if (on_close_) on_close_();
}

}  // namespace skiv::shell

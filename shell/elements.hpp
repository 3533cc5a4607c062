// The seven native elements that render commands create, on Qt widgets. Each wraps one widget,
// understands a small fixed set of text attributes, arranges its children and reports the two
// user events of the interface: a button press and a window closing. Main thread only.
//
// Ownership: an element owns its widget for its whole life. A container places its children's
// widgets in its layout but never owns them: when a container goes, it first hands its
// children's widgets back (out of its tree), and when an element goes, its widget leaves
// whatever container holds it. No widget outlives its element, so no event can reach a dropped
// element, and a child outlives a parent removed before it. Detaching takes the widget out of
// its parent.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMetaObject>
#include <QPointer>
#include <QWidget>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace skiv::shell {

using Handler = std::function<void()>;

// Every element; the defaults do nothing.
class Element {
public:
    virtual ~Element() = default;
    virtual void replaceChildren(const std::vector<Element*>& children);
    virtual void applyAttribute(const std::string& name, const std::string& value);
    virtual void detach();
    // The element's widget when it can be placed in a container (a "viewed" element), else null.
    virtual QWidget* view() { return nullptr; }
    // Whether the script asked to hide the view; containers apply it once the view is placed.
    bool hidden() const { return hidden_; }

protected:
    void set_hidden(const std::string& value);
    bool hidden_ = false;
};

// An element whose widget it creates and owns until a container adopts it.
class ViewedElement : public Element {
public:
    ~ViewedElement() override;
    QWidget* view() override { return widget_; }
    void detach() override;

protected:
    explicit ViewedElement(QWidget* widget) : widget_(widget) {}
    QPointer<QWidget> widget_;
};

class MacosNsApplication final : public Element {
public:
    void applyAttribute(const std::string& name, const std::string& value) override;
    // True when the last "activationPolicy" was "regular".
    static bool regular_policy();
};

class MacosNsStackView final : public ViewedElement {
public:
    MacosNsStackView();
    ~MacosNsStackView() override;
    void replaceChildren(const std::vector<Element*>& children) override;

private:
    QVBoxLayout* layout_;
};

class MacosNsScrollView final : public ViewedElement {
public:
    MacosNsScrollView();
    ~MacosNsScrollView() override;
    void replaceChildren(const std::vector<Element*>& children) override;
    QWidget* stack() const { return stack_; }

private:
    QScrollArea* area_;
    QWidget* stack_;
    QVBoxLayout* layout_;
};

class MacosNsTextField final : public ViewedElement {
public:
    MacosNsTextField();
    void applyAttribute(const std::string& name, const std::string& value) override;
    QLabel* label() const;
};

class MacosNsButton final : public ViewedElement {
public:
    MacosNsButton();
    void applyAttribute(const std::string& name, const std::string& value) override;
    // Connects the button's clicks to `pressed` (true) or cuts them off (false).
    void set_on_press(Handler handler);
    void clear_on_press();
    void pressed();
    QPushButton* button() const;

private:
    Handler on_press_;
    QMetaObject::Connection connection_;
};

// A 16 by 16 spinning busy indicator, drawn only while animating.
class MacosNsProgressIndicator final : public ViewedElement {
public:
    MacosNsProgressIndicator();
    void applyAttribute(const std::string& name, const std::string& value) override;
    void detach() override;
    bool animating() const;
};

class WindowWidget;

class MacosNsWindow final : public Element {
public:
    MacosNsWindow();
    ~MacosNsWindow() override;
    void replaceChildren(const std::vector<Element*>& children) override;
    void applyAttribute(const std::string& name, const std::string& value) override;
    void detach() override;

    void set_on_close(Handler handler) { on_close_ = std::move(handler); }
    void clear_on_close() { on_close_ = nullptr; }
    // Called by the window widget when the user closes it; the window is only hidden.
    void window_will_close();

    QWidget* window() const;
    QWidget* content() const { return content_; }
    std::optional<double> requested_width() const { return requested_width_; }
    std::optional<double> requested_height() const { return requested_height_; }

private:
    void apply_size();
    void centre();

    std::unique_ptr<WindowWidget> window_;
    QPointer<QWidget> content_;
    std::optional<double> requested_width_;
    std::optional<double> requested_height_;
    Handler on_close_;
    bool centered_ = false;
};

// Reads a size attribute: the whole text as a decimal floating-point number, else nothing.
std::optional<double> parse_size(const std::string& value);

}  // namespace skiv::shell

/*
 * Feeds lists of render commands to a renderer and checks the Qt widgets, layouts and events that
 * result; the later tests set attributes and children on single elements without a renderer.
 * Several tests start from one shared window, built with fixed ids, and change it by further
 * command lists, so each step depends on the state left by the one before. Events come back
 * through a callback that appends to a list, which lets a test compare their exact order. Widgets
 * need a QApplication, so this code runs inside the one that the test program creates.
 */
#include <QAccessible>
#include <QApplication>
#include <QGuiApplication>
#include <QKeySequence>
#include <QPointer>
#include <QTimer>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWidget>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "renderer.hpp"
#include "shell_fixture.hpp"

namespace skiv::test {
namespace {

using shell::Element;
using shell::Renderer;
using Events = std::vector<std::pair<std::uint64_t, std::string>>;

// The callback holds `this` and appends to `events`, so a fixture must stay at one address.
// `events` is declared before `renderer` and is therefore destroyed after it, which keeps the list
// valid for as long as the renderer can call back.
struct Fixture {
    Events events;
    Renderer renderer{[this](std::uint64_t id, const std::string& e) { events.emplace_back(id, e); }};

    // Goes straight to `apply` instead of `commit`, so a test can look at the widgets on its next
    // line without running the event loop.
    void apply(std::vector<RenderCommand> commands) { renderer.apply(commands, true); }
    template <class T>
    T* held(std::uint64_t id) {
        // The result is null both when the id is not held and when the element is of another
        // class, so one null check covers presence and kind.
        return dynamic_cast<T*>(renderer.held(id));
    }
};

// The tests rely on these ids: 2 is the window, 3 its stack, 4 the text and 5 the button. Children
// are linked from the inside out, 4 and 5 into 3 and then 3 into 2, once the elements exist. Id 1
// gets a child list but no create.
std::vector<RenderCommand> welcome_window() {
    return {
        render::Create{2, "macos_ns_window"},
        render::Attribute{2, "title", "Skiv"},
        render::Attribute{2, "width", "560"},
        render::Attribute{2, "height", "320"},
        render::Attribute{2, "visible", "true"},
        render::SetupEventListener{2, "close", true},
        render::Create{3, "macos_ns_stack_view"},
        render::Create{4, "#text"},
        render::Attribute{4, "text", "Hello"},
        render::Create{5, "macos_ns_button"},
        render::Attribute{5, "title", "OK"},
        render::SetupEventListener{5, "press", true},
        render::SetChildren{3, {4, 5}},
        render::SetChildren{2, {3}},
        render::SetChildren{1, {2}},
    };
}

TEST(Renderer, BuildsTheWindowAndSendsPressAndClose) {
    Fixture f;
    f.apply(welcome_window());
    auto* window = f.held<shell::MacosNsWindow>(2);
    ASSERT_NE(window, nullptr);
    QWidget* top = window->window();
    EXPECT_TRUE(top->isVisible());
    EXPECT_EQ(top->windowTitle(), "Skiv");
    EXPECT_EQ(top->size(), QSize(560, 320));
    // Equal minimum and maximum sizes are how Qt expresses a fixed size.
    EXPECT_EQ(top->minimumSize(), top->maximumSize()) << "the window must not be resizable";
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // QRect::center divides whole numbers and can lose half a pixel on either side, hence the
    // tolerance of 1.
    EXPECT_NEAR(top->frameGeometry().center().x(), screen.center().x(), 1);
    EXPECT_NEAR(top->frameGeometry().center().y(), screen.center().y(), 1);

    auto* stack = f.held<shell::MacosNsStackView>(3);
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(window->content(), stack->view());
    // An unchecked cast: it holds only while the stack's view uses a QVBoxLayout.
    auto* layout = static_cast<QVBoxLayout*>(stack->view()->layout());
    EXPECT_EQ(layout->spacing(), 8);
    ASSERT_EQ(layout->count(), 2);
    EXPECT_EQ(static_cast<QLabel*>(layout->itemAt(0)->widget())->text(), "Hello");
    auto* button = static_cast<QPushButton*>(layout->itemAt(1)->widget());
    EXPECT_EQ(button->text(), "OK");

    // `click` and `close` deliver their signals and events before they return, so no event loop
    // turn is needed and the recorded order is the order of these two calls.
    button->click();
    top->close();
    EXPECT_FALSE(top->isVisible()) << "closing hides the window";
    EXPECT_NE(f.renderer.held(2), nullptr) << "closing keeps the element";
    EXPECT_EQ(f.events, (Events{{5, "press"}, {2, "close"}}));

    // Listeners come off again; events on the wrong element class do nothing.
    f.apply({render::SetupEventListener{5, "press", false}, render::SetupEventListener{2, "close", false},
             render::SetupEventListener{2, "press", true}, render::SetupEventListener{5, "close", true},
             render::SetupEventListener{5, "click", true}, render::SetupEventListener{99, "press", true}});
    // By now both real listeners are off, `press` sits on a window, `close` on a button, `click`
    // is an unknown event name and id 99 is not held. The count must stay at the two events of the
    // first round.
    button->click();
    top->close();
    EXPECT_EQ(f.events.size(), 2u);
}

TEST(Renderer, ChildListsSkipIdsThatAreNotHeldAndUnknownKindsBecomeStacks) {
    Fixture f;
    f.apply({render::Create{7, "macos_ns_fancy_widget"}, render::Create{8, "macos_ns_text_field"},
             render::Create{9, "macos_ns_button"}, render::SetChildren{7, {8, 99, 9}},
             render::SetChildren{42, {8}}, render::Remove{1234}, render::Attribute{1234, "title", "x"}});
    auto* stack = f.held<shell::MacosNsStackView>(7);
    ASSERT_NE(stack, nullptr) << "an unknown kind falls back to a vertical stack";
    QLayout* layout = stack->view()->layout();
    // The list named 8, 99 and 9. The missing 99 leaves no gap, so 9 moves up to index 1. The list
    // for parent 42, which is not held either, must not pull 8 out of this stack.
    ASSERT_EQ(layout->count(), 2);
    EXPECT_EQ(layout->itemAt(0)->widget(), f.renderer.held(8)->view());
    EXPECT_EQ(layout->itemAt(1)->widget(), f.renderer.held(9)->view());
}

TEST(Renderer, HiddenHidesTextsButtonsAndIndicatorsButNotStacks) {
    Fixture f;
    f.apply(welcome_window());
    f.apply({render::Create{6, "macos_ns_stack_view"}, render::Create{10, "macos_ns_progress_indicator"},
             render::SetChildren{3, {4, 5, 6, 10}}, render::Attribute{4, "hidden", "true"},
             render::Attribute{5, "hidden", "true"}, render::Attribute{6, "hidden", "true"},
             render::Attribute{10, "hidden", "1"}});
    // `isHidden` reads the widget's own flag, while `isVisible` also depends on its ancestors.
    // Only the former shows what the attribute itself did.
    EXPECT_TRUE(f.renderer.held(4)->view()->isHidden());
    EXPECT_TRUE(f.renderer.held(5)->view()->isHidden());
    EXPECT_FALSE(f.renderer.held(6)->view()->isHidden()) << "a stack ignores hidden";
    EXPECT_FALSE(f.renderer.held(10)->view()->isHidden()) << "only the text true hides";
    // Any text other than "true" shows the view again, the empty one included.
    f.apply({render::Attribute{4, "hidden", ""}});
    EXPECT_FALSE(f.renderer.held(4)->view()->isHidden());
}

TEST(Renderer, ViewsHiddenBeforeTheyArePlacedStayHiddenAndNeverBecomeWindows) {
    Fixture f;
    f.apply(welcome_window());
    f.apply({render::Create{11, "macos_ns_text_field"}, render::Attribute{11, "hidden", "false"},
             render::Create{12, "macos_ns_button"}, render::Attribute{12, "hidden", "true"}});
    // In Qt a widget without a parent that is shown becomes a window of its own. Setting `hidden`
    // to "false" before placement must therefore not show the view at once.
    EXPECT_FALSE(f.renderer.held(11)->view()->isVisible()) << "an unplaced view is not shown as a window";
    f.apply({render::SetChildren{3, {4, 5, 11, 12}}});
    // True only because the whole chain above is visible: the stack, and the window that
    // `welcome_window` has shown.
    EXPECT_TRUE(f.renderer.held(11)->view()->isVisible());
    EXPECT_FALSE(f.renderer.held(12)->view()->isVisible());
}

TEST(Renderer, RemoveDetachesAndARecreatedIdReplacesTheElement) {
    Fixture f;
    f.apply(welcome_window());
    // A QPointer turns null when its widget is destroyed, so the test can ask about the label
    // after its element is gone.
    QPointer<QWidget> label = f.renderer.held(4)->view();
    f.apply({render::Remove{4}, render::Remove{4}});
    EXPECT_EQ(f.renderer.held(4), nullptr);
    // The test runs no event loop turn in between, so the label must already be deleted when
    // `apply` returns. The second Remove of the same id finds nothing and must do no harm.
    EXPECT_TRUE(label.isNull()) << "a removed view leaves its parent and is released";
    EXPECT_EQ(f.renderer.held(3)->view()->layout()->count(), 1);

    // Id 5 was a button until now. The typed lookup would give null if the old element were still
    // held.
    f.apply({render::Create{5, "macos_ns_text_field"}});
    EXPECT_NE(f.held<shell::MacosNsTextField>(5), nullptr);
}

TEST(Renderer, CommitQueuesAndBatchesApplyInOrderOnALaterTurn) {
    Fixture f;
    f.renderer.commit({render::Create{2, "macos_ns_button"}, render::Attribute{2, "title", "first"}}, true);
    f.renderer.commit({render::Attribute{2, "title", "second"}}, true);
    EXPECT_EQ(f.renderer.held_count(), 0u) << "commit must only queue";
    // The wait ends as soon as the first batch is in. The second batch may come a turn later, so
    // one more round of events follows before the title is read.
    ASSERT_TRUE(spin_until([&] { return f.renderer.held(2) != nullptr; }));
    QCoreApplication::processEvents();
    // "second" wins only if the batches ran in the order of their commits.
    EXPECT_EQ(f.held<shell::MacosNsButton>(2)->button()->text(), "second");
}

TEST(Renderer, NamesOthersWroteShowAsPlainTextAndAmpersandsLiterally) {
    Fixture f;
    f.apply(welcome_window());
    const std::string hostile[] = {"<h1>big</h1>", "<img src=\"/etc/skiv.png\">", "<b>bold</b> & <i>x</i>"};
    for (const std::string& text : hostile) {
        f.apply({render::Attribute{4, "text", text}});
        QLabel* label = f.held<shell::MacosNsTextField>(4)->label();
        EXPECT_EQ(label->text().toStdString(), text);
        // A QLabel by default guesses from the text whether it is rich text, so the format has to
        // be fixed for these strings to appear as typed.
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << "a label never interprets markup: " << text;
    }
    struct Case {
        std::string title;
        std::string shown;  // the text with Qt's mnemonic markers read
    };
    const Case titles[] = {{"Tom & Jerry", "Tom & Jerry"}, {"&Delete", "&Delete"}, {"a&&b", "a&&b"}, {"OK", "OK"}};
    for (const auto& c : titles) {
        f.apply({render::Attribute{5, "title", c.title}});
        QPushButton* button = f.held<shell::MacosNsButton>(5)->button();
        // A single ampersand in a button's text makes the next letter a shortcut, so "&Delete" set
        // unchanged would yield Alt+D.
        EXPECT_TRUE(QKeySequence::mnemonic(button->text()).isEmpty()) << "no shortcut from " << c.title;
        QString shown = button->text();
        // Reads the text as Qt draws it: a double ampersand is one visible sign, a single one is a
        // marker that vanishes. The pairs are parked as \x01 first, or the removal would take them
        // too. A button text of "a&&&&b" thus reads back as "a&&b".
        shown.replace("&&", "\x01").remove('&').replace("\x01", "&");
        EXPECT_EQ(shown.toStdString(), c.shown);
    }
}

TEST(Renderer, ReplacedAndOrphanedElementsStaySafe) {
    Fixture f;
    f.apply(welcome_window());
    // A create over a held button: the old button may no longer reach its freed element.
    QPointer<QPushButton> old_button = f.held<shell::MacosNsButton>(5)->button();
    f.apply({render::Create{5, "macos_ns_text_field"}});
    // The old widget may be gone at once or live a little longer. Either is fine, so it is clicked
    // only if it still exists.
    if (old_button) old_button->click();
    EXPECT_TRUE(f.events.empty()) << "a replaced button sends nothing";

    // A parent removed before its child: the child lives on and can be placed again.
    f.apply({render::Create{20, "macos_ns_stack_view"}, render::Create{21, "macos_ns_button"},
             render::Attribute{21, "title", "child"}, render::SetupEventListener{21, "press", true},
             render::SetChildren{20, {21}}, render::SetChildren{3, {4, 20}}, render::Remove{20},
             render::Attribute{21, "title", "still here"}, render::SetChildren{3, {4, 21}}});
    // Qt deletes child widgets together with their parent. Removing stack 20 must therefore
    // release the view of 21 first, or the later title and placement would work on a freed widget.
    auto* child = f.held<shell::MacosNsButton>(21);
    ASSERT_NE(child, nullptr);
    ASSERT_NE(child->view(), nullptr);
    EXPECT_EQ(child->button()->text(), "still here");
    EXPECT_EQ(f.renderer.held(3)->view()->layout()->itemAt(1)->widget(), child->view());
    child->button()->click();
    // An exact comparison: one press from the child, and still nothing from the button that was
    // replaced.
    EXPECT_EQ(f.events, (Events{{21, "press"}}));

    // The same for a window dropped before its content.
    f.apply({render::Remove{2}, render::Attribute{4, "text", "after the window"}});
    // Label 4 sat in stack 3 inside window 2. Writing to it after the window is gone shows that it
    // was not deleted along with it.
    EXPECT_EQ(f.held<shell::MacosNsTextField>(4)->label()->text(), "after the window");
}

TEST(Renderer, ChildListsAppliedByDifferenceKeepTheSameResult) {
    Fixture f;
    f.apply(welcome_window());
    std::vector<RenderCommand> rows{render::Create{30, "macos_ns_scroll_view"}};
    for (std::uint64_t id = 100; id < 110; ++id) rows.push_back(render::Create{id, "macos_ns_text_field"});
    f.apply(rows);
    // Gives the widgets in layout order. For a scroll view it looks at the inner stack, and it
    // skips items without a widget, such as the stretch at the end.
    auto order = [&](std::uint64_t parent) {
        std::vector<QWidget*> out;
        auto* scroll = f.held<shell::MacosNsScrollView>(parent);
        QLayout* layout = scroll ? scroll->stack()->layout() : f.renderer.held(parent)->view()->layout();
        for (int i = 0; i < layout->count(); ++i) {
            if (QWidget* w = layout->itemAt(i)->widget()) out.push_back(w);
        }
        return out;
    };
    auto views = [&](std::vector<std::uint64_t> ids) {
        std::vector<QWidget*> out;
        for (auto id : ids) out.push_back(f.renderer.held(id)->view());
        return out;
    };
    // Each list is applied on top of the previous one, so the sequence covers appending (103,
    // 104), moving the last to the front (104), dropping from several places, emptying, filling in
    // reverse order, and dropping and reordering at once. Reordering the lists changes what is
    // tested.
    const std::vector<std::vector<std::uint64_t>> lists = {
        {100, 101, 102}, {100, 101, 102, 103, 104}, {104, 100, 101, 102, 103}, {101, 103},
        {}, {109, 108, 107, 106, 105, 104, 103, 102, 101, 100}, {102, 100, 105}};
    for (const auto& list : lists) {
        f.apply({render::SetChildren{30, list}});
        EXPECT_EQ(order(30), views(list));
        for (std::uint64_t id = 100; id < 110; ++id) {
            const bool placed = std::find(list.begin(), list.end(), id) != list.end();
            // A dropped row must also lose its parent. Taken out of the layout only, it would stay
            // a child of the stack's widget.
            EXPECT_EQ(f.renderer.held(id)->view()->parentWidget() != nullptr, placed) << id;
        }
    }
    // Stacks likewise; the stretch at the bottom of the scroll view stays last.
    f.apply({render::Create{40, "macos_ns_text_field"}, render::SetChildren{3, {40, 4, 5}}, render::SetChildren{3, {5, 40}}});
    EXPECT_EQ(order(3), views({5, 40}));
    auto* scroll_layout = f.held<shell::MacosNsScrollView>(30)->stack()->layout();
    // Rows inserted after the stretch would be pushed to the bottom, so the last layout item has
    // to remain the spacer.
    EXPECT_NE(scroll_layout->itemAt(scroll_layout->count() - 1)->spacerItem(), nullptr);
}

TEST(Elements, WindowSizeAttributesAndCentring) {
    shell::MacosNsWindow window;
    QWidget* top = window.window();
    const QSize initial = top->frameGeometry().size();
    window.applyAttribute("width", "abc");
    window.applyAttribute("height", "300.5");
    window.applyAttribute("visible", "true");
    EXPECT_EQ(top->width(), initial.width()) << "a width that is not a number falls back to the frame";
    // 300.5 is rounded up to the next whole pixel.
    EXPECT_EQ(top->height(), 301);
    EXPECT_TRUE(top->isVisible());
    window.applyAttribute("visible", "1");
    EXPECT_FALSE(top->isVisible());

    // The first content view centres; a later one keeps the user's position.
    shell::MacosNsButton a;
    shell::MacosNsButton b;
    window.applyAttribute("visible", "true");
    window.replaceChildren({&a});
    EXPECT_EQ(window.content(), a.view());
    // Moves the window by hand, as a user would, so that centring it a second time would show in
    // the position.
    top->move(10, 20);
    window.replaceChildren({&b});
    EXPECT_EQ(window.content(), b.view());
    EXPECT_EQ(top->pos(), QPoint(10, 20));
    window.replaceChildren({});
    EXPECT_EQ(window.content(), b.view()) << "an empty list keeps the content";
    shell::MacosNsApplication app;
    window.replaceChildren({&app});
    EXPECT_EQ(window.content(), b.view()) << "a child without a view is skipped";
    window.detach();
    EXPECT_FALSE(top->isVisible());
}

TEST(Elements, AVisibleWindowTakesANewSizeWhereItIs) {
    shell::MacosNsWindow window;
    shell::MacosNsStackView content;
    QWidget* top = window.window();
    window.applyAttribute("width", "560");
    window.applyAttribute("height", "320");
    window.applyAttribute("visible", "true");
    window.replaceChildren({&content});
    // This comes after the first content, which centres the window. Moved earlier, the position
    // would be overwritten.
    top->move(30, 40);
    window.applyAttribute("width", "760");
    window.applyAttribute("height", "420");
    EXPECT_EQ(top->size(), QSize(760, 420));
    EXPECT_EQ(top->pos(), QPoint(30, 40)) << "a resize does not centre again";

    window.applyAttribute("visible", "false");
    // While hidden the new width is only remembered: the widget keeps 760 until the next show,
    // which then applies 500.
    window.applyAttribute("width", "500");
    EXPECT_EQ(top->width(), 760) << "a hidden window takes its size when shown";
    window.applyAttribute("visible", "true");
    EXPECT_EQ(top->width(), 500);
}

TEST(Elements, SizeTextsAreReadWhole) {
    struct Case {
        const char* text;
        std::optional<double> size;
    };
    // The whole text must be a finite number. A plain `strtod` would skip the space in " 5", stop
    // at the "p" of "5px" and accept "nan" and "inf"; here all of these give no size. A leading
    // plus sign and an exponent are allowed, so "1e2" is 100.
    const Case cases[] = {{"560", 560}, {"320.25", 320.25}, {"1e2", 100}, {"+7", 7}, {"", std::nullopt},
                          {" 5", std::nullopt}, {"5 ", std::nullopt}, {"5px", std::nullopt},
                          {"nan", std::nullopt}, {"inf", std::nullopt}, {"abc", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(shell::parse_size(c.text), c.size) << c.text;
}

TEST(Elements, IndicatorAnimatesAndDetachStopsIt) {
    shell::MacosNsProgressIndicator indicator;
    EXPECT_EQ(indicator.view()->size(), QSize(16, 16));
    indicator.applyAttribute("animating", "true");
    EXPECT_TRUE(indicator.animating());
    indicator.applyAttribute("animating", "yes");
    EXPECT_FALSE(indicator.animating());
    indicator.applyAttribute("animating", "true");
    // The indicator is running again at this point, so the check after it shows that `detach`
    // itself stops the animation.
    indicator.detach();
    EXPECT_FALSE(indicator.animating());
}

TEST(Elements, ScrollViewStretchesRowsToItsWidth) {
    shell::MacosNsScrollView scroll;
    shell::MacosNsTextField row;
    scroll.replaceChildren({&row});
    auto* layout = static_cast<QVBoxLayout*>(scroll.stack()->layout());
    EXPECT_EQ(layout->spacing(), 8);
    EXPECT_EQ(layout->itemAt(0)->widget(), row.view());
    // An empty alignment lets the layout give the row its full cell. With a flag such as left, the
    // row would shrink to its size hint.
    EXPECT_EQ(layout->itemAt(0)->alignment(), Qt::Alignment()) << "rows fill the width";
    EXPECT_EQ(static_cast<QScrollArea*>(scroll.view())->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

// An assistive client (a screen reader, the AT-SPI bus) counts a view's children and then asks
// for them one by one; between the two the list can shrink and the scroll bar go. An index
// past the children must answer no child, never read past them.
TEST(Elements, ScrollViewAnswersAssistiveQueriesPastItsChildren) {
    shell::MacosNsScrollView scroll;
    std::vector<std::unique_ptr<shell::MacosNsTextField>> rows;
    // `rows` owns the elements, while `all` only lends them to `replaceChildren`.
    std::vector<Element*> all;
    for (int i = 0; i < 40; ++i) {
        rows.push_back(std::make_unique<shell::MacosNsTextField>());
        rows.back()->applyAttribute("text", "row " + std::to_string(i));
        all.push_back(rows.back().get());
    }
    auto* area = static_cast<QScrollArea*>(scroll.view());
    // Layout requests travel over a few turns of the event loop before the bar shows or hides.
    const auto settle = [] {
        for (int turn = 0; turn < 5; ++turn) QApplication::processEvents();
    };
    // Far too low for forty rows, which forces the vertical bar to appear.
    area->resize(240, 120);
    area->show();
    scroll.replaceChildren(all);
    settle();
    ASSERT_TRUE(area->verticalScrollBar()->isVisible());
    // The same interface is kept across the change below, as a client would keep it, so its
    // answers must follow the current children.
    QAccessibleInterface* view = QAccessible::queryAccessibleInterface(area);
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->childCount(), 2) << "the viewport and the vertical scroll bar";

    scroll.replaceChildren({all.front()});  // the list shrinks and its scroll bar goes
    settle();
    ASSERT_FALSE(area->verticalScrollBar()->isVisible());
    ASSERT_EQ(view->childCount(), 1);
    EXPECT_NE(view->child(0), nullptr);
    // Index 1 was the scroll bar a moment ago and is now the first one past the end.
    for (int index : {1, 2, 64, 4096, 1 << 20}) EXPECT_EQ(view->child(index), nullptr) << index;
    EXPECT_EQ(view->child(-1), nullptr);
}

TEST(Elements, ActivationPolicy) {
    shell::MacosNsApplication app;
    app.applyAttribute("activationPolicy", "regular");
    // `regular_policy` is static and needs no object, so the policy is shared by the whole
    // process. That is why the test sets it to regular again at its end.
    EXPECT_TRUE(shell::MacosNsApplication::regular_policy());
    app.applyAttribute("activationPolicy", "");
    EXPECT_FALSE(shell::MacosNsApplication::regular_policy());
    app.applyAttribute("activationPolicy", "regular");
}

}  // namespace
}  // namespace skiv::test

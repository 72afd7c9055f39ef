/*
 * Shows a message in a modal FLTK dialog sized to its text and blocks until the box is closed or
 * the display is lost. RunMessageBox measures the text in the chosen face, then lays out an
 * optional drawn icon, the text and a centred OK button with fixed pixel margins. The dialog lives
 * on the stack and its widgets are created while it is the current group, so they become its
 * children. OkButton and the frame both end the wait loop by hiding the dialog.
 */
#include "platform/toolkit/fltk/fltk_message_box.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>

#include <algorithm>

// fl_draw.H brings in the X headers, whose None macro would replace the message icon's name.
#undef None

#include "platform/toolkit/fltk/fltk_look.h"
#include "platform/toolkit/fltk/fltk_x11.h"

namespace kalibrex::toolkit::fltk {

namespace {

constexpr int kMargin = 12;
constexpr int kIconSize = 32;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 23;
constexpr int kMinimumWidth = 160;
constexpr int kTextHeight = 12;

class IconView : public Fl_Widget {
 public:
  IconView(int x, int y, MessageIcon icon) : Fl_Widget(x, y, kIconSize, kIconSize), icon_(icon) {}

  void draw() override {
    const int cx = x() + w() / 2;
    const char* mark = "i";
    Fl_Color markColor = FL_WHITE;
    // MessageIcon::None returns before any drawing, so the widget stays blank.
    switch (icon_) {
      case MessageIcon::Information:
        fl_color(fl_rgb_color(0, 64, 200));
        fl_pie(x(), y(), w(), h(), 0, 360);
        break;
      case MessageIcon::Warning:
        fl_color(fl_rgb_color(250, 200, 0));
        // A triangle with its apex at the top centre and its base one pixel inside the bottom
        // corners.
        fl_polygon(cx, y() + 1, x() + w() - 1, y() + h() - 2, x() + 1, y() + h() - 2);
        mark = "!";
        markColor = FL_BLACK;
        break;
      case MessageIcon::Error:
        fl_color(fl_rgb_color(200, 0, 0));
        fl_pie(x(), y(), w(), h(), 0, 360);
        mark = "X";
        break;
      case MessageIcon::None: return;
    }
    fl_color(markColor);
    fl_font(FL_TIMES_BOLD, 22);
    fl_draw(mark, x(), y() + 2, w(), h(), FL_ALIGN_CENTER, nullptr, 0);
  }

 private:
  MessageIcon icon_;
};

// OK answers Return and the keypad's Enter, as a message box's default button does.
class OkButton : public Fl_Button {
 public:
  OkButton(int x, int y, int w, int h) : Fl_Button(x, y, w, h, "OK") {}

  // Return or keypad Enter arriving as a shortcut runs the callback directly; every other event
  // goes to the plain button.
  int handle(int event) override {
    if (event == FL_SHORTCUT && (Fl::event_key() == FL_Enter || Fl::event_key() == FL_KP_Enter)) {
      do_callback();
      return 1;
    }
    return Fl_Button::handle(event);
  }
};

// Hiding the dialog makes shown() false, which ends the wait loop in RunMessageBox.
void HideWindowOf(Fl_Widget* widget, void*) { widget->window()->hide(); }

}  // namespace

void RunMessageBox(const std::string& text, const std::string& caption, MessageIcon icon) {
  const Fl_Font face = FaceFor(FontSpec{"Verdana", kTextHeight, false});
  fl_font(face, kTextHeight);
  int textWidth = 0, textHeight = 0;
  fl_measure(text.c_str(), textWidth, textHeight, 0);

  const bool withIcon = icon != MessageIcon::None;
  // Example with an icon and text measuring 200 by 30: textLeft = 56, bodyHeight = 32, width =
  // max(268, 99, 160) = 268, height = 12+32+12+23+12 = 91.
  const int textLeft = withIcon ? 2 * kMargin + kIconSize : kMargin;
  const int bodyHeight = std::max(textHeight, withIcon ? kIconSize : 0);
  const int width = std::max({textLeft + textWidth + kMargin, kButtonWidth + 2 * kMargin, kMinimumWidth});
  const int height = kMargin + bodyHeight + kMargin + kButtonHeight + kMargin;

  // Clearing the current group keeps the dialog out of any group left open. The previous group is
  // restored once the dialog is built.
  Fl_Group* const previous = Fl_Group::current();
  Fl_Group::current(nullptr);
  Fl_Window dialog(width, height);
  dialog.copy_label(caption.c_str());
  if (withIcon) new IconView(kMargin, kMargin, icon);
  auto* message = new Fl_Box(textLeft, kMargin + (bodyHeight - textHeight) / 2, textWidth, textHeight);
  message->box(FL_NO_BOX);
  message->labeltype(kLiteralLabel);
  message->labelfont(face);
  message->labelsize(kTextHeight);
  message->align(FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE);
  // label() keeps the pointer rather than a copy; text outlives the dialog because the loop runs
  // inside this call.
  message->label(text.c_str());
  auto* ok = new OkButton((width - kButtonWidth) / 2, height - kMargin - kButtonHeight, kButtonWidth, kButtonHeight);
  ok->labelfont(face);
  ok->labelsize(kTextHeight);
  ok->callback(HideWindowOf);
  dialog.end();
  Fl_Group::current(previous);

  dialog.size_range(width, height, width, height);
  int sx = 0, sy = 0, sw = 0, sh = 0;
  Fl::screen_xywh(sx, sy, sw, sh, 0);
  dialog.position(sx + (sw - width) / 2, sy + (sh - height) / 2);
  // While this modal dialog is shown, the other windows take no input.
  dialog.set_modal();
  dialog.show();
  // The main window stays on top; a box left beneath it could not be answered.
  KeepAbove(dialog);
  ok->take_focus();
  // A lost display can never answer the box; the back-end then shows it without a window.
  while (dialog.shown() && !DisplayLost()) Fl::wait();
}

}  // namespace kalibrex::toolkit::fltk

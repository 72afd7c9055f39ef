// The window toolkit's controls as the system sees them: plain objects that hold their properties, log every
// change the program makes (UI log) and tell the back-end, which shows them (FLTK) or not (headless).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kalibrex::toolkit {

enum class ControlKind { Form, ComboBox, Panel, GlyphButton, Button, Edit, Label, ProgressBar, StatusBar };

enum class Property {
  Visible,
  Enabled,
  Caption,
  Text,
  Items,
  ItemIndex,
  Min,
  Max,
  Position,
  SimpleText,
  BorderIcons,
  Tag,
  Interval,
};
const char* PropertyName(Property p);

struct FontSpec {
  std::string name = "Verdana";
  int height = 11;  // pixels
  bool bold = false;
};

struct BorderIconSet {
  bool systemMenu = true;
  bool minimize = true;
  bool maximize = false;
  bool help = false;
  bool operator==(const BorderIconSet&) const = default;
};

class Form;

class Control {
 public:
  Control(Form* form, Control* parent, std::string name, ControlKind kind, int left, int top, int width, int height);
  virtual ~Control() = default;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  const std::string& Name() const { return name_; }
  ControlKind Kind() const { return kind_; }
  Control* Parent() const { return parent_; }
  Form* OwnerForm() const { return form_; }
  int Left() const { return left_; }
  int Top() const { return top_; }
  int Width() const { return width_; }
  int Height() const { return height_; }

  bool Visible() const { return visible_; }
  void SetVisible(bool visible);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);
  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& caption);

  // Design-time settings: not logged, not announced.
  FontSpec font;
  void InitVisible(bool visible) { visible_ = visible; }
  void InitEnabled(bool enabled) { enabled_ = enabled; }
  void InitCaption(const std::string& caption) { caption_ = caption; }

  // Whatever the back-end keeps for this control (its widget).
  void* widget = nullptr;

 protected:
  void Announce(Property p);

 private:
  Form* form_;
  Control* parent_;
  std::string name_;
  ControlKind kind_;
  int left_, top_, width_, height_;
  bool visible_ = true;
  bool enabled_ = true;
  std::string caption_;
};

class ComboBox : public Control {
 public:
  using Control::Control;
  int itemHeight = 13;
  const std::vector<std::string>& Items() const { return items_; }
  void AddItem(const std::string& text);
  void SetItemText(int index, const std::string& text);
  int ItemIndex() const { return itemIndex_; }
  // Setting the selection from the program does not run OnChange.
  void SetItemIndex(int index);
  // A selection made by the user: runs OnChange.
  void UserSelect(int index);
  std::function<void()> OnChange;

 private:
  std::vector<std::string> items_;
  int itemIndex_ = -1;
};

class Button : public Control {
 public:
  using Control::Control;
  // A click by the user; nothing happens while the button is hidden or disabled.
  void UserClick();
  std::function<void()> OnClick;
};

class Edit : public Control {
 public:
  using Control::Control;
  bool readOnly = false;
  bool tabStop = true;
  std::string color = "clWindow";
  const std::string& Text() const { return text_; }
  void SetText(const std::string& text);
  void UserClick();
  std::function<void()> OnClick;

 private:
  std::string text_;
};

class ProgressBar : public Control {
 public:
  using Control::Control;
  int Min() const { return min_; }
  int Max() const { return max_; }
  int Position() const { return position_; }
  void SetMin(int value);
  void SetMax(int value);
  void SetPosition(int value);
  void InitRange(int min, int max) { min_ = min, max_ = max; }

 private:
  int min_ = 0;
  int max_ = 100;
  int position_ = 0;
};

class StatusBar : public Control {
 public:
  using Control::Control;
  const std::string& SimpleText() const { return simpleText_; }
  void SetSimpleText(const std::string& text);

 private:
  std::string simpleText_;
};

class Timer {
 public:
  Timer(Form* form, std::string name, std::uint32_t intervalMs, bool enabled);
  const std::string& Name() const { return name_; }
  std::uint32_t Interval() const { return interval_; }
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);
  std::int32_t Tag() const { return tag_; }
  void SetTag(std::int32_t tag);
  std::function<void()> OnTimer;
  // Called by the back-end when the interval has passed; runs OnTimer while enabled.
  void Fire();
  void* schedule = nullptr;  // back-end's bookkeeping

 private:
  Form* form_;
  std::string name_;
  std::uint32_t interval_;
  bool enabled_;
  std::int32_t tag_ = 0;
};

// Panels and labels are plain Controls; the form is one too.
class Form : public Control {
 public:
  Form(std::string name, int clientWidth, int clientHeight);
  ~Form() override;

  // Every control and timer registers itself here as it is built, in declaration order.
  void Register(Control* control) { controls_.push_back(control); }
  void Register(Timer* timer) { timers_.push_back(timer); }
  const std::vector<Control*>& Controls() const { return controls_; }
  const std::vector<Timer*>& Timers() const { return timers_; }
  Control* Find(const std::string& name) const;

  int ClientWidth() const { return Width(); }
  int ClientHeight() const { return Height(); }
  bool fixedSize = true;
  bool stayOnTop = true;
  bool screenCentre = true;

  const BorderIconSet& BorderIcons() const { return borderIcons_; }
  void SetBorderIcons(const BorderIconSet& icons);
  void InitBorderIcons(const BorderIconSet& icons) { borderIcons_ = icons; }

  // Hands the finished control tree to the back-end; property changes reach the widgets from then on.
  void Realize();
  bool Realized() const { return realized_; }

  // Closing: runs OnClose, then hides the form and, as the main form, ends the application.
  void Close();
  // The close box: inert while the system menu is removed.
  void UserClose();
  std::function<void()> OnClose;

 private:
  std::vector<Control*> controls_;
  std::vector<Timer*> timers_;
  BorderIconSet borderIcons_;
  bool realized_ = false;
};

}  // namespace kalibrex::toolkit

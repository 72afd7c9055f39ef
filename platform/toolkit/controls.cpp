/*
 * Holds each control's properties as plain fields, logs every change the program makes to the UI
 * log and tells the back-end. The back-end is told only once the owning form is realized and the
 * application has a back-end. Before that, a change only updates the field and the log, and
 * Realize later hands the whole tree over. The User* methods model input from the person at the
 * window: they check state, log an event and run the callback. Controls and timers register with
 * their form as they are built, so the form's lists follow construction order.
 */
#include "platform/toolkit/controls.h"

#include "platform/toolkit/application.h"
#include "platform/toolkit/ui_log.h"

namespace kalibrex::toolkit {

const char* PropertyName(Property p) {
  switch (p) {
    case Property::Visible: return "Visible";
    case Property::Enabled: return "Enabled";
    case Property::Caption: return "Caption";
    case Property::Text: return "Text";
    case Property::Items: return "Items";
    case Property::ItemIndex: return "ItemIndex";
    case Property::Min: return "Min";
    case Property::Max: return "Max";
    case Property::Position: return "Position";
    case Property::SimpleText: return "SimpleText";
    case Property::BorderIcons: return "BorderIcons";
    case Property::Tag: return "Tag";
    case Property::Interval: return "Interval";
  }
  // The fallback for a value outside the listed enumerators.
  return "?";
}

namespace {

void Log(const std::string& name, Property p, const LogValue& value) {
  UiLog::Instance().Set(name, PropertyName(p), value);
}

// The same gate as Timer::SetEnabled: no form, an unrealized form or an uninitialized application
// means the back-end hears nothing, and it gets the current values when the form is realized.
void Tell(Control& control, Property p) {
  Form* form = control.OwnerForm();
  if (form && form->Realized() && Application::Instance().Initialized()) {
    Application::Instance().GetBackend().PropertyChanged(control, p);
  }
}

}  // namespace

Control::Control(Form* form, Control* parent, std::string name, ControlKind kind, int left, int top, int width,
                 int height)
    : form_(form),
      parent_(parent),
      name_(std::move(name)),
      kind_(kind),
      left_(left),
      top_(top),
      width_(width),
      height_(height) {
  // A form passes itself as `form`, and its own vector is not yet constructed while this base
  // runs, so the form is never registered in its own list.
  if (form_ && form_ != this) form_->Register(this);
}

void Control::Announce(Property p) { Tell(*this, p); }

void Control::SetVisible(bool visible) {
  visible_ = visible;
  Log(name_, Property::Visible, visible);
  Announce(Property::Visible);
}

void Control::SetEnabled(bool enabled) {
  enabled_ = enabled;
  Log(name_, Property::Enabled, enabled);
  Announce(Property::Enabled);
}

void Control::SetCaption(const std::string& caption) {
  caption_ = caption;
  Log(name_, Property::Caption, caption);
  Announce(Property::Caption);
}

void ComboBox::AddItem(const std::string& text) {
  items_.push_back(text);
  // Logged as one added item; SetItemText below logs the whole list instead.
  UiLog::Instance().AddItem(Name(), text);
  Announce(Property::Items);
}

void ComboBox::SetItemText(int index, const std::string& text) {
  // An index outside the list changes nothing and logs nothing.
  if (index < 0 || static_cast<std::size_t>(index) >= items_.size()) return;
  items_[static_cast<std::size_t>(index)] = text;
  Log(Name(), Property::Items, items_);
  Announce(Property::Items);
}

void ComboBox::SetItemIndex(int index) {
  // Like a drop-down list: an index outside the lines selects nothing.
  itemIndex_ = (index >= 0 && static_cast<std::size_t>(index) < items_.size()) ? index : -1;
  // With three items, SetItemIndex(5) stores -1 and logs -1.
  Log(Name(), Property::ItemIndex, std::int64_t{itemIndex_});
  Announce(Property::ItemIndex);
}

// Logs the index as asked, but stores -1 for one outside the list, and OnChange still runs in that
// case.
void ComboBox::UserSelect(int index) {
  if (!Visible() || !Enabled()) return;
  UiLog::Instance().Event("select", Name(), std::to_string(index));
  itemIndex_ = (index >= 0 && static_cast<std::size_t>(index) < items_.size()) ? index : -1;
  Announce(Property::ItemIndex);
  if (OnChange) OnChange();
}

void Button::UserClick() {
  if (!Visible() || !Enabled()) return;
  // A button on a hidden or disabled panel cannot be reached; the window's own state is the back-end's matter.
  for (Control* p = Parent(); p && p->Kind() != ControlKind::Form; p = p->Parent()) {
    if (!p->Visible() || !p->Enabled()) return;
  }
  UiLog::Instance().Event("click", Name());
  if (OnClick) OnClick();
}

void Edit::SetText(const std::string& text) {
  text_ = text;
  Log(Name(), Property::Text, text);
  Announce(Property::Text);
}

void Edit::UserClick() {
  // Unlike Button::UserClick, only this control's own state is checked, not its parents'.
  if (!Visible() || !Enabled()) return;
  UiLog::Instance().Event("click", Name());
  if (OnClick) OnClick();
}

void ProgressBar::SetMin(int value) {
  min_ = value;
  Log(Name(), Property::Min, std::int64_t{value});
  Announce(Property::Min);
}

void ProgressBar::SetMax(int value) {
  max_ = value;
  Log(Name(), Property::Max, std::int64_t{value});
  Announce(Property::Max);
}

void ProgressBar::SetPosition(int value) {
  // The position is stored as given, with no clamping to Min and Max.
  position_ = value;
  Log(Name(), Property::Position, std::int64_t{value});
  Announce(Property::Position);
}

void StatusBar::SetSimpleText(const std::string& text) {
  simpleText_ = text;
  Log(Name(), Property::SimpleText, text);
  Announce(Property::SimpleText);
}

Timer::Timer(Form* form, std::string name, std::uint32_t intervalMs, bool enabled)
    : form_(form), name_(std::move(name)), interval_(intervalMs), enabled_(enabled) {
  if (form_) form_->Register(this);
}

// Timers are not Controls, so they repeat Tell's gate here and call TimerChanged instead.
void Timer::SetEnabled(bool enabled) {
  enabled_ = enabled;
  Log(name_, Property::Enabled, enabled);
  if (form_ && form_->Realized() && Application::Instance().Initialized()) {
    Application::Instance().GetBackend().TimerChanged(*this);
  }
}

void Timer::SetTag(std::int32_t tag) {
  // The tag is only stored and logged; the back-end is not told.
  tag_ = tag;
  Log(name_, Property::Tag, std::int64_t{tag});
}

void Timer::Fire() {
  // A tick that arrives after the timer was disabled does nothing.
  if (enabled_ && OnTimer) OnTimer();
}

Form::Form(std::string name, int clientWidth, int clientHeight)
    : Control(this, nullptr, std::move(name), ControlKind::Form, 0, 0, clientWidth, clientHeight) {
  // Forms start hidden; InitVisible neither logs nor announces.
  InitVisible(false);
}

Form::~Form() {
  // Stops the application from keeping a pointer to a form that no longer exists.
  if (Application::Instance().MainForm() == this) Application::Instance().SetMainForm(nullptr);
}

Control* Form::Find(const std::string& name) const {
  // Linear search in registration order: the first control with the name wins, nullptr when none
  // matches, and the form itself is never found.
  for (Control* c : controls_) {
    if (c->Name() == name) return c;
  }
  return nullptr;
}

void Form::SetBorderIcons(const BorderIconSet& icons) {
  borderIcons_ = icons;
  std::vector<std::string> names;
  // The default set, with system menu and minimize, logs ["biSystemMenu","biMinimize"].
  if (icons.systemMenu) names.push_back("biSystemMenu");
  if (icons.minimize) names.push_back("biMinimize");
  if (icons.maximize) names.push_back("biMaximize");
  if (icons.help) names.push_back("biHelp");
  Log(Name(), Property::BorderIcons, names);
  Announce(Property::BorderIcons);
}

void Form::Realize() {
  // Before Initialize this does nothing and can be called again later; after one success it is a
  // no-op, so FormRealized runs once per form.
  if (realized_ || !Application::Instance().Initialized()) return;
  realized_ = true;
  Application::Instance().GetBackend().FormRealized(*this);
}

// Not gated by the border icons, so the program can always close a form; OnClose runs while the
// form is still visible.
void Form::Close() {
  UiLog::Instance().Event("close", Name());
  if (OnClose) OnClose();
  if (Visible()) SetVisible(false);
  if (Application::Instance().MainForm() == this) Application::Instance().Terminate();
}

void Form::UserClose() {
  // Without the system menu the close box does nothing, but Close called by the program still
  // works.
  if (!borderIcons_.systemMenu) return;
  Close();
}

}  // namespace kalibrex::toolkit

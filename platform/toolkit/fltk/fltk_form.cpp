#include "platform/toolkit/fltk/fltk_form.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Menu_Item.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Pixmap.H>
#include <FL/Fl_Progress.H>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/toolkit/flash_glyph.h"
#include "platform/toolkit/fltk/fltk_look.h"
#include "platform/toolkit/fltk/fltk_x11.h"
#include "platform/toolkit/ui_log.h"

namespace kalibrex::toolkit::fltk {

namespace {

// A drop-down list whose lines are shown exactly as given: menu paths ('/'), shortcuts ('&') and symbols
// ('@') mean nothing in a drive's name.
class DropDownList : public Fl_Choice {
 public:
  DropDownList(int x, int y, int w, int h) : Fl_Choice(x, y, w, h) {}

  void SetLines(const std::vector<std::string>& lines) {
    menu(nullptr);  // FLTK must not look at the old lines while they are replaced
    labels_.clear();
    for (const std::string& line : lines) {
      std::string label;
      for (char c : line) {
        label += c;
        if (c == '&') label += '&';  // menus draw "&&" as one '&'
      }
      labels_.push_back(std::move(label));
    }
    items_.assign(labels_.size() + 1, Fl_Menu_Item{});  // the last one, all zero, ends the menu
    for (std::size_t i = 0; i < labels_.size(); ++i) {
      items_[i].text = labels_[i].c_str();
      items_[i].labeltype_ = kLiteralLabel;
    }
    menu(items_.data());
  }

  void Select(int index) {
    const bool inRange = index >= 0 && static_cast<std::size_t>(index) < labels_.size();
    value(inRange ? &items_[static_cast<std::size_t>(index)] : nullptr);
  }

 private:
  std::vector<std::string> labels_;
  std::vector<Fl_Menu_Item> items_;
};

// A read-only field that reports clicks: FLTK's outputs have no click callback.
class ClickableOutput : public Fl_Output {
 public:
  ClickableOutput(int x, int y, int w, int h, Edit& edit) : Fl_Output(x, y, w, h), edit_(edit) {}

  int handle(int event) override {
    const int used = Fl_Output::handle(event);
    if (event == FL_PUSH) return 1;  // or FLTK sends the release elsewhere
    if (event == FL_RELEASE && Fl::event_button() == FL_LEFT_MOUSE && Fl::event_inside(this)) {
      edit_.UserClick();
      return 1;
    }
    return used;
  }

 private:
  Edit& edit_;
};

struct Glyph {
  Fl_Pixmap* normal;
  Fl_Image* inactive;
};

const Glyph& FlashGlyph() {
  static const Glyph glyph = [] {
    auto* normal = new Fl_Pixmap(toolkit::kFlashGlyphXpm);
    Fl_Image* inactive = normal->copy();
    inactive->inactive();  // FLTK 1.3 draws a disabled button's image in full colour unless given this one
    return Glyph{normal, inactive};
  }();
  return glyph;
}

void OnSelect(Fl_Widget* widget, void* control) {
  static_cast<ComboBox*>(control)->UserSelect(static_cast<Fl_Choice*>(widget)->value());
}

void OnClick(Fl_Widget*, void* control) { static_cast<Button*>(control)->UserClick(); }

void OnCloseBox(Fl_Widget*, void* form) {
  // FLTK calls a window's callback for Escape too; only the frame's close box closes this one.
  if (Fl::event() == FL_SHORTCUT || Fl::event() == FL_KEYBOARD) return;
  static_cast<Form*>(form)->UserClose();
}

Fl_Widget* WidgetOf(const Control& control) { return static_cast<Fl_Widget*>(control.widget); }

bool HoldsControls(const Form& form, const Control& control) {
  const auto& all = form.Controls();
  return std::any_of(all.begin(), all.end(), [&](const Control* c) { return c->Parent() == &control; });
}

// FLTK places every widget in window coordinates, whatever group holds it.
void WindowPosition(const Form& form, const Control& control, int& x, int& y) {
  x = control.Left();
  y = control.Top();
  for (const Control* p = control.Parent(); p && p != &form; p = p->Parent()) {
    x += p->Left();
    y += p->Top();
  }
}

Fl_Group* HolderOf(const Form& form, const Control& control, Fl_Group* window) {
  const Control* parent = control.Parent();
  if (!parent || parent == &form || parent->Kind() != ControlKind::Panel || !parent->widget) return window;
  return static_cast<Fl_Group*>(parent->widget);
}

Fl_Widget* MakeWidget(Control& control, int x, int y) {
  const int w = control.Width();
  const int h = control.Height();
  const Fl_Font face = FaceFor(control.font);
  const int size = control.font.height;
  Fl_Widget* widget = nullptr;
  switch (control.Kind()) {
    case ControlKind::ComboBox: {
      auto* list = new DropDownList(x, y, w, h);
      list->color(FL_BACKGROUND2_COLOR);
      list->textfont(face);
      list->textsize(size);
      list->when(FL_WHEN_RELEASE_ALWAYS);  // picking the selected line again is a selection too
      list->callback(OnSelect, &control);
      widget = list;
      break;
    }
    case ControlKind::Panel: {
      auto* panel = new Fl_Group(x, y, w, h);
      panel->end();
      panel->box(FL_THIN_UP_BOX);
      panel->align(FL_ALIGN_CENTER | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
      panel->labeltype(kLiteralLabel);
      widget = panel;
      break;
    }
    case ControlKind::GlyphButton:
    case ControlKind::Button: {
      auto* button = new Fl_Button(x, y, w, h);
      if (control.Kind() == ControlKind::GlyphButton) {
        button->image(FlashGlyph().normal);
        button->deimage(FlashGlyph().inactive);
        button->align(FL_ALIGN_CENTER | FL_ALIGN_INSIDE | FL_ALIGN_IMAGE_NEXT_TO_TEXT);
      }
      button->callback(OnClick, &control);
      widget = button;
      break;
    }
    case ControlKind::Edit: {
      auto& edit = static_cast<Edit&>(control);
      // The program's edits are read-only; typing into one would have nowhere to go.
      auto* output = new ClickableOutput(x, y, w, h, edit);
      output->color(ColorNamed(edit.color));
      output->textfont(face);
      output->textsize(size);
      if (!edit.tabStop) output->clear_visible_focus();  // Tab passes it by; a click still selects text
      widget = output;
      break;
    }
    case ControlKind::Label: {
      auto* label = new Fl_Box(x, y, w, h);
      label->box(FL_NO_BOX);
      label->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
      label->labeltype(kLiteralLabel);
      widget = label;
      break;
    }
    case ControlKind::ProgressBar: {
      auto* bar = new Fl_Progress(x, y, w, h);
      bar->box(FL_THIN_DOWN_BOX);
      bar->color(FL_BACKGROUND_COLOR);
      bar->selection_color(fl_rgb_color(10, 36, 106));
      widget = bar;
      break;
    }
    case ControlKind::StatusBar: {
      auto* status = new Fl_Box(x, y, w, h);
      status->box(FL_THIN_DOWN_BOX);
      status->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
      status->labeltype(kLiteralLabel);
      widget = status;
      break;
    }
    case ControlKind::Form: return nullptr;
  }
  widget->labelfont(face);
  widget->labelsize(size);
  Fl_Group::current(nullptr);  // groups open themselves when made; nothing is added behind our back
  return widget;
}

// The properties a control of this kind shows, for the first sync after building.
std::vector<Property> ShownProperties(ControlKind kind) {
  switch (kind) {
    case ControlKind::ComboBox: return {Property::Items};
    case ControlKind::Edit: return {Property::Text};
    case ControlKind::ProgressBar: return {Property::Position};
    case ControlKind::StatusBar: return {Property::SimpleText};
    case ControlKind::Panel:
    case ControlKind::GlyphButton:
    case ControlKind::Button:
    case ControlKind::Label: return {Property::Caption};
    case ControlKind::Form: return {Property::Caption, Property::BorderIcons};
  }
  return {};
}

void ApplyFrame(Form& form, Fl_Double_Window& window) {
  if (!window.shown()) return;
  SetFrameFunctions(window, form.BorderIcons().systemMenu, form.BorderIcons().minimize);
}

void MirrorForm(Form& form, Property property) {
  auto* window = static_cast<Fl_Double_Window*>(form.widget);
  switch (property) {
    case Property::Visible:
      if (!form.Visible()) {
        window->hide();
      } else if (!window->shown()) {
        window->show();
        // FLTK makes a new X window on every show, so the requests go again each time.
        if (form.stayOnTop) KeepAbove(*window);
        ApplyFrame(form, *window);
      }
      break;
    case Property::Enabled: form.Enabled() ? window->activate() : window->deactivate(); break;
    case Property::Caption: window->copy_label(form.Caption().c_str()); break;
    case Property::BorderIcons: ApplyFrame(form, *window); break;
    default: break;
  }
}

void MirrorControl(Control& control, Property property) {
  Fl_Widget* widget = WidgetOf(control);
  switch (property) {
    case Property::Visible: control.Visible() ? widget->show() : widget->hide(); break;
    case Property::Enabled: control.Enabled() ? widget->activate() : widget->deactivate(); break;
    case Property::Caption:
      if (control.Kind() != ControlKind::ComboBox && control.Kind() != ControlKind::Edit) {
        widget->copy_label(control.Caption().c_str());
      }
      break;
    case Property::Items:
    case Property::ItemIndex:
      if (control.Kind() == ControlKind::ComboBox) {
        auto& combo = static_cast<ComboBox&>(control);
        auto* list = static_cast<DropDownList*>(widget);
        if (property == Property::Items) list->SetLines(combo.Items());
        list->Select(combo.ItemIndex());
      }
      break;
    case Property::Text:
      if (control.Kind() == ControlKind::Edit) {
        static_cast<Fl_Output*>(widget)->value(static_cast<Edit&>(control).Text().c_str());
      }
      break;
    case Property::Min:
    case Property::Max:
    case Property::Position:
      if (control.Kind() == ControlKind::ProgressBar) {
        const auto& bar = static_cast<ProgressBar&>(control);
        auto* progress = static_cast<Fl_Progress*>(widget);
        const int low = bar.Min();
        const int high = std::max(bar.Max(), low);
        progress->minimum(static_cast<float>(low));
        // FLTK divides by the range; an empty one shows an empty bar.
        progress->maximum(static_cast<float>(high > low ? high : low + 1));
        progress->value(static_cast<float>(std::clamp(bar.Position(), low, high)));
      }
      break;
    case Property::SimpleText:
      if (control.Kind() == ControlKind::StatusBar) {
        widget->copy_label(static_cast<StatusBar&>(control).SimpleText().c_str());
      }
      break;
    default: break;
  }
  // Widgets overlap (a panel lies over another), and FLTK redraws only the changed one, which would then
  // paint over its neighbour: redraw the whole (small, double-buffered) window instead.
  if (Fl_Window* window = widget->window()) window->redraw();
}

// The kind of control a widget shows, told from the widget itself, so that a control built as the wrong widget
// shows in the log as what it is.
const char* KindShown(Fl_Widget& widget) {
  if (dynamic_cast<Fl_Choice*>(&widget)) return "ComboBox";
  if (dynamic_cast<Fl_Progress*>(&widget)) return "ProgressBar";
  if (dynamic_cast<Fl_Output*>(&widget)) return "Edit";
  if (auto* button = dynamic_cast<Fl_Button*>(&widget)) return button->image() ? "GlyphButton" : "Button";
  if (widget.as_window()) return "Form";
  if (widget.as_group()) return "Panel";
  // The two plain boxes: a label has no frame, the status line is sunk.
  return widget.box() == FL_NO_BOX ? "Label" : "StatusBar";
}

}  // namespace

void LogLayout(const Form& form) {
  UiLog& log = UiLog::Instance();
  if (!log.IsOpen()) return;
  for (const Control* control : form.Controls()) {
    Fl_Widget* widget = WidgetOf(*control);
    if (!widget) continue;
    LayoutRecord record;
    record.control = control->Name();
    record.kind = KindShown(*widget);
    record.left = widget->x();
    record.top = widget->y();
    // Children of the window sit in window coordinates already; those of a panel are offset by the panel.
    if (Fl_Group* holder = widget->parent(); holder && !holder->as_window()) {
      record.left -= holder->x();
      record.top -= holder->y();
      for (const Control* c : form.Controls()) {
        if (c->widget == holder) record.parent = c->Name();
      }
    } else if (holder) {
      record.parent = form.Name();
    }
    record.width = widget->w();
    record.height = widget->h();
    if (widget->label()) record.caption = widget->label();
    // Lists and fields show their text in the text face; everything else in the label face.
    Fl_Font face = widget->labelfont();
    int size = widget->labelsize();
    if (auto* list = dynamic_cast<Fl_Choice*>(widget)) {
      face = list->textfont();
      size = list->textsize();
    } else if (auto* field = dynamic_cast<Fl_Output*>(widget)) {
      face = field->textfont();
      size = field->textsize();
    }
    int attributes = 0;
    std::string family = Fl::get_font_name(face, &attributes);
    // FLTK names a styled face "<family> bold", "<family> italic" or "<family> bold italic".
    for (const std::string style : {" italic", " bold"}) {
      if (family.ends_with(style)) family.resize(family.size() - style.size());
    }
    record.font = family;
    record.fontHeight = size;
    record.bold = (attributes & FL_BOLD) != 0;
    record.enabled = widget->active() != 0;
    record.visible = widget->visible() != 0;
    log.Layout(record);
  }
}

Fl_Double_Window* BuildFormWindow(Form& form) {
  Fl_Group* const previous = Fl_Group::current();
  Fl_Group::current(nullptr);
  auto* window = new Fl_Double_Window(form.ClientWidth(), form.ClientHeight());
  window->end();
  window->labelfont(FaceFor(form.font));
  if (form.fixedSize)
    window->size_range(form.ClientWidth(), form.ClientHeight(), form.ClientWidth(), form.ClientHeight());
  if (form.screenCentre) {
    int sx = 0, sy = 0, sw = 0, sh = 0;
    Fl::screen_xywh(sx, sy, sw, sh, 0);
    window->position(sx + (sw - form.ClientWidth()) / 2, sy + (sh - form.ClientHeight()) / 2);
  }
  window->callback(OnCloseBox, &form);
  form.widget = window;

  const std::vector<Control*>& controls = form.Controls();
  for (Control* control : controls) {
    int x = 0, y = 0;
    WindowPosition(form, *control, x, y);
    control->widget = MakeWidget(*control, x, y);
  }
  // FLTK stacks children in the order they are added. A panel that holds controls goes above its plain
  // siblings: this form lays such a panel over a caption panel that is meant to show only while the holder
  // is hidden.
  std::vector<Control*> stacking = controls;
  std::stable_partition(stacking.begin(), stacking.end(), [&](const Control* c) { return !HoldsControls(form, *c); });
  for (Control* control : stacking) {
    if (control->widget) HolderOf(form, *control, window)->add(WidgetOf(*control));
  }

  for (Control* control : controls) {
    if (!control->widget) continue;
    for (Property p : {Property::Visible, Property::Enabled}) MirrorControl(*control, p);
    for (Property p : ShownProperties(control->Kind())) MirrorControl(*control, p);
  }
  for (Property p : ShownProperties(ControlKind::Form)) MirrorForm(form, p);
  if (!form.Enabled()) window->deactivate();
  Fl_Group::current(previous);
  return window;
}

void MirrorProperty(Control& control, Property property) {
  if (!control.widget) return;
  if (control.Kind() == ControlKind::Form) {
    MirrorForm(static_cast<Form&>(control), property);
  } else {
    MirrorControl(control, property);
  }
}

}  // namespace kalibrex::toolkit::fltk

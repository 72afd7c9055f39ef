#include "platform/toolkit/fltk/fltk_look.h"

#include <FL/Fl.H>
#include <FL/fl_draw.H>

#include <cctype>
#include <deque>
#include <map>
#include <set>
#include <utility>

namespace kalibrex::toolkit::fltk {

namespace {

struct Faces {
  std::set<std::string> families;                             // lower case, as the X server lists them
  std::map<std::string, std::pair<Fl_Font, Fl_Font>> chosen;  // wanted family -> regular, bold
  std::deque<std::string> names;                              // FLTK keeps the pointers it is given
  Fl_Font nextFree = FL_FREE_FONT;
  bool listed = false;
};

Faces& TheFaces() {
  static Faces faces;
  return faces;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

void ListFaces(Faces& faces) {
  if (faces.listed) return;
  faces.listed = true;
  const Fl_Font count = Fl::set_fonts(nullptr);
  for (Fl_Font i = 0; i < count; ++i) {
    // With Xft the first character is the style: ' ' regular, 'B' bold, 'I' italic, 'P' both.
    const char* raw = Fl::get_font(i);
    if (raw && raw[0] == ' ') faces.families.insert(Lower(raw + 1));
  }
  faces.nextFree = count;
}

Fl_Font Register(Faces& faces, const std::string& xftName) {
  faces.names.push_back(xftName);
  const Fl_Font index = faces.nextFree++;
  Fl::set_font(index, faces.names.back().c_str());
  return index;
}

void DrawLiteral(const Fl_Label* label, int x, int y, int w, int h, Fl_Align align) {
  fl_font(label->font, label->size);
  fl_color(static_cast<Fl_Color>(label->color));
  fl_draw(label->value, x, y, w, h, align, label->image, 0);
}

void MeasureLiteral(const Fl_Label* label, int& w, int& h) {
  fl_font(label->font, label->size);
  fl_measure(label->value, w, h, 0);
}

}  // namespace

void SetUpLook() {
  // The classic desktop grey the window's layout was drawn for.
  Fl::background(212, 208, 200);
  Fl::set_labeltype(kLiteralLabel, DrawLiteral, MeasureLiteral);
  ListFaces(TheFaces());
}

Fl_Font FaceFor(const FontSpec& font) {
  Faces& faces = TheFaces();
  ListFaces(faces);
  const std::string wanted = Lower(font.name);
  auto it = faces.chosen.find(wanted);
  if (it == faces.chosen.end()) {
    std::pair<Fl_Font, Fl_Font> pair{FL_HELVETICA, FL_HELVETICA_BOLD};
    std::string family;
    if (faces.families.count(wanted)) {
      family = font.name;
    } else if (faces.families.count("dejavu sans")) {
      family = "DejaVu Sans";
    }
    if (!family.empty()) pair = {Register(faces, " " + family), Register(faces, "B" + family)};
    it = faces.chosen.emplace(wanted, pair).first;
  }
  return font.bold ? it->second.second : it->second.first;
}

Fl_Color ColorNamed(const std::string& name) {
  // On the classic desktop the inactive border and button faces share the window grey.
  if (name == "clBtnFace" || name == "clInactiveBorder") return FL_BACKGROUND_COLOR;
  return FL_BACKGROUND2_COLOR;
}

}  // namespace kalibrex::toolkit::fltk

#include "platform/input/xkb_keyboard_layouts.h"

#include "platform/x11/x11_error_trap.h"

#include <cstdio>  // XKBrules.h names FILE

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XKBrules.h>

#include <cstdlib>
#include <sstream>

#include "platform/input/keyboard_layout_table.h"

namespace Zephorama::platform {

namespace {

constexpr const char* kRulesFolder = "/usr/share/X11/xkb/rules/";
constexpr const char* kDefaultRules = "evdev";

Display* AsDisplay(void* display) { return static_cast<Display*>(display); }

std::vector<std::string> SplitList(const char* text) {
  std::vector<std::string> parts;
  if (text == nullptr) return parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, ',')) parts.push_back(part);
  return parts;
}

// The rules property of the display: the rules file and its variables.
struct RulesNames {
  std::string rules = kDefaultRules;
  std::string model, layout, variant, options;
};

RulesNames ReadRulesNames(Display* display) {
  RulesNames names;
  char* rules = nullptr;
  XkbRF_VarDefsRec defs{};
  if (XkbRF_GetNamesProp(display, &rules, &defs)) {
    if (rules != nullptr && *rules != '\0') names.rules = rules;
    if (defs.model != nullptr) names.model = defs.model;
    if (defs.layout != nullptr) names.layout = defs.layout;
    if (defs.variant != nullptr) names.variant = defs.variant;
    if (defs.options != nullptr) names.options = defs.options;
  }
  std::free(rules);
  std::free(defs.model);
  std::free(defs.layout);
  std::free(defs.variant);
  std::free(defs.options);
  return names;
}

int CurrentGroup(Display* display) {
  XkbStateRec state{};
  if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return 0;
  return state.group;
}

char* Text(std::string& text) { return text.empty() ? nullptr : text.data(); }

void FreeComponents(XkbComponentNamesRec& components) {
  std::free(components.keymap);
  std::free(components.keycodes);
  std::free(components.types);
  std::free(components.compat);
  std::free(components.symbols);
  std::free(components.geometry);
}

}  // namespace

std::unique_ptr<XkbKeyboardLayouts> XkbKeyboardLayouts::Open(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (display == nullptr) return nullptr;
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(display, &opcode, &event, &error, &major, &minor)) {
    XCloseDisplay(display);
    return nullptr;
  }
  X11ErrorTrap::Watch(display);
  return std::unique_ptr<XkbKeyboardLayouts>(new XkbKeyboardLayouts(display));
}

XkbKeyboardLayouts::~XkbKeyboardLayouts() {
  X11ErrorTrap::Forget(AsDisplay(display_));
  XCloseDisplay(AsDisplay(display_));
}

std::vector<KeyboardLayout> XkbKeyboardLayouts::List() {
  std::lock_guard<std::mutex> guard(lock_);
  Display* display = AsDisplay(display_);
  const std::vector<std::string> names = SplitList(ReadRulesNames(display).layout.c_str());
  const int current = CurrentGroup(display);
  std::vector<KeyboardLayout> list;
  for (std::size_t i = 0; i < names.size() && i < kMaxLayouts; ++i) {
    list.push_back({names[i], static_cast<int>(i) == current});
  }
  return list;
}

LayoutChange XkbKeyboardLayouts::Activate(const std::string& name) {
  if (!IsLayoutName(name)) return LayoutChange::kUnknownLayout;
  std::lock_guard<std::mutex> guard(lock_);
  Display* display = AsDisplay(display_);
  const std::vector<std::string> names = SplitList(ReadRulesNames(display).layout.c_str());
  std::size_t group = 0;
  while (group < names.size() && names[group] != name) ++group;
  if (group == names.size()) {
    const LayoutChange added = AddLayout(name);
    if (added != LayoutChange::kDone) return added;
  }
  if (!XkbLockGroup(display, XkbUseCoreKbd, static_cast<unsigned>(group))) return LayoutChange::kFailed;
  XSync(display, False);
  return LayoutChange::kDone;
}

LayoutChange XkbKeyboardLayouts::AddLayout(const std::string& name) {
  Display* display = AsDisplay(display_);
  RulesNames names = ReadRulesNames(display);
  const std::vector<std::string> layouts = SplitList(names.layout.c_str());
  if (layouts.size() >= kMaxLayouts) return LayoutChange::kNoRoom;
  const std::size_t variants = SplitList(names.variant.c_str()).size();
  names.layout = layouts.empty() ? name : names.layout + "," + name;
  // Keep the variants aligned with their layouts.
  if (variants > 0 || !names.variant.empty()) names.variant += std::string(layouts.size() - variants + 1, ',');
  if (names.rules.find('/') != std::string::npos) return LayoutChange::kFailed;
  std::string rules_path = kRulesFolder + names.rules;
  std::string locale = "C";
  XkbRF_RulesPtr rules = XkbRF_Load(rules_path.data(), locale.data(), False, True);
  if (rules == nullptr) return LayoutChange::kFailed;
  XkbRF_VarDefsRec defs{};
  defs.model = Text(names.model);
  defs.layout = Text(names.layout);
  defs.variant = Text(names.variant);
  defs.options = Text(names.options);
  XkbComponentNamesRec components{};
  const bool resolved = XkbRF_GetComponents(rules, &defs, &components);
  XkbRF_Free(rules, True);
  if (!resolved) {
    FreeComponents(components);
    return LayoutChange::kUnknownLayout;
  }
  XkbDescPtr keymap = XkbGetKeyboardByName(display, XkbUseCoreKbd, &components, XkbGBN_AllComponentsMask,
                                           XkbGBN_AllComponentsMask & ~XkbGBN_GeometryMask, True);
  FreeComponents(components);
  if (keymap == nullptr) return LayoutChange::kUnknownLayout;
  XkbFreeKeyboard(keymap, XkbAllComponentsMask, True);
  XkbRF_SetNamesProp(display, names.rules.data(), &defs);
  XSync(display, False);
  return LayoutChange::kDone;
}

std::unique_ptr<KeyboardLayouts> OpenKeyboardLayouts() {
  if (std::getenv("DISPLAY") != nullptr) {
    if (std::unique_ptr<XkbKeyboardLayouts> xkb = XkbKeyboardLayouts::Open()) return xkb;
  }
  return std::make_unique<KeyboardLayoutTable>();
}

}  // namespace Zephorama::platform

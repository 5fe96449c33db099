// A stand-in game for tests. It records its working folder and its arguments
// (one per line, after the working folder) into a file when asked, opens a
// window on the X display (--display, else DISPLAY) when there is one, and
// runs until SIGTERM or for a given time. Then it exits with the chosen code,
// or ends itself with a chosen signal (a crash). SIGUSR1 closes its window
// and opens a new one, as a game does when it changes its video mode.
// With --draw-fps it paints its window that many times a second: four
// colour bars (red, green, blue, white) under a row of 32 black or white
// blocks that carry the frame number, most significant bit first (the
// synthetic desktop's stamp, so the same reader decodes both).
// With --text-log it writes what its window receives from the keyboard, one
// line each: "char:<UTF-8>", "backspace", and "paste:<text>" for the
// clipboard's text asked for on Ctrl+V.
//
//   ZebTestGame [--record=FILE] [--run-ms=N] [--exit-code=N] [--signal=N]
//               [--display=NAME] [--net-wm-pid]
//               [--title=TEXT] [--class=TEXT] [--x=N --y=N --width=N --height=N]
//               [--captioned] [--draw-fps=N] [--text-log=FILE] [other arguments, recorded only]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::atomic<bool> g_stop{false};
std::atomic<bool> g_reopen{false};

void OnStop(int) { g_stop = true; }
void OnReopen(int) { g_reopen = true; }

struct Options {
  std::string record;
  long run_ms = -1;  // -1: until told to stop
  int exit_code = 0;
  int signal_number = 0;
  std::string title = "ZebTestGame";
  std::string window_class = "ZebTestGame";
  int x = 0, y = 0, width = 320, height = 240;
  bool captioned = false;
  std::string display;     // empty: DISPLAY
  bool net_wm_pid = false;  // name our process on the window, as toolkits do
  int draw_fps = 0;         // 0: the window is not painted
  std::string text_log;     // empty: keyboard input is not written down
  std::string frame_times;  // empty: the drawing times are not written down
};

constexpr unsigned long kBarColours[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
constexpr int kStampBits = 32;

bool Value(const std::string& argument, const char* name, std::string& out) {
  const std::string prefix = std::string("--") + name + "=";
  if (argument.compare(0, prefix.size(), prefix) != 0) return false;
  out = argument.substr(prefix.size());
  return true;
}

Options Parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    std::string value;
    if (Value(argument, "record", value)) options.record = value;
    else if (Value(argument, "run-ms", value)) options.run_ms = std::atol(value.c_str());
    else if (Value(argument, "exit-code", value)) options.exit_code = std::atoi(value.c_str());
    else if (Value(argument, "signal", value)) options.signal_number = std::atoi(value.c_str());
    else if (Value(argument, "title", value)) options.title = value;
    else if (Value(argument, "class", value)) options.window_class = value;
    else if (Value(argument, "x", value)) options.x = std::atoi(value.c_str());
    else if (Value(argument, "y", value)) options.y = std::atoi(value.c_str());
    else if (Value(argument, "width", value)) options.width = std::atoi(value.c_str());
    else if (Value(argument, "height", value)) options.height = std::atoi(value.c_str());
    else if (Value(argument, "display", value)) options.display = value;
    else if (Value(argument, "draw-fps", value)) options.draw_fps = std::atoi(value.c_str());
    else if (Value(argument, "text-log", value)) options.text_log = value;
    else if (Value(argument, "frame-times", value)) options.frame_times = value;
    else if (argument == "--captioned") options.captioned = true;
    else if (argument == "--net-wm-pid") options.net_wm_pid = true;
  }
  return options;
}

void Record(const Options& options, int argc, char** argv) {
  if (options.record.empty()) return;
  const std::string partial = options.record + ".part";
  {
    std::ofstream out(partial, std::ios::binary);
    char folder[4096] = {};
    out << (::getcwd(folder, sizeof folder) ? folder : "") << '\n';
    for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
  }
  std::rename(partial.c_str(), options.record.c_str());  // whole or not at all
}

Display* OpenDisplay(const Options& options) {
  if (!options.display.empty()) return XOpenDisplay(options.display.c_str());
  if (std::getenv("DISPLAY") == nullptr) return nullptr;
  return XOpenDisplay(nullptr);
}

// A top-level window with the chosen class and title. Without --captioned it
// asks the window manager for no decorations (the tracking sees a borderless
// window); with it, it keeps the default decorated style.
Window OpenWindow(Display* display, const Options& options) {
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), options.x, options.y,
                                            static_cast<unsigned>(options.width),
                                            static_cast<unsigned>(options.height), 0, 0, 0);
  XStoreName(display, window, options.title.c_str());
  XClassHint hint;
  std::string name = options.window_class;
  hint.res_name = name.data();
  hint.res_class = name.data();
  XSetClassHint(display, window, &hint);
  if (!options.captioned) {
    struct {
      unsigned long flags, functions, decorations;
      long input_mode;
      unsigned long status;
    } hints{2, 0, 0, 0, 0};
    const Atom motif = XInternAtom(display, "_MOTIF_WM_HINTS", False);
    XChangeProperty(display, window, motif, motif, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&hints), 5);
  }
  if (options.net_wm_pid) {
    const long pid = static_cast<long>(getpid());
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  if (!options.text_log.empty()) XSelectInput(display, window, KeyPressMask);
  XMapWindow(display, window);
  XSync(display, False);
  return window;
}

// One frame: the bars fill the window below the stamp row.
void DrawFrame(Display* display, Window window, GC gc, std::uint32_t number) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.width <= 0) return;
  const int width = attributes.width;
  const int height = attributes.height;
  const int block = std::clamp(width / kStampBits, 1, 16);
  for (int bar = 0; bar < 4; ++bar) {
    XSetForeground(display, gc, kBarColours[bar]);
    const int left = bar * width / 4;
    XFillRectangle(display, window, gc, left, block, static_cast<unsigned>((bar + 1) * width / 4 - left),
                   static_cast<unsigned>(std::max(height - block, 1)));
  }
  for (int bit = 0; bit < kStampBits && (bit + 1) * block <= width; ++bit) {
    const bool one = (number >> (kStampBits - 1 - bit)) & 1u;
    XSetForeground(display, gc, one ? 0xFFFFFF : 0x000000);
    XFillRectangle(display, window, gc, bit * block, 0, static_cast<unsigned>(block), static_cast<unsigned>(block));
  }
  XSetForeground(display, gc, 0x000000);
  XFillRectangle(display, window, gc, kStampBits * block, 0, static_cast<unsigned>(std::max(width - kStampBits * block, 1)),
                 static_cast<unsigned>(block));
  XFlush(display);
}

long long WallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void AppendLine(const Options& options, const std::string& line) {
  std::ofstream out(options.text_log, std::ios::binary | std::ios::app);
  out << line << '\n';
}

std::string Utf8Of(unsigned long point) {
  std::string out;
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
  return out;
}

// Writes down a key, a character or the clipboard's text (asked for on Ctrl+V).
void HandleTextEvent(Display* display, Window window, const Options& options, XEvent& event) {
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom property = XInternAtom(display, "ZEB_TEST_GAME_PASTE", False);
  if (event.type == MappingNotify) {
    XRefreshKeyboardMapping(&event.xmapping);
  } else if (event.type == KeyPress) {
    char ignored[16];
    KeySym keysym = NoSymbol;
    XLookupString(&event.xkey, ignored, sizeof ignored, &keysym, nullptr);
    if (keysym == NoSymbol) {
      // A key code remapped just before its press may not be in this
      // client's keymap yet: the server's mapping is the one the press meant.
      int per_code = 0;
      KeySym* symbols = XGetKeyboardMapping(display, static_cast<KeyCode>(event.xkey.keycode), 1, &per_code);
      if (symbols != nullptr) {
        if (per_code > 0) keysym = symbols[0];
        XFree(symbols);
      }
    }
    if ((event.xkey.state & ControlMask) != 0 && (keysym == XK_v || keysym == XK_V)) {
      XConvertSelection(display, clipboard, utf8, property, window, CurrentTime);
    } else if (keysym == XK_BackSpace) {
      AppendLine(options, "backspace");
    } else if (keysym >= 0x20 && keysym < 0x100) {
      AppendLine(options, "char:" + Utf8Of(keysym));
    } else if ((keysym & 0xff000000UL) == 0x01000000UL) {
      AppendLine(options, "char:" + Utf8Of(keysym & 0xffffffUL));
    }
  } else if (event.type == SelectionNotify && event.xselection.property != None) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 65536, True, AnyPropertyType, &type, &format, &count,
                           &remaining, &data) == Success && data != nullptr) {
      AppendLine(options, "paste:" + std::string(reinterpret_cast<char*>(data), count));
    }
    if (data != nullptr) XFree(data);
  } else if (event.type == SelectionNotify) {
    AppendLine(options, "paste-refused");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  struct sigaction stop {};
  stop.sa_handler = OnStop;
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  struct sigaction reopen {};
  reopen.sa_handler = OnReopen;
  sigaction(SIGUSR1, &reopen, nullptr);
  Display* display = OpenDisplay(options);
  Window window = display != nullptr ? OpenWindow(display, options) : 0;
  Record(options, argc, argv);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.run_ms);
  GC gc = display != nullptr ? XCreateGC(display, window, 0, nullptr) : nullptr;
  std::uint32_t frame_number = 0;
  std::ofstream frame_times;
  if (!options.frame_times.empty()) frame_times.open(options.frame_times, std::ios::binary | std::ios::trunc);
  const auto frame_period =
      options.draw_fps > 0 ? std::chrono::microseconds(1000000 / options.draw_fps) : std::chrono::microseconds(10000);
  auto next_frame = std::chrono::steady_clock::now();
  while (!g_stop && (options.run_ms < 0 || std::chrono::steady_clock::now() < deadline)) {
    if (display != nullptr && g_reopen.exchange(false)) {
      XDestroyWindow(display, window);
      window = OpenWindow(display, options);
    }
    if (display != nullptr && options.draw_fps > 0) {
      DrawFrame(display, window, gc, frame_number);
      // "<frame number> <wall-clock microseconds>", for latency measurements.
      if (frame_times.is_open()) frame_times << frame_number << ' ' << WallMicros() << std::endl;
      ++frame_number;
    }
    if (display != nullptr) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (!options.text_log.empty()) HandleTextEvent(display, window, options, event);
      }
    }
    next_frame += frame_period;
    const auto now = std::chrono::steady_clock::now();
    if (next_frame < now) next_frame = now;  // late frames are not caught up
    std::this_thread::sleep_until(next_frame);
  }
  if (gc != nullptr) XFreeGC(display, gc);
  if (display != nullptr) XCloseDisplay(display);
  if (options.signal_number > 0) {
    signal(options.signal_number, SIG_DFL);
    raise(options.signal_number);
  }
  return options.exit_code;
}

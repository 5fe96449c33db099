// A stand-in game for tests. It records its working folder and its arguments
// (one per line, after the working folder) into a file when asked, opens a
// window on the X display (--display, else DISPLAY) when there is one, and
// runs until SIGTERM or for a given time. Then it exits with the chosen code,
// or ends itself with a chosen signal (a crash). SIGUSR1 closes its window
// and opens a new one, as a game does when it changes its video mode.
// With --draw-fps it paints its window that many times a second: four
// colour bars (red, green, blue, white) under a row of 32 black or white
// blocks that carry the frame number, most significant bit first (the
// synthetic desktop's stamp, so the same reader decodes both). With
// --noise-percent it also paints that share of the window's width, on the
// right below the stamp row, with colour noise that changes every frame
// (particles, foliage or film grain at their worst for an encoder). With
// --noise-when=FILE the noise is painted only while that file exists (a
// calm menu that turns into busy play), the bars reaching across meanwhile.
// With --text-log it writes what its window receives from the keyboard, one
// line each: "char:<UTF-8>", "backspace", and "paste:<text>" for the
// clipboard's text asked for on Ctrl+V.
// With --tone-hz it plays a sine tone of that pitch (48 kHz, 16-bit stereo)
// into its sound server's default sink, as a game plays its sound.
// With --ignore-term it takes no notice of SIGTERM (a game that hangs on
// its way out); with --child-pid-file it first starts a copy of itself that
// runs just as long (a game's helper process) and writes the copy's id there.
// With --show-input the picture answers a player: a black square crosses the
// window every two seconds above the bars' middle, the text typed so far
// shows in the top left, and a ring follows the pointer; with --text-log a
// button press is written down too: "click:<button> <x>,<y>".
//
//   ZebTestGame [--record=FILE] [--run-ms=N] [--exit-code=N] [--signal=N]
//               [--display=NAME] [--net-wm-pid]
//               [--title=TEXT] [--class=TEXT] [--x=N --y=N --width=N --height=N]
//               [--captioned] [--draw-fps=N] [--noise-percent=N] [--noise-when=FILE]
//               [--text-log=FILE] [--tone-hz=N]
//               [--ignore-term] [--child-pid-file=FILE] [--show-input]
//               [other arguments, recorded only]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/keysym.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
  int noise_percent = 0;    // share of the width under noise
  std::string noise_when;   // empty: noise all along; else only while this file exists
  std::string text_log;     // empty: keyboard input is not written down
  std::string frame_times;  // empty: the drawing times are not written down
  int tone_hz = 0;          // 0: silent
  bool ignore_term = false;
  std::string child_pid_file;  // empty: no helper process
  bool show_input = false;  // the picture shows the moving square, typed text and pointer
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
    else if (Value(argument, "noise-percent", value)) options.noise_percent = std::clamp(std::atoi(value.c_str()), 0, 100);
    else if (Value(argument, "noise-when", value)) options.noise_when = value;
    else if (Value(argument, "text-log", value)) options.text_log = value;
    else if (Value(argument, "frame-times", value)) options.frame_times = value;
    else if (Value(argument, "tone-hz", value)) options.tone_hz = std::atoi(value.c_str());
    else if (argument == "--show-input") options.show_input = true;
    else if (argument == "--captioned") options.captioned = true;
    else if (argument == "--net-wm-pid") options.net_wm_pid = true;
    else if (argument == "--ignore-term") options.ignore_term = true;
    else if (Value(argument, "child-pid-file", value)) options.child_pid_file = value;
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
  // Input is selected before the window can be found by its name: a test
  // that finds it and types at once must not lose the first keys to the
  // round trips below.
  if (!options.text_log.empty() || options.show_input) {
    XSelectInput(display, window, KeyPressMask | (options.show_input ? ButtonPressMask : 0));
  }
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
  XMapWindow(display, window);
  XSync(display, False);
  return window;
}

// One frame: the bars fill the window below the stamp row, up to where the
// noise begins. The frame is drawn off screen and its stamp row copied onto
// the window in one request, which the server never splits: a capture between
// two requests of a stamp drawn piece by piece would see half of its bits
// from the next frame.
class FramePainter {
 public:
  FramePainter(Display* display, GC gc) : display_(display), gc_(gc) {}
  ~FramePainter() { Release(); }
  FramePainter(const FramePainter&) = delete;
  FramePainter& operator=(const FramePainter&) = delete;

  // `overlay` draws on the frame before it is shown.
  void Draw(Window window, std::uint32_t number, int noise_percent,
            const std::function<void(Drawable, int, int)>& overlay = nullptr) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window, &attributes) || attributes.width <= 0) return;
    const int width = attributes.width;
    const int height = attributes.height;
    if (width != width_ || height != height_ || attributes.depth != depth_) {
      Release();
      pixmap_ = XCreatePixmap(display_, window, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              static_cast<unsigned>(attributes.depth));
      width_ = width;
      height_ = height;
      depth_ = attributes.depth;
    }
    const int block = std::clamp(width / kStampBits, 1, 16);
    const int bars_end = width - width * noise_percent / 100;
    for (int bar = 0; bar < 4; ++bar) {
      XSetForeground(display_, gc_, kBarColours[bar]);
      const int left = bar * width / 4;
      const int right = std::min((bar + 1) * width / 4, bars_end);
      if (right <= left) continue;
      XFillRectangle(display_, pixmap_, gc_, left, block, static_cast<unsigned>(right - left),
                     static_cast<unsigned>(std::max(height - block, 1)));
    }
    for (int bit = 0; bit < kStampBits && (bit + 1) * block <= width; ++bit) {
      const bool one = (number >> (kStampBits - 1 - bit)) & 1u;
      XSetForeground(display_, gc_, one ? 0xFFFFFF : 0x000000);
      XFillRectangle(display_, pixmap_, gc_, bit * block, 0, static_cast<unsigned>(block),
                     static_cast<unsigned>(block));
    }
    XSetForeground(display_, gc_, 0x000000);
    XFillRectangle(display_, pixmap_, gc_, kStampBits * block, 0,
                   static_cast<unsigned>(std::max(width - kStampBits * block, 1)), static_cast<unsigned>(block));
    if (overlay) overlay(pixmap_, width, height);
    if (bars_end >= width) {
      XCopyArea(display_, pixmap_, window, gc_, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 0);
    } else {
      // The noise beside the bars is painted on the window itself: the copy
      // leaves it alone, the stamp row still goes in one request.
      XCopyArea(display_, pixmap_, window, gc_, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(block), 0, 0);
      if (bars_end > 0) {
        XCopyArea(display_, pixmap_, window, gc_, 0, block, static_cast<unsigned>(bars_end),
                  static_cast<unsigned>(std::max(height - block, 1)), 0, block);
      }
    }
    XFlush(display_);
  }

 private:
  void Release() {
    if (pixmap_ != 0) XFreePixmap(display_, pixmap_);
    pixmap_ = 0;
    width_ = height_ = depth_ = 0;
  }

  Display* display_;
  GC gc_;
  Pixmap pixmap_ = 0;
  int width_ = 0;
  int height_ = 0;
  int depth_ = 0;
};

// Colour noise over the right part of the window, below the stamp row, new
// random pixels each frame. The image goes through shared memory where the
// server offers it: a megabyte or two a frame through the socket would cost
// the server and this program more than the agent's capture of it.
class NoisePainter {
 public:
  NoisePainter() = default;
  NoisePainter(const NoisePainter&) = delete;
  NoisePainter& operator=(const NoisePainter&) = delete;
  // Before the display closes.
  void Close() { Drop(); }

  void Paint(Display* display, Window window, GC gc, int window_width, int window_height, int percent) {
    const int top = std::clamp(window_width / kStampBits, 1, 16);
    const int width = window_width * percent / 100;
    const int height = window_height - top;
    if (width <= 0 || height <= 0) return;
    if (image_ == nullptr || image_->width != width || image_->height != height) {
      Drop();
      if (!MakeSharedImage(display, width, height) && !MakeImage(display, width, height)) return;
    }
    auto* words = reinterpret_cast<std::uint64_t*>(image_->data);
    const std::size_t count = static_cast<std::size_t>(image_->bytes_per_line) * height / 8;
    for (std::size_t i = 0; i < count; ++i) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      words[i] = state_;
    }
    const int x = window_width - width;
    if (display_ != nullptr) {
      XShmPutImage(display, window, gc, image_, 0, 0, x, top, static_cast<unsigned>(width),
                   static_cast<unsigned>(height), False);
    } else {
      XPutImage(display, window, gc, image_, 0, 0, x, top, static_cast<unsigned>(width),
                static_cast<unsigned>(height));
    }
  }

 private:
  bool MakeSharedImage(Display* display, int width, int height) {
    if (!XShmQueryExtension(display)) return false;
    const int screen = DefaultScreen(display);
    image_ = XShmCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                             ZPixmap, nullptr, &shm_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (image_ == nullptr) return false;
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * height, IPC_CREAT | 0600);
    shm_.shmaddr = shm_.shmid >= 0 ? static_cast<char*>(shmat(shm_.shmid, nullptr, 0)) : reinterpret_cast<char*>(-1);
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      if (shm_.shmid >= 0) shmctl(shm_.shmid, IPC_RMID, nullptr);
      XDestroyImage(image_);
      image_ = nullptr;
      return false;
    }
    image_->data = shm_.shmaddr;
    shm_.readOnly = True;
    const bool attached = XShmAttach(display, &shm_) && XSync(display, False);
    // Marked for removal now: the segment goes with the last detach, even if this program is killed.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (!attached) {
      shmdt(shm_.shmaddr);
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
      return false;
    }
    display_ = display;
    return true;
  }

  bool MakeImage(Display* display, int width, int height) {
    const int screen = DefaultScreen(display);
    auto* pixels = static_cast<char*>(std::malloc(static_cast<std::size_t>(width) * height * 4));
    if (pixels == nullptr) return false;
    image_ = XCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                          ZPixmap, 0, pixels, static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
    if (image_ == nullptr) std::free(pixels);
    return image_ != nullptr;
  }

  void Drop() {
    if (image_ == nullptr) return;
    if (display_ != nullptr) {
      XShmDetach(display_, &shm_);
      XSync(display_, False);
      shmdt(shm_.shmaddr);
      image_->data = nullptr;
    }
    XDestroyImage(image_);  // frees the pixels of a plain image too
    image_ = nullptr;
    display_ = nullptr;
  }

  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  Display* display_ = nullptr;  // set while the image lies in shared memory
  std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

long long WallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What was typed, for the picture to show (the last characters only).
std::string g_typed;

void AppendLine(const Options& options, const std::string& line) {
  if (line.rfind("char:", 0) == 0) g_typed = (g_typed + line.substr(5)).substr(g_typed.size() > 60 ? 1 : 0);
  if (line == "backspace" && !g_typed.empty()) g_typed.pop_back();
  if (options.text_log.empty()) return;
  std::ofstream out(options.text_log, std::ios::binary | std::ios::app);
  out << line << '\n';
}

// The moving square, the typed text and a ring at the pointer.
void DrawInput(Display* display, Window window, GC gc, Drawable target, int width, int height, std::uint32_t frame,
               int fps) {
  const int size = std::max(height / 12, 8);
  const int period = std::max(2 * fps, 1);
  const int x = static_cast<int>(frame % static_cast<std::uint32_t>(period)) * (width - size) / period;
  XSetForeground(display, gc, 0x000000);
  XFillRectangle(display, target, gc, x, height / 3, static_cast<unsigned>(size), static_cast<unsigned>(size));
  const std::string text = "typed: " + g_typed;
  XDrawString(display, target, gc, 10, height / 6, text.c_str(), static_cast<int>(text.size()));
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, px = 0, py = 0;
  unsigned int mask = 0;
  if (XQueryPointer(display, window, &root, &child, &root_x, &root_y, &px, &py, &mask)) {
    XSetForeground(display, gc, mask & Button1Mask ? 0xFFFF00 : 0x000000);
    XDrawArc(display, target, gc, px - 10, py - 10, 20, 20, 0, 360 * 64);
    XDrawArc(display, target, gc, px - 11, py - 11, 22, 22, 0, 360 * 64);
  }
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
  } else if (event.type == ButtonPress) {
    AppendLine(options, "click:" + std::to_string(event.xbutton.button) + " " + std::to_string(event.xbutton.x) +
                            "," + std::to_string(event.xbutton.y));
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

// Plays the tone in 10 ms blocks until the game stops; the writes block at
// the sound server's pace. Without a server the game stays silent.
void PlayTone(int hz) {
  constexpr int kRate = 48000;
  constexpr int kBlockFrames = kRate / 100;
  const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 2};
  int error = 0;
  pa_simple* stream =
      pa_simple_new(nullptr, "ZebTestGame", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr, nullptr, &error);
  if (stream == nullptr) {
    std::fprintf(stderr, "ZebTestGame: no sound: %s\n", pa_strerror(error));
    return;
  }
  std::vector<std::int16_t> block(kBlockFrames * 2);
  long frame = 0;
  while (!g_stop) {
    for (int i = 0; i < kBlockFrames; ++i, ++frame) {
      const auto sample = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * hz * frame / kRate));
      block[2 * i] = sample;
      block[2 * i + 1] = sample;
    }
    if (pa_simple_write(stream, block.data(), block.size() * sizeof(std::int16_t), &error) < 0) break;
  }
  pa_simple_free(stream);
}

// A copy of this program with the same arguments but the helper's own, in
// this process group; its id goes to the file (whole or not at all).
void StartHelper(const Options& options, int argc, char** argv) {
  const pid_t child = fork();
  if (child == 0) {
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i) {
      if (std::string(argv[i]).rfind("--child-pid-file=", 0) != 0) arguments.push_back(argv[i]);
    }
    arguments.push_back(nullptr);
    execv("/proc/self/exe", arguments.data());
    _exit(127);
  }
  const std::string partial = options.child_pid_file + ".part";
  {
    std::ofstream out(partial);
    out << child;
  }
  std::rename(partial.c_str(), options.child_pid_file.c_str());
}

int main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  struct sigaction stop {};
  stop.sa_handler = options.ignore_term ? SIG_IGN : OnStop;
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  // After the handlers: an ignored end request stays ignored in the helper
  // from its first instruction, so once its id is written both ignore it.
  if (!options.child_pid_file.empty()) StartHelper(options, argc, argv);
  struct sigaction reopen {};
  reopen.sa_handler = OnReopen;
  sigaction(SIGUSR1, &reopen, nullptr);
  Display* display = OpenDisplay(options);
  Window window = display != nullptr ? OpenWindow(display, options) : 0;
  Record(options, argc, argv);
  std::thread tone;
  if (options.tone_hz > 0) tone = std::thread(PlayTone, options.tone_hz);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.run_ms);
  GC gc = display != nullptr ? XCreateGC(display, window, 0, nullptr) : nullptr;
  std::optional<FramePainter> painter;
  if (gc != nullptr) painter.emplace(display, gc);
  std::uint32_t frame_number = 0;
  NoisePainter noise;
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
      const int noise_percent =
          options.noise_when.empty() || access(options.noise_when.c_str(), F_OK) == 0 ? options.noise_percent : 0;
      if (options.show_input) {
        painter->Draw(window, frame_number, noise_percent, [&](Drawable target, int width, int height) {
          DrawInput(display, window, gc, target, width, height, frame_number, options.draw_fps);
        });
      } else {
        painter->Draw(window, frame_number, noise_percent);
      }
      // The noise lies beside the bars, where the painter's copy leaves the
      // window alone; it follows as a request of its own.
      XWindowAttributes attributes{};
      if (noise_percent > 0 && XGetWindowAttributes(display, window, &attributes) && attributes.width > 0) {
        noise.Paint(display, window, gc, attributes.width, attributes.height, noise_percent);
        XFlush(display);
      }
      // "<frame number> <wall-clock microseconds>", for latency measurements.
      if (frame_times.is_open()) frame_times << frame_number << ' ' << WallMicros() << std::endl;
      ++frame_number;
    }
    if (display != nullptr) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (!options.text_log.empty() || options.show_input) HandleTextEvent(display, window, options, event);
      }
    }
    next_frame += frame_period;
    const auto now = std::chrono::steady_clock::now();
    if (next_frame < now) next_frame = now;  // late frames are not caught up
    std::this_thread::sleep_until(next_frame);
  }
  g_stop = true;
  if (tone.joinable()) tone.join();
  noise.Close();
  painter.reset();
  if (gc != nullptr) XFreeGC(display, gc);
  if (display != nullptr) XCloseDisplay(display);
  if (options.signal_number > 0) {
    signal(options.signal_number, SIG_DFL);
    raise(options.signal_number);
  }
  return options.exit_code;
}

// A simulated RTL2832U dongle with the librtlsdr interface, for tests and
// for running the daemon without hardware (LD_PRELOAD it).
//
// The scene comes from the file named by FAKE_RTLSDR_SCENE ('#' starts a
// comment):
//   devices N                     number of dongles (default 1)
//   rate SPS                      rate the sources were recorded at; reads
//                                 of a dongle opened at another rate fail
//   noise SIGMA                   Gaussian noise in ADC codes (default 0)
//   source CENTER_HZ PATH         interleaved u8 I/Q recorded at `rate`,
//                                 centred on CENTER_HZ (PATH relative to
//                                 the scene file)
//   fault DEV pipe-after N        reads after the Nth fail with the pipe
//                                 error until the dongle is reopened
//   fault DEV stall-after N       read N+1 never returns (until a USB reset
//                                 of the dongle, see fake_rtlsdr.h)
//   fault DEV tune-fail-above HZ  tuning above HZ fails with librtlsdr's own
//                                 -1, as an R82xx tuner finds no PLL setting
// A dongle tuned to F hears every source whose centre lies within ±rate/2
// of F, shifted by CENTER − F, each read on from where it last stopped.
// The scene is read again when the variable or the file changes; when the
// variable names another file, dongles still open count as unplugged.
#include <rtl-sdr.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fake_rtlsdr.h"

namespace {

constexpr int kErrIo = -1;
constexpr int kErrBusy = -6;
constexpr int kErrPipe = -9;
constexpr int kErrNoDevice = -4;
constexpr int kErrOther = -99;

struct Source {
  std::uint64_t center = 0;
  std::vector<std::uint8_t> data;
  std::size_t pos = 0;  // next pair
  double phase = 0.0;
};

struct Fault {
  std::optional<std::uint64_t> pipe_after;
  std::optional<std::uint64_t> stall_after;
  std::optional<std::uint64_t> tune_fail_above;
};

struct Scene {
  std::uint32_t devices = 1;
  std::optional<std::uint32_t> rate;
  double noise = 0.0;
  std::vector<Source> sources;
  std::map<std::uint32_t, Fault> faults;
};

// Never destroyed: a read stalled on purpose may still wait on them while
// the process exits.
std::mutex& g_mu = *new std::mutex;
std::condition_variable& g_cv = *new std::condition_variable;
std::string& g_key = *new std::string("\x01");  // never a real key: forces the first load
Scene& g_scene = *new Scene;
std::mt19937_64& g_rng = *new std::mt19937_64(20240601);
std::set<std::uint32_t>& g_open = *new std::set<std::uint32_t>;
std::map<std::uint32_t, fake_rtlsdr_state>& g_state = *new std::map<std::uint32_t, fake_rtlsdr_state>;
std::map<std::uint32_t, rtlsdr_dev*>& g_handles = *new std::map<std::uint32_t, rtlsdr_dev*>;
// Unplugged handles that nobody may ever close (a caller gave them up).
std::vector<rtlsdr_dev*>& g_unplugged = *new std::vector<rtlsdr_dev*>;

void warn(const std::string& what) { std::fprintf(stderr, "fake_rtlsdr: %s\n", what.c_str()); }

std::optional<std::string> slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Scene parse_scene(const std::string& text, const std::filesystem::path& dir) {
  Scene s;
  std::istringstream lines(text);
  std::string line;
  int lineno = 0;
  while (std::getline(lines, line)) {
    ++lineno;
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream in(line);
    std::string word;
    if (!(in >> word)) continue;
    bool ok = true;
    if (word == "devices") {
      ok = static_cast<bool>(in >> s.devices);
    } else if (word == "rate") {
      std::uint32_t r = 0;
      ok = static_cast<bool>(in >> r) && r > 0;
      if (ok) s.rate = r;
    } else if (word == "noise") {
      ok = static_cast<bool>(in >> s.noise) && s.noise >= 0;
    } else if (word == "source") {
      Source src;
      std::string path;
      ok = static_cast<bool>(in >> src.center >> path);
      if (ok) {
        std::filesystem::path p(path);
        if (p.is_relative()) p = dir / p;
        auto data = slurp(p);
        if (!data || data->size() < 2) {
          warn("cannot use source file " + p.string());
        } else {
          src.data.assign(data->begin(), data->end());
          s.sources.push_back(std::move(src));
        }
      }
    } else if (word == "fault") {
      std::uint32_t dev = 0;
      std::string kind;
      std::uint64_t n = 0;
      ok = static_cast<bool>(in >> dev >> kind >> n);
      if (ok && kind == "pipe-after") {
        s.faults[dev].pipe_after = n;
      } else if (ok && kind == "stall-after") {
        s.faults[dev].stall_after = n;
      } else if (ok && kind == "tune-fail-above") {
        s.faults[dev].tune_fail_above = n;
      } else {
        ok = false;
      }
    } else {
      ok = false;
    }
    if (!ok) warn("scene line " + std::to_string(lineno) + " not understood: " + line);
  }
  return s;
}

void unplug_all();

// Called with g_mu held.
void refresh_scene() {
  const char* env = std::getenv("FAKE_RTLSDR_SCENE");
  std::string key;
  std::string text;
  std::filesystem::path dir;
  if (env != nullptr && *env != '\0') {
    auto content = slurp(env);
    if (!content) warn(std::string("cannot read scene file ") + env);
    text = content.value_or("");
    key = std::string(env) + '\0' + text;
    dir = std::filesystem::path(env).parent_path();
  }
  if (key == g_key) return;
  // Another scene file is another set of dongles: handles still open on the
  // old ones (a test may have given one up under a hanging read) count as
  // unplugged. An edit of the same file keeps the dongles plugged in.
  if (g_key.substr(0, g_key.find('\0')) != (env != nullptr ? std::string(env) : std::string())) unplug_all();
  g_key = key;
  g_scene = parse_scene(text, dir);
  g_rng.seed(20240601);
}

bool valid_rate(std::uint32_t r) { return (r > 225000 && r <= 300000) || (r > 900000 && r <= 3200000); }

}  // namespace

struct rtlsdr_dev {
  std::uint32_t index = 0;
  fake_rtlsdr_state st{};
  bool closed = false;
  bool pipe_latched = false;
  bool async_cancel = false;
  int readers = 0;  // reads in progress; closing waits for them
  std::uint64_t resets = 0;  // USB resets while open
};

namespace {

void publish(const rtlsdr_dev* d) { g_state[d->index] = d->st; }

// g_mu held. Reads on the handles fail from now on, pending ones end.
void unplug_all() {
  for (auto& [index, d] : g_handles) {
    d->closed = true;
    d->st.open = 0;
    publish(d);
    g_unplugged.push_back(d);
  }
  g_handles.clear();
  g_open.clear();
  g_cv.notify_all();
}

// Fills `len` bytes of samples for a dongle tuned where `d` is. g_mu held.
void render(rtlsdr_dev* d, std::uint8_t* buf, std::size_t len) {
  const double rate = g_scene.rate ? *g_scene.rate : static_cast<double>(d->st.sample_rate);
  const double f = d->st.center_freq;
  std::vector<Source*> heard;
  for (auto& s : g_scene.sources) {
    if (rate > 0 && std::fabs(static_cast<double>(s.center) - f) <= rate / 2) heard.push_back(&s);
  }
  std::normal_distribution<double> noise(0.0, g_scene.noise > 0 ? g_scene.noise : 1.0);
  const std::size_t pairs = (len + 1) / 2;
  for (std::size_t k = 0; k < pairs; ++k) {
    double i = 0.0, q = 0.0;
    for (Source* s : heard) {
      const std::size_t n = s->data.size() / 2;
      const double si = s->data[2 * s->pos] - 127.5;
      const double sq = s->data[2 * s->pos + 1] - 127.5;
      s->pos = (s->pos + 1) % n;
      const double c = std::cos(s->phase), sn = std::sin(s->phase);
      i += si * c - sq * sn;
      q += si * sn + sq * c;
      s->phase += 2.0 * M_PI * (static_cast<double>(s->center) - f) / rate;
      s->phase = std::remainder(s->phase, 2.0 * M_PI);
    }
    if (g_scene.noise > 0) {
      i += noise(g_rng);
      q += noise(g_rng);
    }
    auto quant = [](double x) {
      return static_cast<std::uint8_t>(std::clamp(std::floor(x + 128.0), 0.0, 255.0));
    };
    buf[2 * k] = quant(i);
    if (2 * k + 1 < len) buf[2 * k + 1] = quant(q);
  }
}

// One read under the scene's faults. Takes and releases g_mu itself.
int do_read(rtlsdr_dev* d, std::uint8_t* buf, int len, int* n_read) {
  if (n_read) *n_read = 0;
  std::unique_lock lock(g_mu);
  if (d->closed) return kErrNoDevice;
  ++d->readers;
  struct Leave {
    rtlsdr_dev* d;
    ~Leave() {
      --d->readers;
      g_cv.notify_all();
    }
  } leave{d};
  const std::uint64_t k = ++d->st.reads;
  publish(d);
  Fault fault;
  if (auto it = g_scene.faults.find(d->index); it != g_scene.faults.end()) fault = it->second;
  if (fault.stall_after && k == *fault.stall_after + 1) {
    // Only a USB reset of the dongle (or its removal) ends the transfer.
    const std::uint64_t resets = d->resets;
    g_cv.wait(lock, [&] { return d->closed || d->resets != resets; });
    return kErrNoDevice;
  }
  if (d->pipe_latched || (fault.pipe_after && k > *fault.pipe_after)) {
    d->pipe_latched = true;
    return kErrPipe;
  }
  if (g_scene.rate && d->st.sample_rate != *g_scene.rate) return kErrOther;
  if (len < 0) return kErrIo;
  render(d, buf, static_cast<std::size_t>(len));
  if (n_read) *n_read = len;
  return 0;
}

}  // namespace

extern "C" {

uint32_t rtlsdr_get_device_count(void) {
  std::lock_guard lock(g_mu);
  refresh_scene();
  return g_scene.devices;
}

const char* rtlsdr_get_device_name(uint32_t index) {
  std::lock_guard lock(g_mu);
  refresh_scene();
  return index < g_scene.devices ? "Generic RTL2832U OEM" : "";
}

int rtlsdr_get_device_usb_strings(uint32_t index, char* manufact, char* product, char* serial) {
  std::lock_guard lock(g_mu);
  refresh_scene();
  if (index >= g_scene.devices) return -1;
  if (manufact) std::snprintf(manufact, 256, "Realtek");
  if (product) std::snprintf(product, 256, "RTL2838UHIDIR");
  if (serial) std::snprintf(serial, 256, "%08u", index + 1);
  return 0;
}

int rtlsdr_get_index_by_serial(const char* serial) {
  if (serial == nullptr) return -1;
  std::lock_guard lock(g_mu);
  refresh_scene();
  if (g_scene.devices == 0) return -2;
  for (uint32_t i = 0; i < g_scene.devices; ++i) {
    char s[16];
    std::snprintf(s, sizeof s, "%08u", i + 1);
    if (std::strcmp(s, serial) == 0) return static_cast<int>(i);
  }
  return -3;
}

int rtlsdr_open(rtlsdr_dev_t** dev, uint32_t index) {
  std::lock_guard lock(g_mu);
  refresh_scene();
  *dev = nullptr;
  if (index >= g_scene.devices) return -1;
  if (g_open.count(index)) return kErrBusy;
  auto* d = new rtlsdr_dev;
  d->index = index;
  d->st.open = 1;
  d->st.sample_rate = 0;
  g_open.insert(index);
  g_handles[index] = d;
  publish(d);
  *dev = d;
  return 0;
}

int rtlsdr_close(rtlsdr_dev_t* dev) {
  if (dev == nullptr) return -1;
  {
    std::unique_lock lock(g_mu);
    // librtlsdr frees the handle under a pending transfer; the real driver
    // would crash here, so the misuse is counted for the tests to see.
    if (dev->readers > 0) {
      ++dev->st.closed_mid_read;
      warn("rtlsdr_close with a read still pending");
    }
    if (auto it = g_handles.find(dev->index); it != g_handles.end() && it->second == dev) {
      g_handles.erase(it);
      g_open.erase(dev->index);
      dev->st.open = 0;
      publish(dev);
    }
    dev->closed = true;
    std::erase(g_unplugged, dev);
    g_cv.notify_all();
    g_cv.wait(lock, [&] { return dev->readers == 0; });
  }
  delete dev;
  return 0;
}

int rtlsdr_get_usb_strings(rtlsdr_dev_t* dev, char* manufact, char* product, char* serial) {
  if (dev == nullptr) return -1;
  return rtlsdr_get_device_usb_strings(dev->index, manufact, product, serial);
}

int rtlsdr_set_center_freq(rtlsdr_dev_t* dev, uint32_t freq) {
  if (dev == nullptr) return -1;
  std::lock_guard lock(g_mu);
  refresh_scene();
  if (auto it = g_scene.faults.find(dev->index);
      it != g_scene.faults.end() && it->second.tune_fail_above && freq > *it->second.tune_fail_above) {
    return -1;
  }
  dev->st.center_freq = freq;
  publish(dev);
  return 0;
}

uint32_t rtlsdr_get_center_freq(rtlsdr_dev_t* dev) {
  if (dev == nullptr) return 0;
  std::lock_guard lock(g_mu);
  return dev->st.center_freq;
}

int rtlsdr_set_freq_correction(rtlsdr_dev_t* dev, int ppm) {
  if (dev == nullptr) return -1;
  std::lock_guard lock(g_mu);
  if (dev->st.ppm == ppm) return -2;  // as the real driver: unchanged value
  dev->st.ppm = ppm;
  publish(dev);
  return 0;
}

int rtlsdr_get_freq_correction(rtlsdr_dev_t* dev) {
  if (dev == nullptr) return 0;
  std::lock_guard lock(g_mu);
  return dev->st.ppm;
}

enum rtlsdr_tuner rtlsdr_get_tuner_type(rtlsdr_dev_t* dev) {
  return dev == nullptr ? RTLSDR_TUNER_UNKNOWN : RTLSDR_TUNER_R820T;
}

int rtlsdr_get_tuner_gains(rtlsdr_dev_t* dev, int* gains) {
  static const int kGains[] = {0,   9,   14,  27,  37,  77,  87,  125, 144, 157, 166, 197, 207, 229, 254,
                               280, 297, 328, 338, 364, 372, 386, 402, 421, 434, 439, 445, 480, 496};
  if (dev == nullptr) return -1;
  const int n = static_cast<int>(sizeof kGains / sizeof kGains[0]);
  if (gains) std::memcpy(gains, kGains, sizeof kGains);
  return n;
}

int rtlsdr_set_tuner_gain(rtlsdr_dev_t* dev, int gain) {
  if (dev == nullptr) return -1;
  std::lock_guard lock(g_mu);
  dev->st.gain = gain;
  publish(dev);
  return 0;
}

int rtlsdr_get_tuner_gain(rtlsdr_dev_t* dev) {
  if (dev == nullptr) return 0;
  std::lock_guard lock(g_mu);
  return dev->st.gain;
}

int rtlsdr_set_tuner_gain_mode(rtlsdr_dev_t* dev, int manual) {
  if (dev == nullptr) return -1;
  std::lock_guard lock(g_mu);
  dev->st.gain_mode = manual ? 1 : 0;
  publish(dev);
  return 0;
}

int rtlsdr_set_agc_mode(rtlsdr_dev_t* dev, int) { return dev == nullptr ? -1 : 0; }

int rtlsdr_set_sample_rate(rtlsdr_dev_t* dev, uint32_t rate) {
  if (dev == nullptr) return -1;
  if (!valid_rate(rate)) return -EINVAL;
  std::lock_guard lock(g_mu);
  dev->st.sample_rate = rate;
  publish(dev);
  return 0;
}

uint32_t rtlsdr_get_sample_rate(rtlsdr_dev_t* dev) {
  if (dev == nullptr) return 0;
  std::lock_guard lock(g_mu);
  return dev->st.sample_rate;
}

int rtlsdr_reset_buffer(rtlsdr_dev_t* dev) { return dev == nullptr ? -1 : 0; }

int rtlsdr_read_sync(rtlsdr_dev_t* dev, void* buf, int len, int* n_read) {
  if (dev == nullptr) return -1;
  return do_read(dev, static_cast<std::uint8_t*>(buf), len, n_read);
}

int rtlsdr_read_async(rtlsdr_dev_t* dev, rtlsdr_read_async_cb_t cb, void* ctx, uint32_t buf_num,
                      uint32_t buf_len) {
  (void)buf_num;
  if (dev == nullptr) return -1;
  if (buf_len == 0) buf_len = 16 * 32 * 512;
  std::vector<unsigned char> buf(buf_len);
  {
    std::lock_guard lock(g_mu);
    dev->async_cancel = false;
  }
  for (;;) {
    {
      std::lock_guard lock(g_mu);
      if (dev->async_cancel) break;
    }
    int n = 0;
    const int rc = do_read(dev, buf.data(), static_cast<int>(buf_len), &n);
    if (rc < 0) return 0;  // librtlsdr ends the stream quietly on a lost device
    if (cb) cb(buf.data(), static_cast<uint32_t>(n), ctx);
  }
  return 0;
}

int rtlsdr_wait_async(rtlsdr_dev_t* dev, rtlsdr_read_async_cb_t cb, void* ctx) {
  return rtlsdr_read_async(dev, cb, ctx, 0, 0);
}

int rtlsdr_cancel_async(rtlsdr_dev_t* dev) {
  if (dev == nullptr) return -1;
  std::lock_guard lock(g_mu);
  dev->async_cancel = true;
  return 0;
}

void fake_rtlsdr_bus_reset(uint32_t index) {
  std::lock_guard lock(g_mu);
  if (auto it = g_handles.find(index); it != g_handles.end()) ++it->second->resets;
  g_cv.notify_all();
}

int fake_rtlsdr_get_state(uint32_t index, struct fake_rtlsdr_state* out) {
  std::lock_guard lock(g_mu);
  auto it = g_state.find(index);
  if (it == g_state.end()) return -1;
  if (out) *out = it->second;
  return 0;
}

}  // extern "C"

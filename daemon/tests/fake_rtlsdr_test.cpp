// The simulated dongle itself: what it serves where, noise, faults.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fftw3.h>
#include <rtl-sdr.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "fake_rtlsdr.h"
#include "support/test_env.hpp"

namespace zilvane {
namespace {

// Each test writes a scene to a folder, opens dongles through the librtlsdr calls and checks what
// comes back: samples, error codes or the state snapshot the fake publishes. The fake loads the
// scene lazily, on a driver call that looks for it, so source files must be written before the
// first such call. Scene has to be declared before Dongle: destruction runs in reverse, closing
// the handle while the variable still names its scene. Reads that hang run on a second thread, so
// the test can observe them and then end them.
constexpr std::uint32_t kRate = 2048000;

// A scene file (and its sources) in a fresh folder, named by the variable
// the stand-in reads.
struct Scene {
  test::TempDir dir;
  explicit Scene(const std::string& text) {
    test::write_file(dir / "scene.txt", text);
    ::setenv("FAKE_RTLSDR_SCENE", (dir / "scene.txt").c_str(), 1);
  }
  ~Scene() { ::unsetenv("FAKE_RTLSDR_SCENE"); }
  // A constant I/Q value: a tone at the file's centre.
  void dc_file(const std::string& name, std::uint8_t i, std::uint8_t q, std::size_t pairs = 4096) {
    std::string bytes;
    for (std::size_t k = 0; k < pairs; ++k) {
      bytes.push_back(static_cast<char>(i));
      bytes.push_back(static_cast<char>(q));
    }
    test::write_file(dir / name, bytes);
  }
};

struct Dongle {
  rtlsdr_dev_t* dev = nullptr;
  // A new handle has sample rate 0, and a scene with a rate line fails reads at any other rate, so
  // the rate is set here. The checks are non-fatal because gtest's ASSERT macros cannot be used in
  // a constructor.
  explicit Dongle(std::uint32_t index = 0, std::uint32_t rate = kRate) {
    EXPECT_EQ(rtlsdr_open(&dev, index), 0);
    if (dev) {
      EXPECT_EQ(rtlsdr_set_sample_rate(dev, rate), 0);
    }
  }
  // A test that closes the handle itself must set dev to null, or it would be closed twice.
  ~Dongle() {
    if (dev) rtlsdr_close(dev);
  }
  std::vector<std::uint8_t> read(int n, int* rc_out = nullptr) {
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(n));
    int got = 0;
    const int rc = rtlsdr_read_sync(dev, buf.data(), n, &got);
    if (rc_out) *rc_out = rc;
    // A failed read yields an empty vector, so callers that expect errors look at rc_out.
    buf.resize(rc == 0 ? static_cast<std::size_t>(got) : 0);
    return buf;
  }
};

// Magnitude spectrum of the first `n` pairs (bin k = k * rate / n Hz,
// upper half negative).
std::vector<double> spectrum(const std::vector<std::uint8_t>& bytes, int n) {
  std::vector<std::complex<float>> in(static_cast<std::size_t>(n)), out(static_cast<std::size_t>(n));
  // 127.5 is the midpoint of the u8 codes, the same zero the fake uses. `bytes` must hold at least
  // 2 * n values.
  for (int k = 0; k < n; ++k) in[k] = {(bytes[2 * k] - 127.5f) / 127.5f, (bytes[2 * k + 1] - 127.5f) / 127.5f};
  fftwf_plan p = fftwf_plan_dft_1d(n, reinterpret_cast<fftwf_complex*>(in.data()),
                                   reinterpret_cast<fftwf_complex*>(out.data()), FFTW_FORWARD, FFTW_ESTIMATE);
  fftwf_execute(p);
  fftwf_destroy_plan(p);
  std::vector<double> mag;
  for (auto& c : out) mag.push_back(std::abs(c));
  return mag;
}

// The division truncates, so offsets should be whole bins. With n = 4096 a bin is 500 Hz: 250000
// gives 500, and -300000 gives -600, which wraps to 3496.
int bin_of(long offset_hz, int n) {
  const long b = offset_hz * n / static_cast<long>(kRate);
  return static_cast<int>(b < 0 ? b + n : b);
}

TEST(FakeRtlsdr, IsTheDriverThisProcessCalls) {
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&rtlsdr_get_device_count), &info), 0);
  EXPECT_NE(std::string(info.dli_fname).find("libfake_rtlsdr"), std::string::npos) << info.dli_fname;
}

TEST(FakeRtlsdr, SourceAtItsOwnCentreComesBackByteForByteAndContinues) {
  Scene scene("rate 2048000\nsource 100000000 ramp.iq\n");
  std::string ramp;
  for (int k = 0; k < 10; ++k) ramp.push_back(static_cast<char>(10 * k + 3));
  test::write_file(scene.dir / "ramp.iq", ramp);  // five pairs
  // This call loads the scene, so ramp.iq must exist by now; an unreadable source is dropped with
  // only a warning.
  ASSERT_EQ(rtlsdr_get_device_count(), 1u);
  Dongle d;
  ASSERT_EQ(rtlsdr_set_center_freq(d.dev, 100000000), 0);
  // Tuned to the source's centre there is no rotation, and rounding restores each code: 3 becomes
  // -124.5, then floor(-124.5 + 128) = 3.
  EXPECT_EQ(d.read(6), (std::vector<std::uint8_t>{3, 13, 23, 33, 43, 53}));
  // Onward from where it stopped, looping at the end of the file.
  EXPECT_EQ(d.read(8), (std::vector<std::uint8_t>{63, 73, 83, 93, 3, 13, 23, 33}));
}

TEST(FakeRtlsdr, ToneAppearsAtCentreMinusTuningAndSourcesAdd) {
  Scene scene(
      "rate 2048000\n"
      "source 100250000 a.iq   # 250 kHz above the tuning\n"
      "source 99700000 b.iq    # 300 kHz below\n"
      "source 101500000 c.iq   # outside the band: not heard\n");
  // Both audible tones have an amplitude of about 49.5 codes, so their sum stays within the u8
  // range and does not clip.
  scene.dc_file("a.iq", 177, 127);
  scene.dc_file("b.iq", 127, 177);
  scene.dc_file("c.iq", 250, 250);
  Dongle d;
  ASSERT_EQ(rtlsdr_set_center_freq(d.dev, 100000000), 0);
  const int n = 4096;
  const auto mag = spectrum(d.read(2 * n), n);
  const double a = mag[bin_of(250000, n)], b = mag[bin_of(-300000, n)];
  double other = 0;
  for (int k = 0; k < n; ++k) {
    if (k != bin_of(250000, n) && k != bin_of(-300000, n)) other = std::max(other, mag[k]);
  }
  // Both tones sit on whole bins and do not leak, which leaves mainly rounding error in the other
  // bins.
  EXPECT_GT(a, 20 * other);
  EXPECT_GT(b, 20 * other);
  EXPECT_NEAR(a / b, 1.0, 0.05);
}

TEST(FakeRtlsdr, NoiseHasTheSetSpread) {
  // Without a rate line the fake accepts reads at any sample rate the dongle was set to.
  Scene scene("noise 12\n");
  Dongle d;
  const auto bytes = d.read(200000);
  double sum[2] = {0, 0}, sq[2] = {0, 0};
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    const double x = bytes[k] - 127.5;
    sum[k % 2] += x;
    sq[k % 2] += x * x;
  }
  for (int c = 0; c < 2; ++c) {
    const double n = bytes.size() / 2.0;
    const double mean = sum[c] / n;
    const double sd = std::sqrt(sq[c] / n - mean * mean);
    EXPECT_NEAR(mean, 0.0, 0.3) << c;
    EXPECT_NEAR(sd, 12.0, 0.4) << c;  // quantisation adds about 1/12 in variance
  }
}

TEST(FakeRtlsdr, DevicesRateAndBusyDongles) {
  Scene scene("devices 2\nrate 2048000\n");
  EXPECT_EQ(rtlsdr_get_device_count(), 2u);
  rtlsdr_dev_t* dev = nullptr;
  EXPECT_LT(rtlsdr_open(&dev, 2), 0);
  Dongle first(0);
  EXPECT_EQ(rtlsdr_open(&dev, 0), -6);  // already open
  EXPECT_EQ(rtlsdr_set_freq_correction(first.dev, 0), -2);  // unchanged value
  // The refused rate leaves the earlier one in place, which the last read of this test depends on.
  EXPECT_LT(rtlsdr_set_sample_rate(first.dev, 100), 0);
  // 2400000 is a rate the driver accepts, so opening succeeds and only the read fails, for not
  // matching the scene.
  Dongle other_rate(1, 2400000);
  int rc = 0;
  other_rate.read(512, &rc);
  EXPECT_NE(rc, 0);
  first.read(512, &rc);
  EXPECT_EQ(rc, 0);
}

TEST(FakeRtlsdr, FaultsTriggerOnTheRightRead) {
  Scene scene("devices 2\nfault 1 pipe-after 2\nfault 0 stall-after 1\nfault 1 tune-fail-above 1766000000\n");
  {
    Dongle d(1);
    int rc = 0;
    for (int k = 1; k <= 4; ++k) {
      d.read(512, &rc);
      // The third read sets off the fault and the handle then stays failed, so the fourth returns
      // -9 too.
      EXPECT_EQ(rc, k <= 2 ? 0 : -9) << "read " << k;
    }
  }
  {
    Dongle d(1);  // reopened: clean again
    int rc = 1;
    d.read(512, &rc);
    EXPECT_EQ(rc, 0);
    // The tuner's own refusal, not a USB error; the last frequency stays.
    EXPECT_EQ(rtlsdr_set_center_freq(d.dev, 1766000000u), 0);
    EXPECT_EQ(rtlsdr_set_center_freq(d.dev, 1805000000u), -1);
    EXPECT_EQ(rtlsdr_get_center_freq(d.dev), 1766000000u);
  }
  Dongle d(0);
  int rc = 1;
  d.read(512, &rc);
  EXPECT_EQ(rc, 0);
  // This is the second read on dongle 0, the one that stall-after 1 holds.
  auto stalled = std::async(std::launch::async, [&] {
    int r = 0;
    d.read(512, &r);
    return r;
  });
  EXPECT_EQ(stalled.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  fake_rtlsdr_bus_reset(1);  // another dongle's reset changes nothing
  EXPECT_EQ(stalled.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  fake_rtlsdr_bus_reset(0);  // as the kernel ends transfers on a reset
  EXPECT_NE(stalled.get(), 0);
  // The stall matches only read 2, so read 3 on the same handle succeeds.
  d.read(512, &rc);
  EXPECT_EQ(rc, 0);
  fake_rtlsdr_state st{};
  // Closed by hand so that the count can be checked afterwards; the published state outlives the
  // handle.
  rtlsdr_close(d.dev);
  d.dev = nullptr;
  ASSERT_EQ(fake_rtlsdr_get_state(0, &st), 0);
  EXPECT_EQ(st.closed_mid_read, 0u);
}

TEST(FakeRtlsdr, ClosingUnderAPendingReadIsCounted) {
  Scene scene("fault 0 stall-after 0\n");
  Dongle d(0);
  auto stalled = std::async(std::launch::async, [&] {
    int r = 0;
    d.read(512, &r);
    return r;
  });
  fake_rtlsdr_state st{};
  // Waits up to about five seconds for the other thread to enter its read. The count is published
  // before the read blocks, and opening reset it to 0, so an earlier test's value cannot end the
  // loop.
  for (int i = 0; i < 1000 && st.reads == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    fake_rtlsdr_get_state(0, &st);
  }
  ASSERT_EQ(st.reads, 1u);  // the read is under way
  // Closing wakes the stalled read and waits for it to leave before freeing the handle, so no bus
  // reset is needed here.
  rtlsdr_close(d.dev);  // the real driver would free the handle under the transfer
  d.dev = nullptr;
  EXPECT_NE(stalled.get(), 0);
  ASSERT_EQ(fake_rtlsdr_get_state(0, &st), 0);
  EXPECT_EQ(st.closed_mid_read, 1u);
}

TEST(FakeRtlsdr, ReportsTheSettingsItWasGiven) {
  // An empty scene still provides one dongle, with no sources, noise or faults.
  Scene scene("");
  Dongle d;
  ASSERT_EQ(rtlsdr_set_tuner_gain_mode(d.dev, 1), 0);
  ASSERT_EQ(rtlsdr_set_tuner_gain(d.dev, 496), 0);
  ASSERT_EQ(rtlsdr_set_center_freq(d.dev, 1500000000u), 0);
  fake_rtlsdr_state st{};
  ASSERT_EQ(fake_rtlsdr_get_state(0, &st), 0);
  EXPECT_EQ(st.open, 1);
  EXPECT_EQ(st.sample_rate, kRate);
  EXPECT_EQ(st.gain_mode, 1);
  EXPECT_EQ(st.gain, 496);
  EXPECT_EQ(st.center_freq, 1500000000u);
}

}  // namespace
}  // namespace zilvane

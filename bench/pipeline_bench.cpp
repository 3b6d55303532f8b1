// The audio pipeline's cost, side by side with the lame command-line encoder on the same
// input. 60 s of stereo pink noise go through the whole per-buffer path of the source
// stream (conversion, ten encoder calls per buffer, sending to a loopback sink) on a
// driver played by the benchmark, and through `lame` with the same settings (128 kbit/s
// constant, ReplayGain analysis on, which is lame's default). Prints:
//   - CPU per second of audio, ours and lame's, and their ratio (target: at most 1.05);
//   - the time to handle one 46080-byte buffer, median and 99th percentile, as a fraction
//     of the 261.2 ms that the buffer lasts, with every other core busy (target: p99 under
//     10%).
// With `--encode FILE` it prints instead the floor for the real-time run: the CPU time of
// the library alone encoding a raw 16-bit stereo PCM file, set up and called exactly as the
// station does (open_encoder, lame_encode_buffer_int on 1152 samples at a time), in one go;
// with `--encode FILE --paced`, ten calls at a time every 261.2 ms, as capture buffers come.
//
// The Opus encode path (resampling to 48 kHz and encoding in Ogg pages) is measured the same
// way against its libraries: the station's OpusEncode, fed one capture buffer at a time, and
// libsoxr, libopus and libogg called directly with the same settings on the same PCM, the
// pages written out once per capture buffer as OpusEncode does. The default run prints both
// on the pink noise and their ratio (target: at most 1.2); `--opus FILE` prints the two for a
// raw 16-bit stereo PCM file, for the real-time run.
//
// The loudness meter (LoudnessMeter, fed capture buffers and read once a second, as the
// station's loudness thread does) beside libebur128 doing the same (momentary, short-term,
// integrated and range, in histogram mode, read once a second) on the pink noise: CPU per
// second of audio of each, medians of 5 rounds alternating, and their figures, which must
// agree.
// Not part of the test run: tools/bench builds the release tree and runs it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <ebur128.h>
#include <ogg/ogg.h>
#include <opus.h>
#include <soxr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "stream/encoder.h"
#include "stream/loudness_meter.h"
#include "stream/opus_encode.h"
#include "stream/source_stream.h"

extern char** environ;

namespace {

constexpr int SECONDS = 60;
constexpr double BUFFER_MS = 11520 * 1000.0 / 44100;

// 60 s of 16-bit stereo pink noise (white noise through Paul Kellet's filter), the same on
// every run.
std::vector<unsigned char> pink_noise() {
  std::mt19937 random(20240611);
  std::uniform_real_distribution<double> white(-1.0, 1.0);
  const std::size_t frames = 44100u * SECONDS;
  std::vector<unsigned char> pcm(frames * 4);
  double b[2][7] = {};
  for (std::size_t i = 0; i < frames; ++i) {
    for (int channel = 0; channel < 2; ++channel) {
      double* s = b[channel];
      double w = white(random);
      s[0] = 0.99886 * s[0] + w * 0.0555179;
      s[1] = 0.99332 * s[1] + w * 0.0750759;
      s[2] = 0.96900 * s[2] + w * 0.1538520;
      s[3] = 0.86650 * s[3] + w * 0.3104856;
      s[4] = 0.55000 * s[4] + w * 0.5329522;
      s[5] = -0.7616 * s[5] - w * 0.0168980;
      double pink = s[0] + s[1] + s[2] + s[3] + s[4] + s[5] + s[6] + w * 0.5362;
      s[6] = w * 0.115926;
      auto sample = static_cast<std::int16_t>(std::clamp(pink * 0.11 * 32767, -32768.0, 32767.0));
      pcm[i * 4 + channel * 2] = static_cast<unsigned char>(sample & 0xFF);
      pcm[i * 4 + channel * 2 + 1] = static_cast<unsigned char>((sample >> 8) & 0xFF);
    }
  }
  return pcm;
}

// A wave-in driver that hands the queued buffers back filled from the benchmark's PCM, on
// the benchmark's thread, when told to.
class ReplayWaveIn final : public platform::WaveInDriver {
 public:
  MMRESULT open(HWAVEIN* handle, UINT, const WAVEFORMATEX*, platform::WaveInProc callback, DWORD_PTR instance,
                DWORD) override {
    callback_ = callback;
    instance_ = instance;
    *handle = reinterpret_cast<HWAVEIN>(&token_);
    return MMSYSERR_NOERROR;
  }
  MMRESULT prepare_header(HWAVEIN, WAVEHDR* header, UINT) override {
    header->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
  }
  MMRESULT unprepare_header(HWAVEIN, WAVEHDR* header, UINT) override {
    header->dwFlags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
  }
  MMRESULT add_buffer(HWAVEIN, WAVEHDR* header, UINT) override {
    queue_.push_back(header);
    return MMSYSERR_NOERROR;
  }
  MMRESULT start(HWAVEIN) override { return MMSYSERR_NOERROR; }
  MMRESULT stop(HWAVEIN) override { return MMSYSERR_NOERROR; }
  MMRESULT reset(HWAVEIN) override {
    while (!queue_.empty()) hand_back(nullptr);
    return MMSYSERR_NOERROR;
  }
  MMRESULT close(HWAVEIN) override { return MMSYSERR_NOERROR; }
  UINT device_count() override { return 1; }
  std::optional<std::string> device_name(UINT) override { return "replay"; }

  // Fills the oldest queued buffer from pcm and hands it back: the whole of one buffer's
  // handling runs inside this call.
  void hand_back(const unsigned char* pcm) {
    WAVEHDR* header = queue_.front();
    queue_.pop_front();
    if (pcm) {
      std::memcpy(header->lpData, pcm, header->dwBufferLength);
      header->dwBytesRecorded = header->dwBufferLength;
    }
    callback_(reinterpret_cast<HWAVEIN>(&token_), WIM_DATA, instance_, reinterpret_cast<DWORD_PTR>(header), 0);
  }

 private:
  int token_ = 0;
  platform::WaveInProc callback_ = nullptr;
  DWORD_PTR instance_ = 0;
  std::deque<WAVEHDR*> queue_;
};

// A SHOUTcast server stand-in on loopback: the source port answers the password with OK2
// and then reads and discards everything; the base port takes the song request.
class Sink {
 public:
  Sink() {
    for (int attempt = 0; attempt < 100 && base_port_ == 0; ++attempt) {
      SOCKET source = listen_on(0);
      std::uint16_t port = port_of(source);
      SOCKET song = port > 1024 ? listen_on(static_cast<std::uint16_t>(port - 1)) : INVALID_SOCKET;
      if (song == INVALID_SOCKET) {
        closesocket(source);
        continue;
      }
      source_ = source;
      song_ = song;
      base_port_ = static_cast<std::uint16_t>(port - 1);
    }
    source_thread_ = std::thread([this] { serve_source(); });
    song_thread_ = std::thread([this] { serve_song(); });
  }
  ~Sink() {
    stop_ = true;
    ::shutdown(source_, SHUT_RDWR);
    ::shutdown(song_, SHUT_RDWR);
    source_thread_.join();
    song_thread_.join();
    closesocket(source_);
    closesocket(song_);
  }
  std::uint16_t base_port() const { return base_port_; }
  std::size_t received() const { return received_; }

 private:
  static SOCKET listen_on(std::uint16_t port) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 4) != 0) {
      closesocket(s);
      return INVALID_SOCKET;
    }
    return s;
  }
  static std::uint16_t port_of(SOCKET s) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }
  void serve_source() {
    std::vector<char> chunk(65536);
    while (!stop_) {
      SOCKET c = ::accept(source_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      bool answered = false;
      for (;;) {
        long got = ::recv(c, chunk.data(), chunk.size(), 0);
        if (got <= 0) break;
        if (!answered) {
          ::send(c, "OK2\r\nicy-caps:11\r\n\r\n", 20, 0);
          answered = true;
        }
        received_ += static_cast<std::size_t>(got);
      }
      closesocket(c);
    }
  }
  void serve_song() {
    while (!stop_) {
      SOCKET c = ::accept(song_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      char ignored[1024];
      while (::recv(c, ignored, sizeof ignored, 0) > 0) {
      }
      closesocket(c);
    }
  }

  SOCKET source_ = INVALID_SOCKET;
  SOCKET song_ = INVALID_SOCKET;
  std::uint16_t base_port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> received_{0};
  std::thread source_thread_;
  std::thread song_thread_;
};

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct PipelineRun {
  double cpu_seconds = 0;
  std::vector<double> buffer_ms;
};

// One pass of the whole input through a freshly opened stream.
PipelineRun run_pipeline(const std::vector<unsigned char>& pcm, Sink& sink) {
  ReplayWaveIn driver;
  SourceStream stream(driver);
  stream.endpoint.host = "127.0.0.1";
  stream.endpoint.port = sink.base_port();
  stream.endpoint.password = "bench";
  stream.open(0);
  stream.start_capture();
  PipelineRun run;
  const std::size_t buffers = pcm.size() / CAPTURE_BUFFER_SIZE;
  run.buffer_ms.reserve(buffers);
  double cpu_start = thread_cpu_seconds();
  for (std::size_t i = 0; i < buffers; ++i) {
    auto start = std::chrono::steady_clock::now();
    driver.hand_back(pcm.data() + i * CAPTURE_BUFFER_SIZE);
    run.buffer_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  run.cpu_seconds = thread_cpu_seconds() - cpu_start;
  stream.close();
  return run;
}

// CPU seconds (user and system) of one run of the lame command-line encoder.
double run_lame(const std::string& input, const std::string& output) {
  const char* argv[] = {"lame", "-r", "-s", "44.1", "--signed", "--little-endian", "-b", "128", "--cbr",
                        "--quiet", input.c_str(), output.c_str(), nullptr};
  // Its notes on standard error (about raw input through libsndfile) are not wanted here.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, "lame", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot run lame (Debian's lame package)\n");
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "lame failed\n");
    std::exit(1);
  }
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  auto at = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size()))) - 1;
  return values[std::min(at, values.size() - 1)];
}

// The whole of a file, or an exit with a message.
std::vector<unsigned char> read_file(const char* path) {
  std::vector<unsigned char> pcm;
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(1);
  }
  unsigned char chunk[65536];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, f)) > 0;) pcm.insert(pcm.end(), chunk, chunk + got);
  std::fclose(f);
  return pcm;
}

// The direct library encode of a raw PCM file: the samples are converted beforehand, so
// that only the encoder calls are timed. Prints the seconds of audio, the CPU seconds of the
// calls and the bytes of MP3 they gave. Paced: a buffer's ten calls at a time, each group
// on the real-time clock's next buffer boundary.
int encode_file(const char* path, bool paced) {
  const std::vector<unsigned char> pcm = read_file(path);
  const std::size_t frames = pcm.size() / 4;
  std::vector<std::int32_t> left, right;
  append_samples(pcm.data(), frames, left, right);
  lame_global_flags* encoder = nullptr;
  if (!open_encoder(encoder)) {
    std::fprintf(stderr, "the encoder cannot be set up\n");
    return 1;
  }
  std::vector<unsigned char> output(OUTPUT_BUFFER_SIZE);
  std::size_t bytes = 0;
  const std::size_t buffer_frames = CAPTURE_BUFFER_SIZE / 4;
  auto next = std::chrono::steady_clock::now();
  double start = thread_cpu_seconds();
  for (std::size_t at = 0; at + FRAME_SAMPLES <= frames; at += FRAME_SAMPLES) {
    if (paced && at % buffer_frames == 0) {
      std::this_thread::sleep_until(next);
      next += std::chrono::microseconds(static_cast<long>(buffer_frames * 1000000 / 44100));
    }
    int got = lame_encode_buffer_int(encoder, left.data() + at, right.data() + at, FRAME_SAMPLES, output.data(),
                                     OUTPUT_BUFFER_SIZE);
    if (got > 0) bytes += static_cast<std::size_t>(got);
  }
  double cpu = thread_cpu_seconds() - start;
  close_encoder(encoder);
  std::printf("%.6f %.6f %zu\n", static_cast<double>(frames) / 44100, cpu, bytes);
  return 0;
}

// What one Opus encode of the whole input cost and gave.
struct OpusRun {
  double cpu_seconds = 0;
  std::size_t bytes = 0;
};

constexpr std::size_t BUFFER_FRAMES = CAPTURE_BUFFER_SIZE / 4;

// Calls encode_buffer(pcm, frames, now_ms) for each whole capture buffer of the input, in one
// go, timed on this thread's CPU clock.
template <typename Encode>
double time_buffers(const std::vector<unsigned char>& pcm, Encode encode_buffer) {
  const std::size_t buffers = pcm.size() / CAPTURE_BUFFER_SIZE;
  double start = thread_cpu_seconds();
  for (std::size_t i = 0; i < buffers; ++i)
    encode_buffer(pcm.data() + i * CAPTURE_BUFFER_SIZE, BUFFER_FRAMES, static_cast<std::int64_t>(i) * 261);
  return thread_cpu_seconds() - start;
}

// The station's Opus encode at its default bitrate, one capture buffer per call.
OpusRun opus_product(const std::vector<unsigned char>& pcm) {
  OpusEncode encode(OpusEncode::DEFAULT_KBPS, "bench");
  if (!encode.ready()) {
    std::fprintf(stderr, "the Opus encode cannot be set up\n");
    std::exit(1);
  }
  OpusRun run;
  std::vector<OggPages> runs;
  run.cpu_seconds = time_buffers(pcm, [&](const unsigned char* at, std::size_t frames, std::int64_t now_ms) {
    runs.clear();
    encode.encode(at, frames, now_ms, runs);
    for (const OggPages& pages : runs) run.bytes += pages.bytes.size();
  });
  return run;
}

// The libraries alone, set up as the station's encode sets them up: libsoxr at its high
// quality, taking the 16-bit samples as they come; libopus at the same constant bitrate in
// 20 ms frames; libogg with the two header packets, then the audio packets, the pages flushed
// at the end of each capture buffer.
OpusRun opus_library(const std::vector<unsigned char>& pcm) {
  constexpr int channels = 2;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t failed = nullptr;
  soxr_t resampler = soxr_create(44100, 48000, channels, &failed, &io, &quality, nullptr);
  int error = OPUS_OK;
  ::OpusEncoder* encoder = opus_encoder_create(48000, channels, OPUS_APPLICATION_AUDIO, &error);
  if (failed || error != OPUS_OK) {
    std::fprintf(stderr, "libsoxr or libopus cannot be set up\n");
    std::exit(1);
  }
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(OpusEncode::DEFAULT_KBPS * 1000));
  opus_encoder_ctl(encoder, OPUS_SET_VBR(0));
  opus_int32 pre_skip = 0;
  opus_encoder_ctl(encoder, OPUS_GET_LOOKAHEAD(&pre_skip));
  ogg_stream_state ogg{};
  ogg_stream_init(&ogg, 1);
  OpusRun run;
  ogg_page page;
  auto flush = [&] {
    while (ogg_stream_flush(&ogg, &page) != 0) run.bytes += static_cast<std::size_t>(page.header_len + page.body_len);
  };
  // OpusHead (19 bytes) and OpusTags, each on its own page(s).
  unsigned char head[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, channels,
                            static_cast<unsigned char>(pre_skip & 0xff), static_cast<unsigned char>(pre_skip >> 8),
                            0x80, 0xbb, 0, 0, 0, 0, 0};
  unsigned char tags[] = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 5, 0, 0, 0, 'b', 'e', 'n', 'c', 'h', 0, 0, 0, 0};
  ogg_packet packet{};
  packet.packet = head;
  packet.bytes = sizeof head;
  packet.b_o_s = 1;
  ogg_stream_packetin(&ogg, &packet);
  flush();
  packet = ogg_packet{};
  packet.packet = tags;
  packet.bytes = sizeof tags;
  packet.packetno = 1;
  ogg_stream_packetin(&ogg, &packet);
  flush();

  std::vector<float> resampled;
  std::vector<unsigned char> bytes(4000);
  std::int64_t granule = 0;
  std::int64_t packet_no = 2;
  run.cpu_seconds = time_buffers(pcm, [&](const unsigned char* at, std::size_t frames, std::int64_t) {
    const std::size_t before = resampled.size();
    const std::size_t room = frames * 2 + 1024;
    resampled.resize(before + room * channels);
    std::size_t used = 0, made = 0;
    soxr_process(resampler, at, frames, &used, resampled.data() + before, room, &made);
    resampled.resize(before + made * channels);
    std::size_t done = 0;
    for (; resampled.size() - done >= static_cast<std::size_t>(OpusEncode::FRAME_SAMPLES * channels);
         done += OpusEncode::FRAME_SAMPLES * channels) {
      opus_int32 got = opus_encode_float(encoder, resampled.data() + done, OpusEncode::FRAME_SAMPLES, bytes.data(),
                                         static_cast<opus_int32>(bytes.size()));
      if (got < 0) continue;
      granule += OpusEncode::FRAME_SAMPLES;
      packet = ogg_packet{};
      packet.packet = bytes.data();
      packet.bytes = got;
      packet.granulepos = granule;
      packet.packetno = packet_no++;
      ogg_stream_packetin(&ogg, &packet);
    }
    resampled.erase(resampled.begin(), resampled.begin() + static_cast<std::ptrdiff_t>(done));
    flush();
  });
  ogg_stream_clear(&ogg);
  opus_encoder_destroy(encoder);
  soxr_delete(resampler);
  return run;
}

// The Opus encode path of a raw PCM file, the libraries' and the station's, in three rounds
// alternating: prints the seconds of audio, then the median CPU seconds and the bytes of
// each.
int opus_file(const char* path) {
  const std::vector<unsigned char> pcm = read_file(path);
  std::vector<double> library_cpu, product_cpu;
  OpusRun library, product;
  for (int round = 0; round < 3; ++round) {
    library = opus_library(pcm);
    product = opus_product(pcm);
    library_cpu.push_back(library.cpu_seconds);
    product_cpu.push_back(product.cpu_seconds);
  }
  std::printf("%.6f %.6f %zu %.6f %zu\n", static_cast<double>(pcm.size() / 4) / 44100, percentile(library_cpu, 0.5),
              library.bytes, percentile(product_cpu, 0.5), product.bytes);
  return 0;
}

struct LoudnessRun {
  double cpu_seconds = 0;
  double integrated = 0;
  double range = 0;
};

// The station's meter on PCM in capture buffers, read after each second of audio.
LoudnessRun loudness_product(const std::vector<unsigned char>& pcm) {
  std::vector<std::int16_t> samples(pcm.size() / 2);
  std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
  const double start = thread_cpu_seconds();
  LoudnessMeter meter;
  LoudnessReading reading;
  std::size_t unread = 0;
  const std::size_t frames = samples.size() / 2;
  for (std::size_t at = 0; at < frames; at += 11520) {
    const std::size_t piece = std::min<std::size_t>(11520, frames - at);
    meter.add(samples.data() + 2 * at, piece);
    if ((unread += piece) >= 44100) {
      unread = 0;
      reading = meter.reading();
    }
  }
  reading = meter.reading();
  return {thread_cpu_seconds() - start, reading.integrated_lufs, reading.range_lu};
}

// libebur128 doing the same.
LoudnessRun loudness_library(const std::vector<unsigned char>& pcm) {
  std::vector<std::int16_t> samples(pcm.size() / 2);
  std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
  const double start = thread_cpu_seconds();
  ebur128_state* state = ebur128_init(
      2, 44100, EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_HISTOGRAM);
  double figures[4] = {};
  std::size_t unread = 0;
  const std::size_t frames = samples.size() / 2;
  auto read = [&] {
    ebur128_loudness_momentary(state, &figures[0]);
    ebur128_loudness_shortterm(state, &figures[1]);
    ebur128_loudness_global(state, &figures[2]);
    ebur128_loudness_range(state, &figures[3]);
  };
  for (std::size_t at = 0; at < frames; at += 11520) {
    const std::size_t piece = std::min<std::size_t>(11520, frames - at);
    ebur128_add_frames_short(state, samples.data() + 2 * at, piece);
    if ((unread += piece) >= 44100) {
      unread = 0;
      read();
    }
  }
  read();
  ebur128_destroy(&state);
  return {thread_cpu_seconds() - start, figures[2], figures[3]};
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || (argc == 4 && std::strcmp(argv[3], "--paced") == 0)) && std::strcmp(argv[1], "--encode") == 0)
    return encode_file(argv[2], argc == 4);
  if (argc == 3 && std::strcmp(argv[1], "--opus") == 0) return opus_file(argv[2]);
  platform::start_network();
  const int rounds = 3;
  std::vector<unsigned char> pcm = pink_noise();

  char directory[] = "/tmp/velvaronix-bench-XXXXXX";
  if (!mkdtemp(directory)) return 1;
  const std::string input = std::string(directory) + "/pink.pcm";
  const std::string output = std::string(directory) + "/pink.mp3";
  FILE* f = std::fopen(input.c_str(), "wb");
  if (!f || std::fwrite(pcm.data(), 1, pcm.size(), f) != pcm.size()) return 1;
  std::fclose(f);

  Sink sink;
  if (sink.base_port() == 0) {
    std::fprintf(stderr, "no loopback ports for the sink\n");
    return 1;
  }

  // CPU: the best of a few rounds of each, alternating, on an otherwise idle machine.
  run_pipeline(pcm, sink);  // warm-up
  double ours = 1e9, theirs = 1e9;
  for (int round = 0; round < rounds; ++round) {
    ours = std::min(ours, run_pipeline(pcm, sink).cpu_seconds);
    theirs = std::min(theirs, run_lame(input, output));
  }
  std::printf("input: %d s of stereo pink noise, 44100 Hz, 16 bit\n", SECONDS);
  std::printf("CPU per second of audio: velvaRoNix pipeline %.2f ms, lame command line %.2f ms\n",
              ours * 1000 / SECONDS, theirs * 1000 / SECONDS);
  std::printf("ratio pipeline / lame: %.3f (target at most 1.05)\n", ours / theirs);

  // The Opus encode path against its libraries: rounds alternating, the median of the
  // per-round ratios.
  std::vector<double> opus_ours, opus_theirs, opus_ratios;
  std::size_t opus_bytes[2] = {};
  for (int round = 0; round < 5; ++round) {
    OpusRun library = opus_library(pcm);
    OpusRun product = opus_product(pcm);
    opus_ours.push_back(product.cpu_seconds);
    opus_theirs.push_back(library.cpu_seconds);
    opus_ratios.push_back(product.cpu_seconds / library.cpu_seconds);
    opus_bytes[0] = product.bytes;
    opus_bytes[1] = library.bytes;
  }
  std::printf("Opus encode (44.1 to 48 kHz, %d kbit/s, Ogg pages), CPU per second of audio, medians of 5: "
              "velvaRoNix %.2f ms, libsoxr + libopus + libogg directly %.2f ms (%zu and %zu bytes)\n",
              OpusEncode::DEFAULT_KBPS, percentile(opus_ours, 0.5) * 1000 / SECONDS,
              percentile(opus_theirs, 0.5) * 1000 / SECONDS, opus_bytes[0], opus_bytes[1]);
  std::printf("ratio Opus encode / libraries: %.3f (median; target at most 1.2)\n", percentile(opus_ratios, 0.5));

  // The loudness meter beside libebur128.
  std::vector<double> loudness_ours, loudness_theirs;
  LoudnessRun loudness[2];
  for (int round = 0; round < 5; ++round) {
    loudness[0] = loudness_product(pcm);
    loudness[1] = loudness_library(pcm);
    loudness_ours.push_back(loudness[0].cpu_seconds);
    loudness_theirs.push_back(loudness[1].cpu_seconds);
  }
  std::printf("loudness meter, CPU per second of audio, medians of 5: velvaRoNix %.3f ms "
              "(integrated %.2f LUFS, range %.2f LU), libebur128 %.3f ms (%.2f LUFS, %.2f LU); ratio %.3f\n",
              percentile(loudness_ours, 0.5) * 1000 / SECONDS, loudness[0].integrated, loudness[0].range,
              percentile(loudness_theirs, 0.5) * 1000 / SECONDS, loudness[1].integrated, loudness[1].range,
              percentile(loudness_ours, 0.5) / percentile(loudness_theirs, 0.5));

  // Per-buffer time with every other core busy.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<bool> spin{true};
  std::vector<std::thread> spinners;
  for (unsigned i = 0; i + 1 < cores; ++i)
    spinners.emplace_back([&spin] {
      volatile unsigned long x = 0;
      while (spin.load(std::memory_order_relaxed)) x = x * 2862933555777941757ul + 3037000493ul;
    });
  PipelineRun loaded = run_pipeline(pcm, sink);
  spin = false;
  for (auto& t : spinners) t.join();
  double median = percentile(loaded.buffer_ms, 0.5);
  double p99 = percentile(loaded.buffer_ms, 0.99);
  std::printf("per buffer (%zu buffers, %u other cores busy): median %.2f ms = %.2f%% of %.1f ms, "
              "p99 %.2f ms = %.2f%% (target p99 under 10%%)\n",
              loaded.buffer_ms.size(), cores - 1, median, median * 100 / BUFFER_MS, BUFFER_MS, p99,
              p99 * 100 / BUFFER_MS);
  std::printf("bytes received by the sink: %zu\n", sink.received());

  std::remove(input.c_str());
  std::remove(output.c_str());
  rmdir(directory);
  return 0;
}

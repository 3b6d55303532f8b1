#include "stream/destination.h"

#include <algorithm>

#include "log/event_log.h"
#include "platform/backoff.h"
#include "platform/clock.h"
#include "stream/opus_encode.h"

const char* destination_kind_text(DestinationKind kind) {
  switch (kind) {
    case DestinationKind::Shoutcast1: return "shoutcast1";
    case DestinationKind::Icecast2: return "icecast2";
    case DestinationKind::Archive: return "archive";
  }
  return "unknown";
}

const char* codec_text(Codec codec) { return codec == Codec::Opus ? "opus" : "mp3"; }

const char* destination_state_text(Destination::State state) {
  switch (state) {
    case Destination::State::Closed: return "closed";
    case Destination::State::Connecting: return "connecting";
    case Destination::State::Connected: return "connected";
    case Destination::State::Retrying: return "retrying";
    case Destination::State::Refused: return "refused";
  }
  return "unknown";
}

const char* destination_state_text(DestinationKind kind, Destination::State state) {
  if (kind != DestinationKind::Archive) return destination_state_text(state);
  switch (state) {
    case Destination::State::Connected: return "recording";
    case Destination::State::Connecting: return "starting";
    default: return "paused";
  }
}

bool OutputSettings::operator==(const OutputSettings& other) const {
  return kind == other.kind && address == other.address && port == other.port && mount == other.mount &&
         user == other.user && password == other.password && name == other.name &&
         description == other.description && url == other.url && genre == other.genre &&
         directory == other.directory && days == other.days && tls == other.tls && codec == other.codec &&
         (codec != Codec::Opus || kbps == other.kbps);
}

std::uint32_t FrameQueue::push(const unsigned char* bytes, std::size_t count, std::uint32_t frames) {
  // Too large for the whole queue: dropped before it is copied.
  if (count > capacity_) return frames;
  std::uint32_t dropped = 0;
  pieces_.push(Piece{std::vector<unsigned char>(bytes, bytes + count), frames, nullptr, false},
               [&dropped](const Piece& piece) { dropped += piece.frames; });
  return dropped;
}

std::uint32_t FrameQueue::push(const OggPages& run) {
  if (run.bytes.size() > capacity_) return run.packets;
  std::uint32_t dropped = 0;
  pieces_.push(Piece{run.bytes, run.packets, run.link, run.begins_link},
               [&dropped](const Piece& piece) { dropped += piece.frames; });
  return dropped;
}

bool FrameQueue::pop(std::vector<unsigned char>& piece, std::uint32_t& frames, int wait_ms) {
  std::shared_ptr<const OggLink> link;
  bool begins_link = false;
  return pop(piece, frames, link, begins_link, wait_ms);
}

bool FrameQueue::pop(std::vector<unsigned char>& piece, std::uint32_t& frames, std::shared_ptr<const OggLink>& link,
                     bool& begins_link, int wait_ms) {
  Piece taken;
  if (!pieces_.pop(taken, wait_ms)) return false;
  piece = std::move(taken.bytes);
  frames = taken.frames;
  link = std::move(taken.link);
  begins_link = taken.begins_link;
  return true;
}

std::uint32_t FrameQueue::clear() {
  std::uint32_t dropped = 0;
  pieces_.clear([&dropped](const Piece& piece) { dropped += piece.frames; });
  return dropped;
}

Destination::Destination(std::unique_ptr<Connection> connection, bool first)
    : connection_(std::move(connection)), first_(first) {}

Destination::~Destination() { stop(); }

void Destination::start() {
  if (worker_.running()) return;
  opened_once_ = false;
  // Whatever was queued before a stop is of the past.
  queue_.clear();
  {
    std::lock_guard<std::mutex> lock(text_mutex_);
    problem_.clear();
    // A title set while stopped goes out after the first open all the same.
    title_changed_ = false;
  }
  started_ms_ = platform::steady_ms();
  last_audio_ms_ = 0;
  left_connected_ms_ = 0;
  started_ = true;
  state_ = State::Connecting;
  // The name says which destination the thread drives: "dest:icecast2:/live",
  // "dest:shoutcast1:host:port", "dest:archive:DIR" (the system may keep only its start).
  std::string place = connection_->where();
  const std::size_t mount = place.find('/');
  if (connection_->kind() == DestinationKind::Icecast2 && mount != std::string::npos) place.erase(0, mount);
  worker_.start(std::string("dest:") + destination_kind_text(connection_->kind()) + ":" + place, [this] { run(); });
}

void Destination::stop() {
  if (worker_.running()) {
    // What a connected destination has queued still goes out, for a short while: until the
    // queue is empty and the piece taken last is sent (a lost connection clears the queue,
    // which ends the wait too). The drain is of bytes into a socket, which go at the system's
    // pace: its time is the system's.
    if (state_ == State::Connected) queue_.wait_drained(DRAIN_MS, platform::system_clock());
    worker_.request_stop();
    queue_.interrupt();
    connection_->abort();
    worker_.stop();
  }
  connection_->close();
  state_ = State::Closed;
  started_ = false;
  // The thread is gone: an interruption it did not take is dropped with the rest.
  queue_.clear();
  std::vector<unsigned char> none;
  std::uint32_t frames = 0;
  queue_.pop(none, frames, 0);
}

void Destination::push(const unsigned char* bytes, std::size_t count, std::uint32_t frames) {
  if (state_ != State::Connected) {
    frames_dropped_ += frames;
    return;
  }
  frames_dropped_ += queue_.push(bytes, count, frames);
}

void Destination::push(const OggPages& run) {
  if (state_ != State::Connected) {
    frames_dropped_ += run.packets;
    return;
  }
  frames_dropped_ += queue_.push(run);
}

void Destination::set_title(const std::string& title) {
  {
    std::lock_guard<std::mutex> lock(text_mutex_);
    if (title == title_ && !title_changed_) return;
    title_ = title;
    title_changed_ = true;
  }
  // A wait for audio ends, so that the title goes out as soon as the rate allows.
  queue_.interrupt();
}

std::int64_t Destination::seconds_to_next_attempt() const {
  State now = state_;
  if (now != State::Retrying && now != State::Refused) return 0;
  std::int64_t left = next_attempt_ms_ - platform::steady_ms();
  return left > 0 ? (left + 999) / 1000 : 0;
}

std::int64_t Destination::seconds_connected() const {
  if (state_ != State::Connected) return 0;
  std::int64_t since = platform::steady_ms() - connected_since_ms_;
  return since > 0 ? since / 1000 : 0;
}

std::string Destination::last_problem() const {
  std::lock_guard<std::mutex> lock(text_mutex_);
  return problem_;
}

void Destination::log(const std::string& text) const {
  if (first_)
    eventlog::log_event("%s", text.c_str());
  else
    eventlog::log_event("%s %s: %s", destination_kind_text(connection_->kind()), where_.c_str(), text.c_str());
}

std::string Destination::login_line() const {
  if (first_)
    return "login to " + where_ + (login_detail_.empty() ? std::string() : " (" + login_detail_ + ")");
  return login_detail_.empty() ? std::string("login") : "login to " + login_detail_;
}

bool Destination::send_piece(const std::vector<unsigned char>& piece, const std::shared_ptr<const OggLink>& link,
                             bool begins_link) {
  bool sent = true;
  if (link) {
    if (connection_->starts_afresh()) link_sent_.reset();
    // A run of a link the connection has not had the headers of: the headers go first,
    // unless the run begins with them itself.
    if (link != link_sent_) {
      if (!begins_link) {
        sent = connection_->send(link->headers.data(), link->headers.size());
        if (sent) bytes_sent_ += link->headers.size();
      }
      link_sent_ = sent ? link : nullptr;
    }
  }
  if (sent) sent = connection_->send(piece.data(), piece.size());
  if (sent) {
    bytes_sent_ += piece.size();
    last_audio_ms_ = platform::steady_ms();
  }
  queue_.done();
  return sent;
}

void Destination::send_title() {
  std::string title;
  {
    std::lock_guard<std::mutex> lock(text_mutex_);
    title = title_;
    title_changed_ = false;
  }
  // Ogg carries the title in its stream's tags.
  if (connection_->codec() == Codec::Opus) return;
  last_title_ms_ = platform::steady_ms();
  const bool sent = connection_->send_title(title, worker_.stop_flag());
  // Files carry no title: nothing to say.
  if (archive()) return;
  if (first_)
    log(sent ? "song request sent" : "song request not sent");
  else
    log(sent ? "title sent" : "title not sent");
}

void Destination::run() {
  platform::Backoff backoff({FIRST_RETRY_MS, 2, LONGEST_RETRY_MS, LASTING_LOGIN_MS});
  while (!worker_.stopping()) {
    state_ = State::Connecting;
    where_ = connection_->where();
    login_detail_ = connection_->login_detail();
    const Opened opened = connection_->open(worker_.stop_flag());
    if (worker_.stopping()) break;
    if (opened) {
      if (opened_once_) ++reconnects_;
      opened_once_ = true;
      {
        std::lock_guard<std::mutex> lock(text_mutex_);
        problem_.clear();
      }
      connected_since_ms_ = platform::steady_ms();
      log(archive() ? "recording to " + connection_->file() : login_line() + " succeeded");
      // Audio is queued from now on; every login tells the listeners the title anew before
      // the first of it goes out.
      link_sent_.reset();
      state_ = State::Connected;
      send_title();
      bool lost = false;
      std::vector<unsigned char> piece;
      std::shared_ptr<const OggLink> link;
      bool begins_link = false;
      std::int64_t hang_up_checked_ms = platform::steady_ms();
      while (!worker_.stopping() && !lost) {
        // A server that closed the connection is noticed within about a second, also while
        // no audio goes out, instead of the connection showing as up for as long as nothing
        // is sent.
        if (platform::steady_ms() - hang_up_checked_ms >= HANG_UP_CHECK_MS) {
          hang_up_checked_ms = platform::steady_ms();
          if (connection_->hung_up()) {
            lost = true;
            break;
          }
        }
        bool title_waiting;
        {
          std::lock_guard<std::mutex> lock(text_mutex_);
          title_waiting = title_changed_;
        }
        const std::int64_t title_due = last_title_ms_ + TITLE_INTERVAL_MS - platform::steady_ms();
        if (title_waiting && title_due <= 0) {
          send_title();
          continue;
        }
        std::uint32_t frames = 0;
        if (queue_.pop(piece, frames, link, begins_link, title_waiting ? static_cast<int>(title_due) : 1000))
          lost = !send_piece(piece, link, begins_link);
      }
      left_connected_ms_ = platform::steady_ms();
      if (worker_.stopping()) break;
      state_ = State::Retrying;
      const std::string why = connection_->loss_text();
      {
        std::lock_guard<std::mutex> lock(text_mutex_);
        problem_ = why;
      }
      log(first_ ? "connection to " + where_ + " lost: " + why
                 : (archive() ? "cannot write: " : "connection lost: ") + why);
      connection_->close();
      frames_dropped_ += queue_.clear();
      backoff.succeeded_for(platform::steady_ms() - connected_since_ms_);
    } else {
      const std::string why = opened.reason();
      {
        std::lock_guard<std::mutex> lock(text_mutex_);
        problem_ = why;
      }
      log(archive() ? "cannot write: " + why : login_line() + " failed: " + why);
      connection_->close();
    }
    // A connection with its own rule (the archive's own back-off) keeps this back-off as it is.
    const int own = connection_->retry_after_ms();
    const std::int64_t wait = own > 0 ? own : backoff.failed();
    next_attempt_ms_ = platform::steady_ms() + wait;
    state_ = opened.refused() ? State::Refused : State::Retrying;
    log((archive() ? "paused, trying again in " : "next retry in ") + std::to_string((wait + 999) / 1000) + " s");
    worker_.pause_whole(wait);
  }
  state_ = State::Closed;
}

bool Destination::on_air() const {
  const std::int64_t audio = last_audio_ms_;
  return state_ == State::Connected && audio != 0 && platform::steady_ms() - audio < ON_AIR_MS;
}

std::int64_t Destination::seconds_off_air() const {
  if (!started_ || on_air()) return 0;
  const std::int64_t audio = last_audio_ms_;
  // Never on air: since the start. Otherwise since it last was: ON_AIR_MS after its last
  // audio, or the end of that connection when it came sooner.
  std::int64_t since = started_ms_;
  if (audio != 0) {
    since = audio + ON_AIR_MS;
    const std::int64_t left = left_connected_ms_;
    if (left > audio && left < since) since = left;
  }
  const std::int64_t off = platform::steady_ms() - since;
  return off > 0 ? off / 1000 : 0;
}

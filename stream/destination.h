// Destinations of the encoded stream: the servers the station logs in to as a source, and
// the archive on disk. One encoder feeds them all.
//
// A Connection is what a destination speaks (SHOUTcast v1, Icecast2, files). A Destination
// drives one Connection on a thread of its own: it opens it, feeds it the encoded frames from
// a bounded queue, sends the title, and after a failure closes it and opens it again after a
// back-off. The capture callback only appends to the queues, so a destination that is down,
// refused or stalled never delays or gaps the others.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/outbound.h"
#include "platform/bounded_queue.h"
#include "platform/worker.h"
#include "text/result.h"

struct OggLink;
struct OggPages;

enum class DestinationKind { Shoutcast1, Icecast2, Archive };
// "shoutcast1", "icecast2", "archive": the words of settings/outputs and status.json.
const char* destination_kind_text(DestinationKind kind);

// What a destination is fed: the shared MP3 encode (stream/encoder.h), or the Opus encode at
// its bitrate (stream/opus_encode.h). SHOUTcast v1 servers take MP3 only.
enum class Codec { Mp3, Opus };
// "mp3", "opus": the words of settings/outputs and status.json.
const char* codec_text(Codec codec);

// One destination as the operator sets it up (a line of settings/outputs, or the server
// form for the first one). Fields that a kind does not use stay empty.
struct OutputSettings {
  DestinationKind kind = DestinationKind::Shoutcast1;
  std::string address;          // servers
  std::uint32_t port = 0;       // servers: the base port (SHOUTcast v1) or the port (Icecast2)
  std::string mount;            // Icecast2: begins with "/"
  std::string user;             // Icecast2: empty means "source"
  std::string password;         // servers; never logged or shown
  std::string name;             // Icecast2's ice-name, ice-description, ice-url, ice-genre
  std::string description;
  std::string url;
  std::string genre;
  std::string directory;        // archive: empty means home/archive
  int days = 7;                 // archive: files older than this many days are removed
  TlsPolicy tls;                // Icecast2: TLS to the server, verified by the trust store or a pin
  Codec codec = Codec::Mp3;     // Icecast2 and archive
  int kbps = 96;                // Opus: the bitrate in kbit/s

  bool operator==(const OutputSettings& other) const;
};

// What Connection::open did: ok, or failed with the reason in words, and then whether the
// failure is the peer's refusal (it answered, and said no: a wrong password, a mount in
// use) rather than the peer being out of reach.
class Opened : public Result {
 public:
  // Ok.
  Opened() = default;
  // Out of reach (no connection, no answer, cancelled, a file that cannot be made).
  static Opened failure(std::string reason) { return Opened(Result::failure(std::move(reason)), false); }
  // Refused by the peer.
  static Opened refusal(std::string reason) { return Opened(Result::failure(std::move(reason)), true); }

  bool refused() const { return refused_; }

 private:
  Opened(Result failed, bool refused) : Result(std::move(failed)), refused_(refused) {}

  bool refused_ = false;
};

// What a destination speaks. Every call comes from its Destination's thread, except abort,
// which any thread may call.
class Connection {
 public:
  virtual ~Connection() = default;

  virtual DestinationKind kind() const = 0;
  // For the log and the status: "host:port", "host:port/mount", or the archive's directory.
  // Never a password.
  virtual std::string where() const = 0;
  // Where the login goes when that is not where itself, for the login's log lines: "source
  // port 8001" for a SHOUTcast v1 server, whose where is the base port the operator typed;
  // empty for the others.
  virtual std::string login_detail() const { return std::string(); }

  // Connects and logs in (a server) or opens the current file (the archive). Every wait
  // ends within about 50 ms once give_up is set. A failure says why in words ("wrong user
  // or password", "mount in use", "no connection", ...) and whether it is a refusal.
  virtual Opened open(const std::atomic<bool>& give_up) = 0;

  // Sends (or writes) bytes of whole MP3 frames, or of whole Ogg pages; blocks at most the
  // connection's send time-out. False when the connection is lost; loss_text then says why.
  virtual bool send(const unsigned char* bytes, std::size_t count) = 0;
  virtual std::string loss_text() const = 0;

  // Tells the listeners the title; called after every open and when the title changes.
  // True when it went out. Its result never ends the connection.
  virtual bool send_title(const std::string& title, const std::atomic<bool>& give_up) = 0;

  // From any thread: makes a send that is blocked now, and every later one, return at once.
  virtual void abort() = 0;
  // Closes what open made; the next open starts afresh.
  virtual void close() = 0;

  // How long to wait before the next open after a failed one, when the connection has its
  // own rule (the archive's back-off up to 5 min after a write error); 0: the usual back-off.
  virtual int retry_after_ms() const { return 0; }

  // Whether the peer has closed the open connection (or it failed): a look at the socket
  // that never waits. A source's server says nothing after the login; what may still follow
  // its answer is read and dropped, as the sends do.
  // The destination's thread asks while it has nothing to send, so a server that hung up is
  // noticed within about a second even when no audio flows. Files: never.
  virtual bool hung_up() { return false; }

  // The file being written while open (the archive's current file, "2026-12-22_10.mp3");
  // empty for a server. From any thread.
  virtual std::string file() const { return std::string(); }

  // Whether the connection to the server is made with TLS (it then never goes plain). Files
  // and SHOUTcast v1 servers: never.
  virtual bool encrypted() const { return false; }

  // What the connection is fed. An Opus connection carries the title in the stream (each
  // title a new chained link): send_title is not called for it.
  virtual Codec codec() const { return Codec::Mp3; }
  // Ogg only, asked before each run of pages is sent: whether the next send begins afresh
  // (the archive's next hour, a new file), so the link's headers must go first again.
  virtual bool starts_afresh() { return false; }
};

// A bounded queue of encoded pieces (each piece whole MP3 frames, or a run of Ogg pages with
// the link it belongs to), filled by the capture callback and emptied by the destination's
// thread. Pushing never waits on the taker: a full queue drops its oldest pieces. All calls
// are safe from any thread.
class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity_bytes) : pieces_(capacity_bytes, &Piece::weight), capacity_(capacity_bytes) {}
  // Appends a piece of `frames` MP3 frames. Returns the frames dropped to make room
  // (oldest first); a piece larger than the whole capacity is dropped itself.
  std::uint32_t push(const unsigned char* bytes, std::size_t count, std::uint32_t frames);
  // Appends a run of Ogg pages; its packets count as its frames.
  std::uint32_t push(const OggPages& run);
  // Takes the oldest piece into `piece`, waiting at most wait_ms for one. False when none came.
  bool pop(std::vector<unsigned char>& piece, std::uint32_t& frames, int wait_ms);
  // The same, with the Ogg link of the piece (null for MP3) and whether the piece begins
  // with the link's headers.
  bool pop(std::vector<unsigned char>& piece, std::uint32_t& frames, std::shared_ptr<const OggLink>& link,
           bool& begins_link, int wait_ms);
  // Drops every piece; returns the frames dropped.
  std::uint32_t clear();
  // Ends the wait of a pop in progress at once (or of the next one, when none is waiting): it
  // returns false. The destination's thread uses it on stop and on a new title.
  void interrupt() { pieces_.interrupt(); }
  std::size_t bytes() const { return pieces_.weight(); }
  // The taker has sent (or failed to send) the piece it took last.
  void done() { pieces_.done(); }
  // Waits until nothing is queued and the piece taken last is done, at most timeout_ms on
  // the clock given. True when drained.
  bool wait_drained(std::int64_t timeout_ms, platform::Clock& on) { return pieces_.wait_drained(timeout_ms, on); }

 private:
  struct Piece {
    std::vector<unsigned char> bytes;
    std::uint32_t frames = 0;
    std::shared_ptr<const OggLink> link;
    bool begins_link = false;
    static std::size_t weight(const Piece& piece) { return piece.bytes.size(); }
  };
  platform::BoundedQueue<Piece> pieces_;
  const std::size_t capacity_;
};

class Destination {
 public:
  enum class State : int { Closed, Connecting, Connected, Retrying, Refused };
  // About two seconds of the 128 kbit/s stream.
  static constexpr std::size_t QUEUE_BYTES = 32 * 1024;
  // Title updates go out at most once in this time; the last one wins.
  static constexpr int TITLE_INTERVAL_MS = 2000;
  // The back-off after a failure: the first pause, doubling up to the longest, and back to
  // the first once a connection has lasted LASTING_LOGIN_MS.
  static constexpr int FIRST_RETRY_MS = 1000;
  static constexpr int LONGEST_RETRY_MS = 30000;
  static constexpr int LASTING_LOGIN_MS = 30000;
  // How long stop lets a connected destination send what is queued before it cuts it off.
  static constexpr int DRAIN_MS = 1000;
  // While connected, the connection is asked this often whether the server hung up.
  static constexpr int HANG_UP_CHECK_MS = 1000;

  // first: the stream's own server (the server form's), whose log lines carry no kind
  // ("login to host:8000 (source port 8001) succeeded"); the others say their kind and place
  // first ("icecast2 host:8000/live: login succeeded", "shoutcast1 host:8000: login to source
  // port 8001 succeeded").
  explicit Destination(std::unique_ptr<Connection> connection, bool first = false);
  ~Destination();  // stops first
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  // Starts the thread (opening at once); stop cancels a pending retry or an open in progress
  // within about 50 ms, joins the thread and closes the connection.
  void start();
  void stop();

  // From the capture callback: never waits on the network. While the destination is not
  // connected the piece is dropped; a full queue drops its oldest pieces. Both are counted
  // in frames_dropped.
  void push(const unsigned char* bytes, std::size_t count, std::uint32_t frames);
  // The same for a run of Ogg pages. The destination sends a link's audio only after that
  // link's headers: a login (or a connection that starts afresh) that meets a link mid-way,
  // or a queue that dropped the link's first run, sends the link's headers first.
  void push(const OggPages& run);
  // The title to send now and after every later open (any thread).
  void set_title(const std::string& title);

  const Connection& connection() const { return *connection_; }
  State state() const { return state_; }
  std::int64_t seconds_to_next_attempt() const;  // while Retrying or Refused, else 0
  std::int64_t seconds_connected() const;        // while Connected, else 0
  // Audio reaches it: Connected, and audio bytes went out within the last ON_AIR_MS. What the
  // station calls on air also asks that the audio is the capture's (on_air in
  // stream/source_stream.h); the status and the metrics use that.
  static constexpr int ON_AIR_MS = 5000;
  bool on_air() const;
  // Since when it is not on air, in seconds: since it was started when it never was, since it
  // last was otherwise; 0 while on air or while stopped.
  std::int64_t seconds_off_air() const;
  std::uint32_t reconnects() const { return reconnects_; }  // opens after the first
  std::uint64_t bytes_sent() const { return bytes_sent_; }
  std::uint64_t frames_dropped() const { return frames_dropped_; }
  // The last failure or loss in words, empty while none happened since the last open.
  std::string last_problem() const;

 private:
  void run();
  // Sends one piece (after its link's headers, when the connection has not had them); false
  // when the connection was lost on it.
  bool send_piece(const std::vector<unsigned char>& piece, const std::shared_ptr<const OggLink>& link,
                  bool begins_link);
  // Sends the title waiting, if any, and logs whether it went out.
  void send_title();
  // A log line in the shape of this destination: "text" for the first, "kind where: text"
  // for the others (the first's where is part of its own lines).
  void log(const std::string& text) const;
  // The archive speaks of files, not of logins (stream/archive_writer.h).
  bool archive() const { return connection_->kind() == DestinationKind::Archive; }
  // The start of a login's log line: "login to host:8000 (source port 8001)" for the first,
  // "login" or "login to source port 8001" for the others.
  std::string login_line() const;

  std::unique_ptr<Connection> connection_;
  const bool first_;
  std::string where_;  // the thread's own: the connection's, read at each open
  std::string login_detail_;  // the thread's own: the connection's, read at each open
  FrameQueue queue_{QUEUE_BYTES};
  platform::Worker worker_;  // "dest:KIND:PLACE"
  std::atomic<State> state_{State::Closed};
  std::atomic<std::int64_t> next_attempt_ms_{0};
  std::atomic<std::int64_t> connected_since_ms_{0};
  std::atomic<std::uint32_t> reconnects_{0};
  std::atomic<std::uint64_t> bytes_sent_{0};
  std::atomic<std::uint64_t> frames_dropped_{0};
  std::atomic<std::int64_t> started_ms_{0};       // when start was called
  std::atomic<std::int64_t> last_audio_ms_{0};    // when audio bytes last went out; 0: never
  std::atomic<std::int64_t> left_connected_ms_{0};  // when the last connection ended
  std::atomic<bool> started_{false};              // between start and stop
  bool opened_once_ = false;          // the thread's own: since start
  std::int64_t last_title_ms_ = 0;    // the thread's own: when the last title went out
  // The thread's own: the Ogg link whose headers the connection has had since its open.
  std::shared_ptr<const OggLink> link_sent_;
  mutable std::mutex text_mutex_;  // guards title_, title_changed_ and problem_
  std::string title_ = "Unnamed Song";
  bool title_changed_ = false;
  std::string problem_;
};

const char* destination_state_text(Destination::State state);
// The state's word for status.json in the kind's own terms: a server's as above; the
// archive's "recording" (Connected), "starting" (Connecting) and "paused" (every other).
const char* destination_state_text(DestinationKind kind, Destination::State state);

// A destination's figures at one moment, for the status page and status.json (never a
// password).
struct DestinationFigures {
  DestinationKind kind = DestinationKind::Shoutcast1;
  std::string where;
  Destination::State state = Destination::State::Closed;
  std::int64_t connected_for = 0;    // seconds
  std::int64_t next_attempt_in = 0;  // seconds
  std::uint64_t bytes_sent = 0;
  std::uint32_t reconnects = 0;
  std::uint64_t frames_dropped = 0;
  std::string problem;               // Destination::last_problem
  std::string file;                  // Connection::file: the archive's file being written
  bool on_air = false;               // on_air of stream/source_stream.h
  std::int64_t off_air_for = 0;      // seconds, Destination::seconds_off_air
  // Listeners on the server's mount as the server last published them; -1 when not known
  // (a server that publishes none, or not asked yet).
  std::int64_t listeners = -1;
  // Whether the destination is set to speak TLS to its server.
  bool encrypted = false;
  // What it is fed, and at what bitrate in kbit/s (MP3: the encoder's 128).
  Codec codec = Codec::Mp3;
  int kbps = 128;
};

// The connection for one further destination: an Icecast2 mount (stream/icecast_endpoint.h),
// a SHOUTcast v1 server (stream/server_endpoint.h) or the archive (stream/archive_writer.h),
// whose empty directory means home_dir/archive.
std::unique_ptr<Connection> make_connection(const OutputSettings& settings, const std::string& home_dir);

// The connection for each kind of further destination.
#include "stream/archive_writer.h"
#include "stream/destination.h"
#include "stream/icecast_endpoint.h"
#include "stream/server_endpoint.h"
#include "text/path.h"

// Chooses the class behind the Connection interface by settings.kind. An empty archive directory
// falls back to "archive" under home_dir, while a given one is used as it stands. A kind outside
// the three cases yields null.
std::unique_ptr<Connection> make_connection(const OutputSettings& settings, const std::string& home_dir) {
  switch (settings.kind) {
    case DestinationKind::Shoutcast1: return std::make_unique<ServerEndpoint>(settings);
    case DestinationKind::Icecast2: return std::make_unique<IcecastEndpoint>(settings);
    case DestinationKind::Archive:
      return std::make_unique<ArchiveWriter>(
          settings.directory.empty() ? join_path(home_dir, "archive") : settings.directory, settings.days,
          settings.codec);
  }
  return nullptr;
}

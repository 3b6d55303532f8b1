// The connection for each kind of further destination.
#include "stream/destination.h"
#include "stream/server_endpoint.h"

std::unique_ptr<Connection> make_connection(const OutputSettings& settings, const std::string& home_dir) {
  (void)home_dir;  // the archive's default place
  switch (settings.kind) {
    case DestinationKind::Shoutcast1: return std::make_unique<ServerEndpoint>(settings);
    // Icecast2 mounts and the archive are not built in yet: set_outputs leaves them out.
    case DestinationKind::Icecast2: return nullptr;
    case DestinationKind::Archive: return nullptr;
  }
  return nullptr;
}

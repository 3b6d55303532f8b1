// The connection for each kind of further destination.
#include "stream/destination.h"
#include "stream/icecast_endpoint.h"
#include "stream/server_endpoint.h"

std::unique_ptr<Connection> make_connection(const OutputSettings& settings, const std::string& home_dir) {
  (void)home_dir;  // the archive's default place
  switch (settings.kind) {
    case DestinationKind::Shoutcast1: return std::make_unique<ServerEndpoint>(settings);
    case DestinationKind::Icecast2: return std::make_unique<IcecastEndpoint>(settings);
    // The archive is not built in yet: set_outputs leaves it out.
    case DestinationKind::Archive: return nullptr;
  }
  return nullptr;
}

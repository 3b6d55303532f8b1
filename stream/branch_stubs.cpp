// TEMPORARY (branch "outputs" only): stand-ins for the stream's destination functions that
// the settings, the station and the panel call, until the fan-out lands. The lead deletes
// this file at the merge; nothing here is the real behaviour.
#include "stream/destination.h"
#include "stream/source_stream.h"

const char* destination_kind_text(DestinationKind kind) {
  switch (kind) {
    case DestinationKind::Shoutcast1:
      return "shoutcast1";
    case DestinationKind::Icecast2:
      return "icecast2";
    case DestinationKind::Archive:
      return "archive";
  }
  return "";
}

const char* destination_state_text(Destination::State state) {
  switch (state) {
    case Destination::State::Closed:
      return "closed";
    case Destination::State::Connecting:
      return "connecting";
    case Destination::State::Connected:
      return "connected";
    case Destination::State::Retrying:
      return "retrying";
    case Destination::State::Refused:
      return "refused";
  }
  return "";
}

bool OutputSettings::operator==(const OutputSettings& other) const {
  return kind == other.kind && address == other.address && port == other.port && mount == other.mount &&
         user == other.user && password == other.password && name == other.name &&
         description == other.description && url == other.url && genre == other.genre &&
         directory == other.directory && days == other.days;
}

void SourceStream::set_outputs(const std::vector<OutputSettings>&, const std::string&) {}

std::vector<DestinationFigures> SourceStream::destination_figures() const { return {}; }

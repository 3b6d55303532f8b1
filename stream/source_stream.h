// SourceStream: wave-in capture, MP3 encoding and sending to the SHOUTcast server.
#pragma once

class SourceStream {
 public:
  enum State { Closed, Opened, Capturing, Stopping };
  State state = Closed;
};

// What a panel header needs of the web server to declare its pages: the web server's types
// by name, and the one shape of a page handler, so that a header declares a handler as
// `panel::PageHandler status_callback;` without spelling the signature again. The .cpp that
// defines one spells it out and includes webserver/http_server.h for the types themselves.
#pragma once

namespace httpserver {
struct HTTP_Request;
struct HTTP_Response;
struct HTTP_Status;
}  // namespace httpserver

namespace panel {

// The callback of an HTTP_Handler (webserver/http_server.h): it gets the handler's context,
// the request target as the request line holds it, the request and the response to fill,
// and gives a status entry, or null to decline the request and leave the response untouched.
// Called from several connection threads at once.
using PageHandler = const httpserver::HTTP_Status*(void* context, const char* target,
                                                   const httpserver::HTTP_Request& request,
                                                   httpserver::HTTP_Response& response);

}  // namespace panel

// process_request and the file server.
#include "platform/static_files.h"
#include "text/path.h"
#include "webserver/http_server.h"
#include "webserver/request.h"
#include "webserver/response.h"

namespace httpserver {

const HTTP_Status* process_request(HTTP_Response& response, const HTTP_Request& request,
                                   const HTTP_Server& server) {
  std::string target;
  if (const HTTP_Status* refused = check_request_line(request.lines.front(), target, request.form.has_value()))
    return refused;
  // A form's fields reach the handlers as the target's query, as a GET of the same form
  // would bring them.
  if (request.form) target += "?" + *request.form;

  for (const HTTP_Handler& handler : server.handlers) {
    if (!handler.callback) continue;
    if (const HTTP_Status* answer = handler.callback(handler.context, target.c_str(), request, response))
      return answer;
  }

  if (target.back() == '/') {
    const std::string index = target + "index.html";
    const std::string name = index.substr(1);
    if (platform::names_device(name) || !platform::path_exists(join_path(server.document_root, name)))
      return find_status(403);
    return redirect(response, index);
  }

  // The text after the last "." anywhere in the target.
  const std::string::size_type dot = target.rfind('.');
  const std::string extension = dot == std::string::npos ? std::string() : target.substr(dot + 1);
  return serve_file(server, target, extension, response);
}

const HTTP_Status* serve_file(const HTTP_Server& server, const std::string& target,
                              const std::string& extension, HTTP_Response& response) {
  const std::string type = extension.empty() ? std::string() : server.content_type_for(extension);
  add_content_type(response, type.empty() ? "application/octet-stream" : type);
  const std::string name = target.substr(1);
  response.body.clear();
  // A name the system could take for a device is never looked up: an outside request must
  // not open the tuner's serial port or any other device.
  if (platform::names_device(name)) return find_status(404);
  switch (platform::read_whole_file(join_path(server.document_root, name), response.body)) {
    case platform::FileRead::Whole:
      return find_status(200);
    case platform::FileRead::Short:
      // Not a part of the file under an error status: the error-body rule gives the text.
      response.body.clear();
      return find_status(500);
    case platform::FileRead::Missing:
      break;
  }
  return find_status(404);
}

}  // namespace httpserver

// The local answer of the running gateway to `obgwctl status`: a UNIX socket
// under the system root that writes one JSON document to whoever connects,
// then closes. Only the file's mode (0660, the service's group) decides who
// may ask; nothing listens on the network for it. The document is made by
// the caller's function, on the server's own thread, for each connection.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace obgw {

// $OBGW_SYSROOT/run/<service name>.sock
std::string StatusSocketPath(const std::string& serviceName);
// The folder of the status sockets, $OBGW_SYSROOT/run.
std::string StatusSocketFolder();

class StatusServer {
 public:
  using Document = std::function<std::string()>;

  StatusServer() = default;
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;
  ~StatusServer() { Stop(); }

  // Binds path (its folder made 0750 when missing), gives it mode 0660 and
  // starts answering. A socket left by a gateway that is gone is replaced;
  // one that still answers, or a path that is no socket, is left alone and
  // the start fails. False with the reason in error.
  bool Start(const std::string& path, Document document, std::string& error);
  // Ends the answering thread and removes the socket. Safe to repeat.
  void Stop();

 private:
  void Serve();

  std::string path_;
  Document document_;
  int listening_ = -1;
  int wake_ = -1;  // an eventfd that ends the poll
  std::thread thread_;
};

// What obgwctl does: connects to path and reads the whole document. False
// with error set to the system's reason (errno kept for the caller).
bool ReadStatusDocument(const std::string& path, std::string& document, std::string& error);

}  // namespace obgw

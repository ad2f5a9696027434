// The local answer of the running gateway to `obgwctl status`: a UNIX socket
// under the system root that writes one JSON document to whoever connects,
// then closes. Only the file's mode (0660, the service's group) decides who
// may ask; nothing listens on the network for it. The document is made by
// the caller's function, on the server's own thread, for each connection.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace obgw {

// Accepts on listening until wake (an eventfd) is signalled; each client is
// handed to answer, one at a time, and closed after. The loop of the status
// socket and of the metrics pages.
void AcceptUntilWoken(int listening, int wake, const std::function<void(int client)>& answer);
// Wakes the thread that runs AcceptUntilWoken, waits for it and closes both
// descriptors (each set to -1); safe when any of them was never made.
void StopAcceptThread(std::thread& thread, int& listening, int& wake);

// $OBGW_SYSROOT/run/<service name>.sock
std::string StatusSocketPath(const std::string& serviceName);
// The folder of the status sockets, $OBGW_SYSROOT/run.
std::string StatusSocketFolder();

class StatusServer {
 public:
  using Document = std::function<std::string()>;
  // A request line (without its line break) from the user uid; the answer
  // goes back as the document would.
  using Command = std::function<std::string(const std::string& request, uid_t uid)>;

  StatusServer() = default;
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;
  ~StatusServer() { Stop(); }

  // Binds path (its folder made 0750 when missing), gives it mode 0660 and
  // starts answering. A socket left by a gateway that is gone is replaced;
  // one that still answers, or a path that is no socket, is left alone and
  // the start fails. False with the reason in error.
  bool Start(const std::string& path, Document document, std::string& error);
  // Before Start: what answers a client that sends a request line. A client
  // that sends nothing within a moment, or closes its sending side, is
  // given the document.
  void SetCommand(Command command) { command_ = std::move(command); }
  // Ends the answering thread and removes the socket. Safe to repeat.
  void Stop();

 private:
  void Serve();

  std::string path_;
  Document document_;
  Command command_;
  int listening_ = -1;
  int wake_ = -1;  // an eventfd that ends the poll
  std::thread thread_;
};

// What obgwctl does: connects to path and reads the whole document. False
// with error set to the system's reason (errno kept for the caller).
bool ReadStatusDocument(const std::string& path, std::string& document, std::string& error);
// The same, sending the request line first (for the server's Command).
bool AskStatusServer(const std::string& path, const std::string& request, std::string& answer,
                     std::string& error);

}  // namespace obgw

// obgw-client: a reference remote client of the gateway. Finds the gateway
// through the presence service when asked to, then runs its commands in order
// on one TLS connection, logging in once when a command needs it, and logging
// out again however the run ends.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tools/obgw_client/client_support.h"
#include "tools/obgw_client/gateway_client.h"
#include "tools/obgw_client/presence_locate.h"
#include "tools/obgw_client/serve.h"
#include "tools/obgw_client/session_pool.h"

namespace {

using obgw::client::Credentials;
using obgw::client::GatewayClient;
using obgw::client::OutputFile;
using obgw::client::SessionFile;

// The exit statuses are the ones the usage text promises to scripts, so a new value needs a line
// there too. This one stands for a mistake on the command line and is returned before anything
// goes over the network.
constexpr int kUsage = 2;
constexpr int kFailed = 1;
constexpr int kCertificateChanged = 3;
constexpr int kStatusAnswer = 4;
constexpr int kClosedBeforeAnswer = 5;
// As curl says it: the output could not be written (its reader went).
constexpr int kOutputClosed = 23;
// Used when neither --port nor the credentials name a port. A gateway found through the presence
// service brings its own port, so this one is then left out.
constexpr char kDefaultGatewayPort[] = "59392";

// The signal that asked the run to end (SIGINT, SIGTERM), or 0.
volatile std::sig_atomic_t g_signal = 0;

// Storing the number is all that may be done here, since few calls are allowed inside a signal
// handler. The waits and loops elsewhere read the flag, and the number gives the exit status: 128
// + 2 is 130 for SIGINT, 128 + 15 is 143 for SIGTERM.
void OnSignal(int number) { g_signal = number; }

// The caller picks the stream: standard output when help was asked for, so that it can be piped,
// and standard error after a mistake, so that it does not mix with a command's output.
void PrintUsage(FILE* out) {
  (void)std::fprintf(
      out,
      "Usage: obgw-client --credentials FILE [--host HOST] [--port PORT] COMMAND [ARGS] [COMMAND [ARGS]]...\n"
      "       obgw-client --presence FILE --credentials FILE COMMAND [ARGS]...\n"
      "       obgw-client --presence FILE locate\n"
      "\n"
      "Talks to an obgw gateway over TLS. The commands run in order on one connection; the first\n"
      "command that needs a session logs in (once), and the session is logged out again however the\n"
      "run ends (an error, Ctrl-C, SIGTERM, a closed output pipe) unless --keep-session says not to.\n"
      "With --presence instead of --host and --port, the gateway's address is first asked of the\n"
      "gateway through the presence service.\n"
      "\n"
      "Commands:\n"
      "  locate                ask the gateway for its address through the presence service and print\n"
      "                        it (https://A.B.C.D:PORT, or https://[IPv6]:PORT); first or alone, needs\n"
      "                        --presence\n"
      "  machine-id            print the gateway's machine ID (fails when it is not the one in the\n"
      "                        credentials)\n"
      "  login                 log in; print session_id=... and timeout=...\n"
      "  devices               print the gateway's list of local media servers (\"no media servers\n"
      "                        found\" on standard error when it is empty)\n"
      "  get URL [-o FILE] [-r RANGE]\n"
      "                        fetch http://127.0.0.1:PORT/PATH on the gateway's PC through its relay;\n"
      "                        the body goes to FILE (or standard output); RANGE is a Range header value.\n"
      "                        FILE appears only once the whole body has come (a temporary file beside\n"
      "                        it until then); a progress line is shown on a terminal\n"
      "  logout                end the session\n"
      "  serve [--listen ADDRESS:PORT] [--allow CIDR]... [--connections N] [--state FILE] [--verbose]\n"
      "                        a local HTTP server that makes any player a remote client: each media\n"
      "                        server of the gateway's PC gets a local port where mpv, VLC, ffplay, curl\n"
      "                        or a browser play and seek in its files; runs until Ctrl-C or SIGTERM\n"
      "                        ('obgw-client serve --help' says more); alone, not with other commands\n"
      "\n"
      "Options:\n"
      "  --credentials FILE    what 'obgwctl client add NAME --out FILE' wrote (JSON or name=value lines);\n"
      "                        its address and port stand for --host and --port when it has them\n"
      "  --presence FILE       how to reach the gateway through the presence service: name=value lines\n"
      "                          account=ID          this client's own account (alice@home.example)\n"
      "                          password=TEXT       its password\n"
      "                          gateway=ID          the gateway's account (its ParleyID, gw@home.example)\n"
      "                          record-key=HEX      32 hex digits, the gateway's AddressRecordKey\n"
      "                          server=HOST:PORT    the presence server (default: DNS SRV of the domain)\n"
      "                          ca-file=PEM         CA file for the server's certificate, or\n"
      "                          fingerprint=HEX     its SHA-256 fingerprint (pins it)\n"
      "                          timeout=SECONDS     for the whole address request (default 30)\n"
      "                        blank lines and lines starting with # are skipped. The file holds two\n"
      "                        secrets: keep it mode 0600 (a warning says when it is not)\n"
      "  --host HOST --port PORT\n"
      "                        the gateway (--port: 1 to 65535; without it the credentials' port, else\n"
      "                        59392, the gateway's default);\n"
      "                        HOST is a name, an IPv4 address or an IPv6 address (brackets optional)\n"
      "  --session ID          resume this session instead of starting a new one\n"
      "  --keep-session        do not log out at the end; the next run resumes the session\n"
      "  --quiet, -q           no progress line and no notes on standard error, only errors\n"
      "  --pin FILE            where the gateway's certificate fingerprint is kept (default: the\n"
      "                        credentials file name followed by .pin)\n"
      "  --no-login            never log in (a plain HTTPS server, e.g. for comparisons); needs --pin or\n"
      "                        no pinning at all with --pin ''\n"
      "  --timeout SECONDS     give up on a silent gateway after this long (default 60)\n"
      "  --allow-whole         get -r: take the whole file when the server ignores the range (answers 200\n"
      "                        instead of 206); without it that is an error and nothing is written\n"
      "\n"
      "Credentials that carry the gateway's certificate fingerprint are checked against it from the\n"
      "first connection on. Older ones without it pin the certificate the first connection sees\n"
      "(SHA-256 fingerprint, file mode 0600); a different certificate later is refused (exit status 3).\n"
      "The ID of a session that a run could not log out is kept in the credentials file name followed\n"
      "by .session (mode 0600), and the next run resumes that session instead of being refused with\n"
      "706 until it lapses.\n"
      "Exit status: 0 success, 1 failure, 2 usage, 3 the gateway's certificate is not the expected one,\n"
      "4 the gateway answered the address request with a status instead of its address (printed on\n"
      "standard error: Status_DisallowedByConsole when remote access is off, Error_CannotOpenPort when\n"
      "it has no port), 5 the gateway closed the connection before answering (remote access off, or\n"
      "its connection limit reached), 23 the output could not be written (its reader stopped, e.g. a\n"
      "player or head reading a pipe: a one-line note unless -q), 130 and 143 ended by SIGINT and SIGTERM\n"
      "(after logging out).\n");
}

// One command of the run. The fields after the name are filled for "get" and stay empty otherwise;
// the member order matters, because main fills them by position.
struct Command {
  std::string name;
  std::string url;
  std::string outFile;
  std::string range;
};

void PrintServeUsage(FILE* out) {
  (void)std::fprintf(
      out,
      "Usage: obgw-client --credentials FILE [--host HOST --port PORT | --presence FILE] serve\n"
      "           [--listen ADDRESS:PORT] [--allow CIDR]... [--connections N] [--state FILE] [--verbose]\n"
      "           [--announce]\n"
      "\n"
      "Runs a local HTTP/1.1 server through which any ordinary player watches the home's media as if it\n"
      "were on this network. Logs in once; up to N TLS connections to the gateway share the session\n"
      "(several requests at once: a seek while the last range still flows, a browser's thumbnails). The\n"
      "session is renewed before it lapses and logged in again when the gateway forgot it (a restart, a\n"
      "lapse while this machine slept); Ctrl-C or SIGTERM logs out and ends it (exit status 0).\n"
      "\n"
      "  http://ADDRESS:PORT/              a web page: the media servers, their folders, a player\n"
      "  http://ADDRESS:PORT/servers.json  the media servers and their local addresses, for scripts\n"
      "  http://ADDRESS:PORT/SERVERPORT/playlist.m3u?id=FOLDER\n"
      "                                    an M3U playlist of a folder's items (ContentDirectory id;\n"
      "                                    the top folder without id): mpv --playlist=URL\n"
      "  http://ADDRESS:LOCAL/...          one local port per media server: its own paths, relayed\n"
      "                                    (GET, HEAD, POST; Range and seeking as the server does them)\n"
      "\n"
      "Each media server keeps its local port from run to run (its own port number where that is free\n"
      "here, else one after the listening port). Links in its XML documents and Location headers that\n"
      "name it are rewritten to name this proxy; media bytes pass untouched. A transfer that breaks is\n"
      "taken up where it stopped (a Range request on a new connection) when the server allows it.\n"
      "\n"
      "Options:\n"
      "  --listen ADDRESS:PORT  where to listen (default 127.0.0.1:%d; [IPv6]:PORT; PORT alone is on\n"
      "                         127.0.0.1). Any address but loopback lets everyone who can reach it\n"
      "                         watch with this client's rights: a warning says so\n"
      "  --allow CIDR           only these peers may connect (192.168.1.0/24, 2001:db8::/32, or one\n"
      "                         address; repeatable); others get 403\n"
      "  --connections N        TLS connections to the gateway at most (default 6, 1 to 64)\n"
      "  --state FILE           where the local ports are kept (default: the credentials file name\n"
      "                         followed by .serve)\n"
      "  --verbose, -v          one line per request on standard error\n"
      "  --announce             announce the home's media servers by SSDP on the LAN of the --listen\n"
      "                         address (an IPv4 address of this machine there), so that a TV or any\n"
      "                         DLNA player at this place finds them (\"NAME (via obgw)\") and plays\n"
      "                         through this proxy; --allow then defaults to that LAN's subnet\n"
      "\n"
      "A request the gateway cannot serve is answered 502 with the reason in its body and on standard\n"
      "error. On exit a summary says how many requests, bytes and errors there were.\n",
      obgw::client::kDefaultServePort);
}

// Fails just when the file cannot be opened. An empty file gives an empty text and true, and it is
// then the parser of the text that refuses it.
bool ReadFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  std::ostringstream contents;
  contents << in.rdbuf();
  text = contents.str();
  return true;
}

// SIGINT and SIGTERM end the run through its normal way out (which logs
// out); a second one ends the process at once, so the user is never stuck.
// SIGPIPE is an error of the write that met it.
void InstallSignalHandlers() {
  // SA_RESTART is left out on purpose of the flags below: a blocking call returns with EINTR when
  // the signal comes, so the code around it gets a chance to look at the flag.
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESETHAND puts the default action back as soon as the signal is delivered, which is what
  // makes a repeated Ctrl-C deadly while the logout is still waiting.
  action.sa_flags = static_cast<int>(SA_RESETHAND);
  (void)sigaction(SIGINT, &action, nullptr);
  (void)sigaction(SIGTERM, &action, nullptr);
  (void)std::signal(SIGPIPE, SIG_IGN);
}

// The progress line of one fetch, on standard error, redrawn a few times a
// second.
class ProgressLine {
 public:
  // last_ copies start_, which works because start_ is declared before it. Counting from
  // construction means that nothing is drawn in the first 200 ms, unless the body is already
  // complete.
  explicit ProgressLine(bool shown) : shown_(shown), start_(Clock::now()), last_(start_) {}
  // Ends the line on early returns as well, so that the next message on standard error does not
  // land behind a half-drawn progress line.
  ~ProgressLine() { finish(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void update(std::uint64_t done, std::uint64_t total) {
    const auto now = Clock::now();
    // Redraws are at least 200 ms apart, except for the last one of a body of known length: with
    // total 1000, done 1000 is drawn even 50 ms after done 900, so the line ends on the full
    // amount. With an unknown length (total 0) there is no such exception.
    if (!shown_ || (now - last_ < std::chrono::milliseconds(200) && (total == 0 || done < total))) {
      return;
    }
    last_ = now;
    drawn_ = true;
    // The average runs over the whole life of this object, not over the time since the last
    // redraw. The line is redrawn in place: a carriage return goes before the text, and the escape
    // sequence after it erases what a longer text left behind.
    const double seconds = std::chrono::duration<double>(now - start_).count();
    (void)std::fprintf(stderr, "\r%s\033[K", obgw::client::FormatProgress(done, total, seconds).c_str());
    (void)std::fflush(stderr);
  }
  void finish() {
    // Clearing drawn_ makes a second call harmless: get ends the line itself before it prints
    // anything, and the destructor calls this again. When nothing was drawn, no empty line
    // appears.
    if (drawn_) {
      (void)std::fputc('\n', stderr);
      drawn_ = false;
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool shown_;
  bool drawn_ = false;
  Clock::time_point start_;
  Clock::time_point last_;
};

// What the command line asked for. main fills it in, completes host, port and pinPath from the
// credentials, the presence service and the defaults, and then hands it on as const.
struct Options {
  std::string credentialsPath;
  std::string presencePath;
  std::string host;
  std::string port;
  std::string sessionId;
  std::string pinPath;
  // Tells --pin '' (an empty path, which means no pinning) from no --pin at all, which gets the
  // default path. An empty pinPath alone could not tell the two apart.
  bool pinGiven = false;
  bool noLogin = false;
  bool keepSession = false;
  bool quiet = false;
  bool allowWhole = false;
  int timeout = 60;
  std::vector<Command> commands;
  bool serve = false;
  // Holds the options that follow "serve"; the state file and the salt are added later, in a copy
  // that RunServe makes.
  obgw::client::ServeOptions serveOptions;
  // For serve alone: the most TLS connections to the gateway at a time, 1 to 64. The other
  // commands share a single connection.
  std::size_t connections = 6;
};

// The serve command: the pool's first login, the proxy until a signal,
// and the logout.
int RunServe(const Options& options, const Credentials& credentials) {
  // The settings follow the same options as a plain run, and the session file has the same name
  // that Run uses, so both kinds of run with the same credentials look at one file.
  obgw::client::SessionPool::Settings settings;
  settings.host = options.host;
  settings.port = options.port;
  settings.pinPath = options.pinPath;
  settings.timeoutSeconds = options.timeout;
  settings.maxConnections = options.connections;
  settings.sessionFile = options.credentialsPath + ".session";
  // Deleted by hand on the two ordinary ways out. The third, with a thread still inside the pool,
  // must leave it alive until the process is gone, so ownership cannot simply end with this
  // function.
  auto* pool = new obgw::client::SessionPool(settings, credentials, &g_signal);
  std::string error;
  if (!pool->start(error)) {
    (void)std::fprintf(stderr, "obgw-client: serve: %s\n", error.c_str());
    // The signal is looked at first, because a start cut short by Ctrl-C also looks like a
    // failure: it gives 130 rather than 1. The status is worked out before the pool is deleted,
    // since it asks the pool about the certificate.
    const int status = g_signal != 0                ? 128 + g_signal
                       : pool->certificateChanged() ? kCertificateChanged
                                                    : kFailed;
    delete pool;
    return status;
  }
  // A copy, since options is const and two fields still have to be filled in.
  obgw::client::ServeOptions serveOptions = options.serveOptions;
  serveOptions.announceSalt = credentials.machineId;
  // The default lies beside the credentials, so each credentials file gets its own record of local
  // ports.
  if (serveOptions.statePath.empty()) {
    serveOptions.statePath = options.credentialsPath + ".serve";
  }
  const int status = obgw::client::Serve(serveOptions, *pool, &g_signal);
  // Comes before the look at the status, so that the pool is stopped on both ways out, also when a
  // thread has not finished.
  pool->stop();
  if (status == obgw::client::kServeStragglers) {
    // A thread still uses the pool: the process ends without tearing it down.
    (void)std::fflush(stderr);
    // Ends the process without running static destructors or exit handlers, which could pull
    // objects from under the thread that is still running. It need not flush stdio either, hence
    // the explicit flush above. The run counts as a success.
    std::_Exit(0);
  }
  delete pool;
  return status;
}

// One run: the connection, the session, and the way out that logs out.
class Run {
 public:
  // Keeps references to both arguments, which must outlive the run. Without a credentials path the
  // session file has an empty path, and login takes that to mean that no ID is loaded or saved.
  Run(const Options& options, const Credentials& credentials)
      : options_(options),
        credentials_(credentials),
        sessionFile_(options.credentialsPath.empty() ? "" : options.credentialsPath + ".session") {}

  // Meant for one call per object: reported_ and outputClosed_ are set on failure and nothing
  // resets them.
  int execute();

 private:
  // Replaces client_, and with it any former connection and its error state.
  bool connect();
  // The exit status of the client's last failure.
  int failureStatus() const;
  // Gets a session, resuming a known one where possible. On true, loggedIn_ and sessionId_ are set
  // and the way out has something to log out.
  bool login();
  // One attempt without a retry. id goes in as the session to resume, or empty for a new one, and
  // comes out as the session in use.
  bool loginOnce(std::string& id, int& timeout);
  bool runCommand(const Command& command);
  bool get(const Command& command);
  // Logs out the session left open, on this connection when it can carry
  // another request, else on a new one that resumes the session first.
  void logOutOnTheWayOut();
  // For remarks that do not change the outcome; --quiet silences them, while errors go through
  // complain and are printed regardless.
  void note(const std::string& text) const {
    if (!options_.quiet) {
      (void)std::fprintf(stderr, "obgw-client: %s\n", text.c_str());
    }
  }
  // The reader of the output went (a player closed, head had enough): not
  // an error of the transfer, said in one line.
  bool outputClosed() {
    // This flag makes failureStatus answer 23, and reported_ keeps execute from printing the
    // client's own error as a second message. The result is false so that callers can return it
    // directly.
    outputClosed_ = true;
    reported_ = true;
    note("the output was closed before the whole body was written");
    return false;
  }
  // Prints an error whose text the client does not have, and marks it as told. Like outputClosed,
  // it returns false for use in a return statement.
  bool complain(const std::string& what, const std::string& text) {
    (void)std::fprintf(stderr, "obgw-client: %s: %s\n", what.c_str(), text.c_str());
    reported_ = true;
    return false;
  }

  const Options& options_;
  const Credentials& credentials_;
  SessionFile sessionFile_;
  // Can be null in the middle of a run: login drops the client before its second attempt, and a
  // signal may keep that attempt from happening. Code that runs after a failure therefore checks
  // it.
  std::unique_ptr<GatewayClient> client_;
  // True while a session is open that this run has to log out. login sets it; the logout command
  // and the way out clear it.
  bool loggedIn_ = false;
  std::string sessionId_;
  // The lifetime the gateway gave at the last login, kept for the login command to print.
  int sessionTimeout_ = 0;
  // The failure at hand has been told already.
  bool reported_ = false;
  bool outputClosed_ = false;
};

bool Run::connect() {
  // A new object rather than a second connect on the old one, so that the error, result code and
  // flags that failureStatus and login read belong to this connection.
  client_ = std::make_unique<GatewayClient>();
  // Both setters come before connect, which already waits for the gateway and checks its
  // certificate. An empty fingerprint there means that the pin file decides.
  client_->setInterruptFlag(&g_signal);
  client_->setExpectedFingerprint(credentials_.fingerprint);
  return client_->connect(options_.host, options_.port, options_.pinPath, options_.timeout);
}

// Several causes can hold at once, so the order is the rule: a signal, then a closed output, then
// what the connection reports.
int Run::failureStatus() const {
  // A signal makes waits fail and so causes an error of its own. SIGTERM in the middle of a
  // transfer gives 143 here, not 1.
  if (g_signal != 0) {
    return 128 + g_signal;
  }
  if (outputClosed_) {
    return kOutputClosed;
  }
  if (client_ != nullptr && client_->certificateChanged()) {
    return kCertificateChanged;
  }
  if (client_ != nullptr && client_->closedBeforeAnswer()) {
    return kClosedBeforeAnswer;
  }
  return kFailed;
}

bool Run::loginOnce(std::string& id, int& timeout) {
  // An idle connection is used again. One with a half-read answer cannot carry another request, so
  // it is replaced, and the session follows over the new connection by its ID.
  if (client_ == nullptr || !client_->idle()) {
    if (!connect()) {
      return false;
    }
  }
  return client_->login(credentials_, id, timeout);
}

bool Run::login() {
  // An ID given with --session goes first, and the file is asked when there is none. If neither
  // has one, resume stays empty and a new session is started.
  std::string resume = options_.sessionId;
  const bool fromFile = resume.empty() && !sessionFile_.path().empty();
  if (fromFile) {
    resume = sessionFile_.load();
  }
  // Kept apart from resume, because the login writes to it and the retry clears it, while the
  // messages below still need the ID that was tried.
  std::string id = resume;
  bool ok = loginOnce(id, sessionTimeout_);
  // Just this refusal leads to a second attempt. If the connection itself failed, the new client
  // has an empty result code, so an unreachable gateway is not tried twice. client_ is not null
  // here, because loginOnce has just used or made one.
  if (!ok && !resume.empty() && client_->lastResult() == "704") {
    // The gateway forgot it (lapsed, logged out, restarted); the refusal
    // closed the connection.
    note("the session " + resume + " has ended or lapsed; logging in anew");
    // The file is removed only if the dead ID came from it. An ID from --session says nothing
    // about what the file holds, although a successful login below writes the new ID there.
    if (fromFile) {
      sessionFile_.remove();
    }
    // An empty ID asks for a new session, and dropping the client makes loginOnce connect again.
    id.clear();
    client_.reset();
    // After a signal no new session is opened, as it would have to be logged out at once. client_
    // then stays null, which the check below and the one in execute allow for.
    ok = g_signal == 0 && loginOnce(id, sessionTimeout_);
  } else if (ok && fromFile && !resume.empty()) {
    note("resumed the session that an earlier run left open (" + resume + ")");
  }
  if (!ok) {
    // With no ID to resume there is nothing this run can do about the other session, so the
    // message adds where an ID would have been kept and how the state ends. Other failures return
    // false without a word and leave the client's error to execute.
    if (client_ != nullptr && client_->lastResult() == "706" && resume.empty()) {
      return complain("login", client_->error() + ": a session opened elsewhere (no ID of it is kept in " +
                                   sessionFile_.path() +
                                   ") lapses after the gateway's \"SessionTimeout\" without use");
    }
    return false;
  }
  // Set before the ID is saved: a failed save is a mere warning, and the session must still be
  // logged out at the end.
  loggedIn_ = true;
  sessionId_ = id;
  // Saved right after the login rather than at the end, so that a run that is killed leaves the ID
  // for the next one to resume. A resumed ID is written again too.
  if (!sessionFile_.path().empty() && !sessionFile_.save(id)) {
    note("warning: cannot keep the session ID in " + sessionFile_.path() + ": " + std::strerror(errno));
  }
  return true;
}

bool Run::get(const Command& command) {
  OutputFile file;
  std::string error;
  // The output file is opened before any login, so that a path that cannot be written does not
  // cost a session.
  if (!command.outFile.empty() && !file.open(command.outFile, error)) {
    return complain("get", error);
  }
  FILE* out = command.outFile.empty() ? stdout : file.stream();
  // The progress line needs a terminal on standard error and a body that does not go to a terminal
  // itself. "get URL" in a plain shell shows none, since line and body would mix; "get URL -o f"
  // and "get URL > f" show it.
  const bool terminal =
      ::isatty(STDERR_FILENO) == 1 && (!command.outFile.empty() || ::isatty(STDOUT_FILENO) != 1);
  ProgressLine progress(terminal && !options_.quiet);
  // The client expects extra header lines to end with CR LF: -r bytes=0-99 becomes "Range:
  // bytes=0-99" and the line end.
  const std::string extra = command.range.empty() ? "" : "Range: " + command.range + "\r\n";
  obgw::client::ResponseHead head;
  if (!loggedIn_ && !options_.noLogin && !login()) {
    return false;
  }
  // login has just left an idle connection if it ran, so this concerns a later command of the same
  // run. Without the new connection, this request would go out on one that can serve no more.
  if (client_ != nullptr && !client_->idle() && loggedIn_) {
    // The last body ran to the end of its connection: the session goes on
    // over a new one.
    std::string id = sessionId_;
    // The session is resumed under its old ID, so sessionId_ stays as it is and the new lifetime
    // is not needed.
    int timeout = 0;
    if (!loginOnce(id, timeout)) {
      return false;
    }
  }
  // The last argument refuses a whole body when a range was asked for without --allow-whole.
  // Otherwise a server that ignores the range would put the complete file where a part was
  // expected.
  const bool fetched = client_->get(
      command.url, extra, out, head,
      [&](std::uint64_t done, std::uint64_t total) { progress.update(done, total); },
      !command.range.empty() && !options_.allowWhole);
  // Saved at once, because ending the progress line writes to standard error and may change errno.
  const int writeError = errno;
  progress.finish();
  if (!fetched) {
    // errno counts only if it was the sink that stopped the transfer; after a failure on the
    // gateway's side it may be left from something else. Write errors other than EPIPE, such as a
    // full disk, go on as ordinary failures.
    if (client_->sinkRefused() && writeError == EPIPE) {
      return outputClosed();
    }
    return false;
  }
  if (command.outFile.empty()) {
    // The last bytes of the body may still sit in the stdio buffer, so a closed pipe can show up
    // as late as here. A short body may meet it here for the first time.
    if (std::fflush(stdout) != 0) {
      if (errno == EPIPE) {
        return outputClosed();
      }
      return complain("get", std::string("cannot write the body: ") + std::strerror(errno));
    }
    return true;
  }
  // Reached only after the whole body has come; the failures above return without a commit, so a
  // partial download does not take the file's name.
  if (!file.commit(error)) {
    return complain("get", error);
  }
  return true;
}

bool Run::runCommand(const Command& command) {
  // True when the command may go ahead: a session is open, --no-login says to do without, or the
  // login succeeds now. Thanks to the short circuit, the login happens with the first command that
  // needs it and not again while the session is open.
  auto needLogin = [&]() { return loggedIn_ || options_.noLogin || login(); };
  if (command.name == "machine-id") {
    std::string id;
    // Asked without a session, so this command works on its own without logging in.
    if (!client_->machineId(id)) {
      return false;
    }
    (void)std::printf("%s\n", id.c_str());
    // The ID is printed before it is compared, so on a mismatch the user sees both: the gateway's
    // on standard output and the expected one in the error. Without credentials there is nothing
    // to compare.
    if (!credentials_.machineId.empty() && id != credentials_.machineId) {
      return complain("machine-id", "this gateway's machine ID is not the one in " +
                                        options_.credentialsPath + " (" + credentials_.machineId + ")");
    }
    return true;
  }
  if (command.name == "login") {
    if (loggedIn_ || !login()) {
      return false;
    }
    (void)std::printf("session_id=%s\ntimeout=%d\n", sessionId_.c_str(), sessionTimeout_);
    return true;
  }
  if (command.name == "devices") {
    std::string list;
    if (!needLogin() || !client_->deviceList(list)) {
      return false;
    }
    // An empty list is a success. The remark goes to standard error so that a script reads no
    // lines, and the return keeps list.back() below from being called on an empty string.
    if (list.empty()) {
      (void)std::fprintf(stderr,
                         "obgw-client: no media servers found (none answered the gateway's search on its "
                         "PC)\n");
      return true;
    }
    (void)std::fputs(list.c_str(), stdout);
    if (list.back() != '\n') {
      (void)std::fputc('\n', stdout);
    }
    return true;
  }
  if (command.name == "logout") {
    // With no session open yet, this logs in first. That is what ends a session kept by an earlier
    // --keep-session run: its ID comes from the session file, is resumed, and is then logged out.
    if (!needLogin() || !client_->logout()) {
      return false;
    }
    // Without this the way out would try to log out a second time. The stored ID is removed as
    // well, since the session it names is gone.
    loggedIn_ = false;
    sessionFile_.remove();
    return true;
  }
  // "get" is the one name left: main takes a leading "locate" off the list, refuses it elsewhere,
  // and sends "serve" to RunServe.
  return get(command);
}

void Run::logOutOnTheWayOut() {
  // With --keep-session the file written by login stays, and the next run resumes from it.
  if (!loggedIn_ || options_.keepSession) {
    return;
  }
  loggedIn_ = false;
  if (client_ != nullptr) {
    // The logout itself must not be cut short by the signal that ended the run.
    client_->setInterruptFlag(nullptr);
  }
  // Tries the cheap way first. If the connection is busy or the logout on it fails, the code below
  // goes on with a new connection.
  if (client_ != nullptr && client_->idle() && client_->logout()) {
    sessionFile_.remove();
    return;
  }
  // A half-read response cannot be followed by a request on its connection.
  std::string error;
  switch (obgw::client::LogOutOnNewConnection(credentials_, options_.host, options_.port, options_.pinPath,
                                              options_.timeout, sessionId_, error)) {
    case obgw::client::LogoutOutcome::kLoggedOut:
      sessionFile_.remove();
      return;
    case obgw::client::LogoutOutcome::kAlreadyEnded:
      // Nothing left to end: it lapsed (a long transfer renews nothing) or
      // was ended on the gateway.
      note("the session " + sessionId_ + " had already ended on the gateway (lapsed, or ended there)");
      sessionFile_.remove();
      return;
    // The session file is left alone here, unlike in the cases above: the session may still be
    // open, and its ID is what lets the next run resume it.
    case obgw::client::LogoutOutcome::kFailed:
      break;
  }
  (void)std::fprintf(stderr,
                     "obgw-client: could not log out (%s); the session stays open until it lapses, and the "
                     "next run with these credentials resumes it\n",
                     error.c_str());
}

int Run::execute() {
  // A failure here returns without the logout, since no session exists yet. client_ is set even
  // then, so its error can be read.
  if (!connect()) {
    (void)std::fprintf(stderr, "obgw-client: %s\n", client_->error().c_str());
    return failureStatus();
  }
  int status = 0;
  // The first command that fails ends the run; the ones after it are not tried.
  for (const Command& command : options_.commands) {
    // Catches a signal that came between two commands or was not noticed by the last one, before
    // the next one starts.
    if (g_signal != 0) {
      status = 128 + g_signal;
      break;
    }
    if (!runCommand(command)) {
      // Prints the client's error unless the command has explained the failure itself.
      if (!reported_ && client_ != nullptr && !client_->error().empty()) {
        (void)std::fprintf(stderr, "obgw-client: %s: %s\n", command.name.c_str(), client_->error().c_str());
      }
      status = failureStatus();
      break;
    }
    // Flushed after each command, so that its output appears before the next one starts, which may
    // take long, and so that a write error is met while it can still change the exit status.
    if (std::fflush(stdout) != 0) {
      (void)std::fprintf(stderr, "obgw-client: cannot write the output: %s\n", std::strerror(errno));
      status = kFailed;
      break;
    }
  }
  if (g_signal != 0) {
    note(g_signal == SIGINT ? "interrupted" : "terminated");
  }
  // Every way out of the loop passes here. The status is settled before, so a failed logout is
  // reported but does not change it.
  logOutOnTheWayOut();
  return status;
}

}  // namespace

// Works in a fixed order: read the arguments, read the credentials, check the combination, fill in
// defaults, find the gateway if asked, then run. Mistakes in usage thus show before any connection
// is made.
int main(int argc, char** argv) {
  Options options;
  std::vector<Command>& commands = options.commands;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as it is, even an empty one or one that starts with a dash, and
    // moves i past it. At the end of the line it prints the error, and the caller returns the
    // usage status.
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) {
        (void)std::fprintf(stderr, "obgw-client: %s needs a value\n", arg.c_str());
        return false;
      }
      into = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return 0;
    }
    if (arg == "--credentials" || arg == "--presence" || arg == "--host" || arg == "--port" ||
        arg == "--session" || arg == "--pin" || arg == "--timeout") {
      std::string text;
      if (!value(text)) {
        return kUsage;
      }
      if (arg == "--credentials") {
        options.credentialsPath = text;
      } else if (arg == "--presence") {
        options.presencePath = text;
      } else if (arg == "--host") {
        options.host = text;
      } else if (arg == "--port") {
        int port = 0;
        if (!obgw::client::ParsePort(text, port)) {
          (void)std::fprintf(stderr, "obgw-client: --port '%s' is not a port (1 to 65535)\n", text.c_str());
          return kUsage;
        }
        // Stored again from the parsed number, so that the rest of the program sees plain decimal
        // digits.
        options.port = std::to_string(port);
      } else if (arg == "--session") {
        options.sessionId = text;
      } else if (arg == "--pin") {
        options.pinPath = text;
        options.pinGiven = true;
      } else {
        options.timeout = std::atoi(text.c_str());
        // atoi stops at the first character that is not a digit, so "60s" would pass as 60; the
        // second test refuses it. The first one refuses 0 and an empty text, for which atoi gives
        // 0.
        if (options.timeout <= 0 || text.find_first_not_of("0123456789") != std::string::npos) {
          (void)std::fprintf(stderr, "obgw-client: --timeout '%s' is not a number of seconds\n",
                             text.c_str());
          return kUsage;
        }
      }
    } else if (arg == "--no-login") {
      options.noLogin = true;
    } else if (arg == "--allow-whole") {
      options.allowWhole = true;
    } else if (arg == "--keep-session") {
      options.keepSession = true;
    } else if (arg == "--quiet" || arg == "-q") {
      options.quiet = true;
    } else if (arg == "locate" || arg == "machine-id" || arg == "login" || arg == "devices" ||
               arg == "logout") {
      commands.push_back({arg, "", "", ""});
    } else if (arg == "serve") {
      // From here on the remaining arguments belong to serve. General options such as --host must
      // therefore stand before it, and are refused as unknown after it.
      options.serve = true;
      obgw::client::ServeOptions& serve = options.serveOptions;
      for (++i; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
          PrintServeUsage(stdout);
          return 0;
        }
        if (option == "--verbose" || option == "-v") {
          serve.verbose = true;
          continue;
        }
        if (option == "--announce") {
          serve.announce = true;
          continue;
        }
        // Options without a value are done by now. Unknown names are refused before a value is
        // taken, so the error names the option itself.
        if (option != "--listen" && option != "--allow" && option != "--connections" && option != "--state") {
          (void)std::fprintf(stderr, "obgw-client: serve: unknown option '%s'\n", option.c_str());
          PrintServeUsage(stderr);
          return kUsage;
        }
        if (i + 1 >= argc) {
          (void)std::fprintf(stderr, "obgw-client: serve: %s needs a value\n", option.c_str());
          return kUsage;
        }
        const std::string text = argv[++i];
        std::string error;
        if (option == "--listen") {
          if (!obgw::client::ParseListenAddress(text, serve.listenHost, serve.listenPort, error)) {
            (void)std::fprintf(stderr, "obgw-client: serve: --listen %s\n", error.c_str());
            return kUsage;
          }
        } else if (option == "--allow") {
          // Parsed just to refuse a bad value here, while the usage can still be corrected; what
          // is handed on is the text.
          obgw::client::AddressRange range;
          if (!obgw::client::ParseAddressRange(text, range)) {
            (void)std::fprintf(stderr, "obgw-client: serve: --allow '%s' is not an address or ADDRESS/BITS\n",
                               text.c_str());
            return kUsage;
          }
          serve.allow.push_back(text);
        } else if (option == "--connections") {
          int count = 0;
          // ParsePort serves as a strict reader of a positive decimal number: it already refuses
          // 0, signs and trailing letters, and the limit of 64 is added here.
          if (!obgw::client::ParsePort(text, count) || count > 64) {
            (void)std::fprintf(stderr,
                               "obgw-client: serve: --connections '%s' is not a number from 1 to 64\n",
                               text.c_str());
            return kUsage;
          }
          options.connections = static_cast<std::size_t>(count);
        } else {
          serve.statePath = text;
        }
      }
      // Entered in the list too, so that the later check finds a command given before it: "devices
      // serve" makes two entries and is refused.
      commands.push_back({arg, "", "", ""});
    } else if (arg == "get") {
      // The URL comes directly after "get", and -o and -r may follow in either order. If one is
      // repeated, the last value stands.
      Command command{arg, "", "", ""};
      if (!value(command.url)) {
        return kUsage;
      }
      // Looks ahead without moving i, so that any other argument is left for the outer loop, for
      // example the next command.
      while (i + 1 < argc && (std::strcmp(argv[i + 1], "-o") == 0 || std::strcmp(argv[i + 1], "-r") == 0)) {
        // i moves onto the flag here and onto its value inside value(). The comparison is made in
        // between, because it decides which field is filled.
        const bool out = std::strcmp(argv[++i], "-o") == 0;
        if (!value(out ? command.outFile : command.range)) {
          return kUsage;
        }
      }
      commands.push_back(command);
    } else {
      (void)std::fprintf(stderr, "obgw-client: unknown argument '%s'\n", arg.c_str());
      PrintUsage(stderr);
      return kUsage;
    }
  }

  // Stays empty without --credentials; the empty machine ID and fingerprint then switch off the
  // comparisons that need them.
  Credentials credentials;
  if (!options.credentialsPath.empty()) {
    std::string text;
    std::string error;
    if (!ReadFile(options.credentialsPath, text)) {
      (void)std::fprintf(stderr, "obgw-client: cannot read %s\n", options.credentialsPath.c_str());
      return kFailed;
    }
    if (!obgw::client::ParseCredentials(text, credentials, error)) {
      (void)std::fprintf(stderr, "obgw-client: %s: %s\n", options.credentialsPath.c_str(), error.c_str());
      return kFailed;
    }
    // What the gateway told at registration stands in for missing options.
    if (options.presencePath.empty()) {
      // Options given by hand win over the hand-over. With --presence nothing is filled in,
      // because the check below treats a known host or port as a contradiction.
      if (options.host.empty()) {
        options.host = credentials.address;
      }
      if (options.port.empty()) {
        options.port = credentials.port;
      }
    }
  }

  // Settled before the checks: taking "locate" off the front lets them look at just the commands
  // that need a connection, and a second or later "locate" stands out.
  const bool locateCommand = !commands.empty() && commands.front().name == "locate";
  if (locateCommand) {
    commands.erase(commands.begin());
  }
  const char* usageError = nullptr;
  // The first rule that applies gives the message, so the order matters: the later ones rely on
  // the earlier ones, such as the place of "locate" being settled.
  if (!locateCommand && commands.empty()) {
    usageError = "a command is required";
  } else if (std::any_of(commands.begin(), commands.end(),
                         [](const Command& c) { return c.name == "locate"; })) {
    usageError = "locate comes first, before the other commands";
  } else if (locateCommand && options.presencePath.empty()) {
    usageError = "locate needs --presence FILE";
  } else if (!options.presencePath.empty() && (!options.host.empty() || !options.port.empty())) {
    usageError = "--presence finds the host and port; leave out --host and --port";
  } else if (options.presencePath.empty() && options.host.empty()) {
    usageError = "--host (or --presence) is required when the credentials do not name the gateway's address";
  } else if (!commands.empty() && options.credentialsPath.empty() && !options.noLogin) {
    // "locate" alone passes without credentials, because the list is empty by now.
    usageError = "--credentials is required";
  } else if (options.serve && commands.size() != 1) {
    // "locate serve" passes, as one command is left after "locate" was taken off; "serve" with any
    // other command does not.
    usageError = "serve runs alone, after the options (and after locate)";
  } else if (options.serve && options.noLogin) {
    usageError = "serve needs a login; leave out --no-login";
  }
  if (usageError != nullptr) {
    (void)std::fprintf(stderr, "obgw-client: %s\n", usageError);
    PrintUsage(stderr);
    return kUsage;
  }
  if (options.presencePath.empty() && options.port.empty()) {
    options.port = kDefaultGatewayPort;
  }
  // The default lies beside the credentials, so each file has its own pin. Without credentials
  // there is no name to derive it from, and the path stays empty.
  if (!options.pinGiven && !options.credentialsPath.empty()) {
    options.pinPath = options.credentialsPath + ".pin";
  }
  // Put in place before the first network traffic, so that a signal from here on sets the flag and
  // a closed pipe shows up as a write error.
  InstallSignalHandlers();

  if (!options.presencePath.empty()) {
    obgw::client::PresenceSettings settings;
    std::string error;
    std::string warning;
    const bool loaded = obgw::client::LoadPresenceSettings(options.presencePath, settings, error, warning);
    // Printed whether or not the settings could be loaded; a warning alone does not stop the run.
    if (!warning.empty()) {
      (void)std::fprintf(stderr, "obgw-client: warning: %s: %s\n", options.presencePath.c_str(),
                         warning.c_str());
    }
    if (!loaded) {
      (void)std::fprintf(stderr, "obgw-client: %s: %s\n", options.presencePath.c_str(), error.c_str());
      return kFailed;
    }
    std::string address;
    std::string message;
    switch (obgw::client::LocateGateway(settings, address, message)) {
      case obgw::client::LocateOutcome::kLocated:
        break;
      case obgw::client::LocateOutcome::kStatus:
        (void)std::fprintf(stderr, "obgw-client: the gateway answered %s\n", message.c_str());
        // Set apart from a failure: the gateway was reached and gave a reason, so a script can
        // tell that from a presence service that did not work.
        return kStatusAnswer;
      case obgw::client::LocateOutcome::kFailed:
        (void)std::fprintf(stderr, "obgw-client: locate: %s\n", message.c_str());
        return kFailed;
    }
    // Printed when "locate" was asked for. Otherwise the address is merely used, and standard
    // output belongs to the other commands. The flush brings it out before a long command that may
    // follow, such as serve.
    if (locateCommand) {
      (void)std::printf("%s\n", address.c_str());
      (void)std::fflush(stdout);
    }
    if (commands.empty()) {
      return 0;
    }
    // Fills host and port, which are still empty at this point because --presence rules out both
    // options and the values from the credentials.
    if (!obgw::client::ParseGatewayUrl(address, options.host, options.port)) {
      (void)std::fprintf(
          stderr,
          "obgw-client: the gateway's address %s is not https://A.B.C.D:PORT or https://[IPv6]:PORT\n",
          address.c_str());
      return kFailed;
    }
  }

  // The checks above ensure that serve is the one command left and that a login is allowed.
  if (options.serve) {
    return RunServe(options, credentials);
  }
  // options and credentials live until main returns, which covers the references that Run keeps.
  Run run(options, credentials);
  return run.execute();
}

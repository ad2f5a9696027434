// The thread that runs libstrophe for the gateway's client, and the queue of
// work for it: one context, at most one connection at a time, touched only on
// the loop thread. Other threads queue tasks, wait for a task to have run, or
// send a request and wait for its answer. Listener calls go out on a second,
// callback thread, one at a time, so that a slow listener does not stall the
// loop.
#pragma once

#include <strophe.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/presence/xmpp_connection.h"

namespace obgw::xmpp {

class XmppLoop {
 public:
  XmppLoop(const XmppLoop&) = delete;
  XmppLoop& operator=(const XmppLoop&) = delete;

 protected:
  XmppLoop();
  // stop() must have run.
  ~XmppLoop();

  // Makes the context, its log going to handler with userdata, and starts
  // both threads. kPrlOk, or kPrlInternalError.
  int start(xmpp_log_handler handler, void* userdata);
  // Ends both threads once quit_ is set (under mutex_): the loop runs what
  // is queued, closes the connection briefly, and fails what still waits.
  // Then frees the context, while the derived client's log handler is
  // still there.
  void stop();

  // Queues task for the loop thread; dropped once quitting.
  void post(std::function<void()> task);
  // Queues event for the callback thread.
  void deliver(std::function<void()> event);
  // Runs task on the loop thread and waits for it.
  void runOnLoop(const std::function<void()>& task);
  // Sends the stanza that make() builds (on the loop thread) with a fresh
  // id, and waits at most timeoutMs for its answer, which read() looks at.
  int sendRequest(int timeoutMs, const std::function<xmpp_stanza_t*()>& make,
                  std::function<int(xmpp_stanza_t*, std::string&)> read, std::string& text);
  // Ends every request waiting for an answer with code.
  void failPending(int code);

  // Guards the queue, and whatever state the client shares between threads.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false;

  // Loop thread only. The connection is released by the loop once the
  // client set closed_ (outside libstrophe's callbacks).
  xmpp_ctx_t* ctx_ = nullptr;
  xmpp_conn_t* conn_ = nullptr;
  bool connected_ = false;
  bool closed_ = false;
  // Set when the connection is closed on purpose: no listener hears of it.
  bool suppressSessionEnd_ = false;
  CertCheck certCheck_;
  unsigned nextId_ = 0;

 private:
  struct IqWait;
  struct CallbackQueue;

  static int OnAnswer(xmpp_conn_t*, xmpp_stanza_t* stanza, void* userdata);
  void onAnswer(xmpp_stanza_t* stanza);
  static void finish(IqWait& wait, int code, std::string text);
  void runLoop();
  static void RunCallbacks(const std::shared_ptr<CallbackQueue>& queue);
  void releaseIfClosed();

  xmpp_log_t log_{};
  std::map<std::string, std::shared_ptr<IqWait>> pending_;
  std::thread loop_;
  std::shared_ptr<CallbackQueue> callbackQueue_;
  std::thread callbacks_;
};

}  // namespace obgw::xmpp

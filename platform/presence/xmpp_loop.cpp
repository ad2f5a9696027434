/*
 * Carries work between caller threads, a loop thread that runs libstrophe, and a callback thread.
 * post queues tasks under mutex_; runLoop takes the queue in one swap, runs the tasks unlocked,
 * gives libstrophe a slice of up to 20 ms and releases a closed connection. sendRequest builds on
 * this: its task enters an IqWait in pending_, onAnswer completes it by stanza id, and the caller
 * sleeps on the wait's own condition. quit_ has to be set before stop, which joins the loop first,
 * then ends the callback thread and frees the context.
 */
#include "platform/presence/xmpp_loop.h"

#include <chrono>
#include <utility>

#include "platform/presence/xmpp_stanza.h"

namespace obgw::xmpp {

namespace {

using Clock = std::chrono::steady_clock;

thread_local XmppLoop* t_loop = nullptr;

}  // namespace

// One request to the server waiting for its answer.
struct XmppLoop::IqWait {
  // Guards finished, code and text, which the loop thread writes and the caller reads.
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  int code = kPrlTimeout;
  std::string text;
  // Reads the answer on the loop thread; answers the code.
  std::function<int(xmpp_stanza_t*, std::string&)> read;
};

// Listener calls waiting for the callback thread.
struct XmppLoop::CallbackQueue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> events;
  bool quit = false;
};

XmppLoop::XmppLoop() : callbackQueue_(std::make_shared<CallbackQueue>()) {}

XmppLoop::~XmppLoop() {
  // Null once stop() has run, so nothing is freed twice.
  if (ctx_) {
    xmpp_ctx_free(ctx_);
  }
}

int XmppLoop::start(xmpp_log_handler handler, void* userdata) {
  log_.handler = handler;
  log_.userdata = userdata;
  // Made before the threads start, since runLoop uses it without a check.
  ctx_ = xmpp_ctx_new(nullptr, &log_);
  if (!ctx_) {
    return kPrlInternalError;
  }
  loop_ = std::thread([this] { runLoop(); });
  callbacks_ = std::thread([queue = callbackQueue_] { RunCallbacks(queue); });
  return kPrlOk;
}

void XmppLoop::stop() {
  // The loop leaves its wait for a task or for quit_; with quit_ unset the join below would not
  // return.
  wake_.notify_all();
  if (loop_.joinable()) {
    loop_.join();
  }
  {
    std::lock_guard<std::mutex> lock(callbackQueue_->mutex);
    callbackQueue_->quit = true;
  }
  callbackQueue_->wake.notify_all();
  if (callbacks_.joinable()) {
    if (callbacks_.get_id() == std::this_thread::get_id()) {
      callbacks_.detach();  // disposed from inside a callback: the thread ends by itself
    } else {
      callbacks_.join();
    }
  }
  if (ctx_) {
    xmpp_ctx_free(ctx_);
    ctx_ = nullptr;
  }
}

void XmppLoop::runLoop() {
  const SigpipeBlock noSigpipe;
  const CertCheckScope certCheck(&certCheck_);
  t_loop = this;
  for (;;) {
    std::deque<std::function<void()>> tasks;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Sleeps only without a connection; with one, xmpp_run_once does the waiting and a new task
      // is picked up after its slice.
      if (!conn_ && tasks_.empty() && !quit_) {
        wake_.wait(lock, [&] { return !tasks_.empty() || quit_; });
      }
      tasks.swap(tasks_);
      // Leaves only when quitting finds the queue empty, so tasks queued before quit_ still run.
      if (quit_ && tasks.empty()) {
        break;
      }
    }
    for (auto& task : tasks) {
      task();
    }
    if (conn_) {
      xmpp_run_once(ctx_, 20);
    }
    releaseIfClosed();
  }
  // Let the server see a clean close, briefly.
  if (conn_ && connected_) {
    suppressSessionEnd_ = true;
    xmpp_disconnect(conn_);
    const auto until = Clock::now() + kCloseGrace;
    while (connected_ && Clock::now() < until) {
      xmpp_run_once(ctx_, 20);
    }
  }
  if (conn_) {
    xmpp_conn_release(conn_);
    conn_ = nullptr;
  }
  failPending(kPrlNotSignedIn);
  t_loop = nullptr;
}

// The queue outlives the client when the client is destroyed from inside
// one of its own callbacks (the thread is then detached).
void XmppLoop::RunCallbacks(const std::shared_ptr<CallbackQueue>& queue) {
  for (;;) {
    std::function<void()> event;
    {
      std::unique_lock<std::mutex> lock(queue->mutex);
      queue->wake.wait(lock, [&] { return !queue->events.empty() || queue->quit; });
      // Quit wins over queued events: what is left in the queue is dropped.
      if (queue->quit) {
        return;
      }
      event = std::move(queue->events.front());
      queue->events.pop_front();
    }
    event();
  }
}

void XmppLoop::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (quit_) {
      return;
    }
    tasks_.push_back(std::move(task));
  }
  wake_.notify_all();
}

void XmppLoop::deliver(std::function<void()> event) {
  {
    std::lock_guard<std::mutex> lock(callbackQueue_->mutex);
    callbackQueue_->events.push_back(std::move(event));
  }
  callbackQueue_->wake.notify_all();
}

void XmppLoop::runOnLoop(const std::function<void()>& task) {
  // On the loop thread itself, waiting would block the very thread that has to run the task.
  if (t_loop == this) {
    task();
    return;
  }
  auto state = std::make_shared<IqWait>();
  post([task, state] {
    task();
    std::lock_guard<std::mutex> lock(state->mutex);
    state->finished = true;
    state->done.notify_all();
  });
  std::unique_lock<std::mutex> lock(state->mutex);
  // The loop never blocks, so the wait is short; the bound covers a client
  // torn down meanwhile.
  state->done.wait_for(lock, std::chrono::seconds(10), [&] { return state->finished; });
}

int XmppLoop::sendRequest(int timeoutMs, const std::function<xmpp_stanza_t*()>& make,
                          std::function<int(xmpp_stanza_t*, std::string&)> read, std::string& text) {
  auto wait = std::make_shared<IqWait>();
  wait->read = std::move(read);
  auto id = std::make_shared<std::string>();
  post([this, make, wait, id] {
    // connected_ belongs to the loop thread, so it is read here; a request that finds no
    // connection ends at once instead of timing out.
    if (!connected_) {
      finish(*wait, kPrlNotSignedIn, "");
      return;
    }
    Stanza iq(make());
    *id = "obgw" + std::to_string(++nextId_);
    xmpp_stanza_set_id(iq.get(), id->c_str());
    // Entered before sending, so that the answer finds its entry.
    pending_[*id] = wait;
    xmpp_id_handler_add(conn_, &OnAnswer, id->c_str(), this);
    xmpp_send(conn_, iq.get());
  });
  std::unique_lock<std::mutex> lock(wait->mutex);
  if (!wait->done.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return wait->finished; })) {
    lock.unlock();
    // Tasks run in order, so this one comes after the sending task and sees the id it set, if any;
    // a late answer then has no entry and is ignored.
    post([this, id] {
      if (pending_.erase(*id) && conn_) {
        xmpp_id_handler_delete(conn_, &OnAnswer, id->c_str());
      }
    });
    return kPrlTimeout;
  }
  text = wait->text;
  return wait->code;
}

void XmppLoop::finish(IqWait& wait, int code, std::string text) {
  std::lock_guard<std::mutex> lock(wait.mutex);
  wait.code = code;
  wait.text = std::move(text);
  wait.finished = true;
  wait.done.notify_all();
}

void XmppLoop::failPending(int code) {
  for (auto& [id, wait] : pending_) {
    finish(*wait, code, "");
  }
  pending_.clear();
}

int XmppLoop::OnAnswer(xmpp_conn_t*, xmpp_stanza_t* stanza, void* userdata) {
  static_cast<XmppLoop*>(userdata)->onAnswer(stanza);
  return 0;
}

void XmppLoop::onAnswer(xmpp_stanza_t* stanza) {
  auto found = pending_.find(AttributeOf(stanza, "id"));
  if (found == pending_.end()) {
    return;
  }
  // This reference keeps the wait alive after the erase, even if the caller has already timed out.
  std::shared_ptr<IqWait> wait = found->second;
  pending_.erase(found);
  const std::string type = AttributeOf(stanza, "type");
  if (type == "error") {
    finish(*wait, kPrlServerRefused, "");
  } else if (type == "result") {
    std::string text;
    const int code = wait->read(stanza, text);
    finish(*wait, code, std::move(text));
  } else {
    finish(*wait, kPrlBadResponse, "");
  }
}

// A closed connection is released outside its own callbacks.
void XmppLoop::releaseIfClosed() {
  if (conn_ && closed_) {
    xmpp_conn_release(conn_);
    conn_ = nullptr;
    // Reset so that the next connection does not start out as closed.
    closed_ = false;
  }
}

}  // namespace obgw::xmpp

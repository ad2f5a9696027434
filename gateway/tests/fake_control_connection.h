// A ControlConnection that serves a given request and records what is sent.
#pragma once

#include <strings.h>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gateway/control_message.h"

namespace obgw::testing {

// Serves a ControlConnection from memory, so that code written against that interface runs without
// a socket. A test loads headers and a body with request(), lets the code under test read and
// answer, and then inspects the public members. Status head, header end and body all pass through
// sendBytes(), so failWrites and writes cover them too. request() leaves keepAlive, writes,
// warnings, audits, holds and variables as they were, so these add up over several requests.
class FakeControlConnection : public ControlConnection {
 public:
  static constexpr char kDate[] = "Sun, 06 Nov 1994 08:49:37 GMT";

  // A fresh request on the same connection: headers, body, sent bytes reset.
  void request(std::map<std::string, std::string> headers, std::string body) {
    headers_ = std::move(headers);
    body_ = std::move(body);
    bodyOffset_ = 0;
    sent.clear();
    readSizes.clear();
  }

  // Names match without regard to case. A header with an empty value counts as absent, and out is
  // left empty.
  bool getHeader(const char* name, SharedString& out) override {
    out.clear();
    for (const auto& [key, value] : headers_) {
      if (strcasecmp(key.c_str(), name) == 0 && !value.empty()) {
        out.assign(value.c_str());
        return true;
      }
    }
    return false;
  }
  std::int32_t readBody(char* buffer, std::int32_t maximum) override {
    readSizes.push_back(maximum);
    // Bounded by what is left: a 10-byte body read with a maximum of 8 gives 8, then 2, then 0 at
    // its end.
    const std::size_t count =
        std::min<std::size_t>(static_cast<std::size_t>(maximum), body_.size() - bodyOffset_);
    std::memcpy(buffer, body_.data() + bodyOffset_, count);
    bodyOffset_ += count;
    return static_cast<std::int32_t>(count);
  }
  bool sendBytes(const char* data, std::size_t length) override {
    // Counted before the failure check, so refused writes are included.
    ++writes;
    if (failWrites) {
      return false;
    }
    sent.append(data, length);
    return true;
  }
  void disableKeepAlive() override { keepAlive = false; }
  bool willClose() override { return !keepAlive; }
  // Unlike headers, names here match by exact case, and out is left untouched on failure.
  bool getVariable(const char* name, SharedString& out) override {
    const auto found = variables.find(name);
    if (found == variables.end() || found->second.empty()) {
      return false;
    }
    out.assign(found->second.c_str());
    return true;
  }
  bool sendStatusHead(const char* status) override {
    const auto protocol = variables.find("SERVER_PROTOCOL");
    const std::string head = (protocol != variables.end() ? protocol->second : std::string("HTTP/1.1")) +
                             " " + status + " \r\nDate: " + kDate + "\r\n";
    return sendBytes(head.data(), head.size());
  }
  bool endHeaders() override {
    const std::string end = keepAlive ? "\r\n" : "Connection: close\r\n\r\n";
    return sendBytes(end.data(), end.size());
  }
  std::string httpDate() override { return kDate; }
  std::string peerAddress() override { return address; }
  void reportWarning(const char* text) override { warnings.emplace_back(text); }
  void reportAudit(Audit what, const std::string& clientName, const std::string& sessionId) override {
    static const char* const kNames[] = {"login", "resumed", "logout"};
    // The name is picked by the enum's number, so kNames must keep the order of Audit.
    audits.push_back(std::string(kNames[static_cast<int>(what)]) + " " + clientName + " " + sessionId);
  }
  bool holdAnswer(std::int32_t milliseconds) override {
    holds.push_back(milliseconds);
    return !clientLeft;
  }

  std::string sent;
  std::vector<std::int32_t> readSizes;
  std::vector<std::string> warnings;
  // "login|resumed|logout NAME SESSIONID" per audit event.
  std::vector<std::string> audits;
  std::vector<std::int32_t> holds;
  bool clientLeft = false;
  std::string address = "127.0.0.1";
  std::map<std::string, std::string> variables;
  bool keepAlive = true;
  bool failWrites = false;
  int writes = 0;

 private:
  std::map<std::string, std::string> headers_;
  std::string body_;
  std::size_t bodyOffset_ = 0;
};

}  // namespace obgw::testing

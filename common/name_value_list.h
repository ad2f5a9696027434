// Singly linked list of name/value pairs, newest first. Names compare exactly.
#pragma once

#include "common/shared_string.h"

namespace obgw {

class NameValueList {
 public:
  NameValueList() = default;
  NameValueList(const NameValueList&) = delete;
  NameValueList& operator=(const NameValueList&) = delete;
  virtual ~NameValueList();

  // The value text of the node named name, or null (also for a node whose
  // value is absent).
  virtual const char* get(const char* name);
  // Replaces the value of an existing name or puts a new node at the front.
  void set(const char* name, const char* value);

 protected:
  struct Node {
    SharedString name;
    SharedString value;
    Node* next = nullptr;
  };
  // The node named name, or null.
  Node* find(const char* name) const;
  Node* head() const { return head_; }

 private:
  Node* head_ = nullptr;
};

}  // namespace obgw

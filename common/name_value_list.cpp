/*
 * Keeps a list in which find serves both get and set, so set adds a node just for a name not yet
 * present.
 */
#include "common/name_value_list.h"

namespace obgw {

NameValueList::~NameValueList() {
  while (head_ != nullptr) {
    // Read before the delete, since the node's memory is gone afterwards.
    Node* next = head_->next;
    delete head_;
    head_ = next;
  }
}

NameValueList::Node* NameValueList::find(const char* name) const {
  for (Node* node = head_; node != nullptr; node = node->next) {
    if (node->name.equals(name)) {
      return node;
    }
  }
  return nullptr;
}

// The pointer belongs to the node and stops being valid when set replaces that value.
const char* NameValueList::get(const char* name) {
  const Node* node = find(name);
  return node == nullptr ? nullptr : node->value.get();
}

void NameValueList::set(const char* name, const char* value) {
  if (Node* node = find(name)) {
    node->value.assign(value);
    return;
  }
  Node* node = new Node;  // owned by the list, freed by its destructor
  node->name.assign(name);
  node->value.assign(value);
  node->next = head_;
  head_ = node;
}

}  // namespace obgw

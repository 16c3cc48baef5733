// Reference counting shared by the library's objects. Every object starts with
// its int32 reference count and carries its own destroy operation, which the
// release that finds the count at 1 calls. Constant objects have no destroy
// operation: retaining and releasing them changes nothing, so they live for
// the whole run. NULL is accepted everywhere.
#pragma once

#include <cstdint>

template <typename T>
T* qmx_object_retain(T* object) {
  if (object && object->destroy) object->refcount++;
  return object;
}

template <typename T>
void qmx_object_release(T* object) {
  if (!object || !object->destroy) return;
  if (object->refcount-- == 1) object->destroy(object);
}

template <typename T>
int32_t qmx_object_refcount(const T* object) {
  return object ? object->refcount : 0;
}

// Intrusive doubly linked chains: a header {first, last, count} over records
// that carry {next, previous}. Shared by the context's items, the property
// lists, the link lists and the forests.
template <typename Chain, typename Node>
void qmx_chain_unlink(Chain* chain, Node* node) {
  if (node->previous) {
    node->previous->next = node->next;
  } else {
    chain->first = node->next;
  }
  if (node->next) {
    node->next->previous = node->previous;
  } else {
    chain->last = node->previous;
  }
  node->next = nullptr;
  node->previous = nullptr;
  chain->count--;
}

// Puts node in front of `before`, or at the end when before is NULL.
template <typename Chain, typename Node>
void qmx_chain_insert_before(Chain* chain, Node* node, Node* before) {
  node->next = before;
  node->previous = before ? before->previous : chain->last;
  if (node->previous) {
    node->previous->next = node;
  } else {
    chain->first = node;
  }
  if (before) {
    before->previous = node;
  } else {
    chain->last = node;
  }
  chain->count++;
}

template <typename Chain, typename Node>
void qmx_chain_push_front(Chain* chain, Node* node) {
  qmx_chain_insert_before(chain, node, chain->first);
}

template <typename Chain, typename Node>
void qmx_chain_push_back(Chain* chain, Node* node) {
  qmx_chain_insert_before(chain, node, static_cast<Node*>(nullptr));
}

/*
 * Keeps a doubly linked queue of item and aux pairs with a running count. push_back appends a
 * malloc'd node at the tail. The pops unlink a node from either end and hand it to release, which
 * frees it and returns its item. peek_back reads the tail without removing it.
 */
#include "qmx_list.h"

#include "lib_result.h"

namespace {

// Frees a node already unlinked from the queue and hands back its item.
void* release(qmx_list* list, qmx_list_node* node, void** aux_out) {
  list->count--;
  void* item = node->item;
  if (aux_out) *aux_out = node->aux;
  node->next = node->prev = nullptr;
  free(node);
  return item;
}

}  // namespace

extern "C" {

int qmx_list_push_back(qmx_list* list, void* item, void* aux) {
  auto* node = static_cast<qmx_list_node*>(malloc(sizeof(qmx_list_node)));
  if (!node) return LIB_ERR_NO_MEMORY;
  node->next = nullptr;
  node->prev = list->tail;
  node->item = item;
  node->aux = aux;
  // An empty list gets its first node as head too.
  if (list->tail) list->tail->next = node;
  else list->head = node;
  list->tail = node;
  list->count++;
  return LIB_OK;
}

void* qmx_list_pop_front(qmx_list* list, void** aux_out) {
  qmx_list_node* node = list->head;
  // An empty list returns null and leaves *aux_out untouched, so an empty list looks the same as a
  // stored null item.
  if (!node) return nullptr;
  list->head = node->next;
  if (list->head) list->head->prev = nullptr;
  else list->tail = nullptr;
  return release(list, node, aux_out);
}

void* qmx_list_pop_back(qmx_list* list, void** aux_out) {
  qmx_list_node* node = list->tail;
  if (!node) return nullptr;
  list->tail = node->prev;
  if (list->tail) list->tail->next = nullptr;
  else list->head = nullptr;
  return release(list, node, aux_out);
}

void* qmx_list_peek_back(const qmx_list* list, void** aux_out) {
  const qmx_list_node* node = list->tail;
  if (!node) return nullptr;
  if (aux_out) *aux_out = node->aux;
  return node->item;
}

}  // extern "C"

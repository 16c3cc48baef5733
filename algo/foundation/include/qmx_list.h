// Doubly linked queue of item pointers, used as FIFO and stack by tree walks.
// The queue does not own its items; each node is one heap block.
#pragma once

#include <cstdint>

struct qmx_list_node {
  qmx_list_node* next;
  qmx_list_node* prev;
  void* item;
  void* aux;
};

// Owned by the caller (usually embedded in a record); starts zeroed.
struct qmx_list {
  qmx_list_node* head;
  qmx_list_node* tail;
  int32_t count;
};

extern "C" {

// Appends (item, aux) at the tail. 0, or 9 when the node cannot be allocated,
// in which case the queue is left as it was.
int qmx_list_push_back(qmx_list* list, void* item, void* aux);
// Remove the head (tail) node and return its item, storing its aux through
// aux_out when given; null and no change when the queue is empty.
void* qmx_list_pop_front(qmx_list* list, void** aux_out);
void* qmx_list_pop_back(qmx_list* list, void** aux_out);
// The tail's item (and aux) without removing it; null when empty.
void* qmx_list_peek_back(const qmx_list* list, void** aux_out);

}  // extern "C"

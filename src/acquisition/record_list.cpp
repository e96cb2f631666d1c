// The record list: a FIFO ring of fixed-size elements through a sentinel.
#include <cstdlib>
#include <cstring>

#include "acquisition/acquisition.h"

void *(*g_list_alloc)(size_t bytes) = std::malloc;

// Each element is stored in the same heap block as its node, right behind
// it: one allocation per element, reused through the spare chain.
namespace {
list_node *allocate_node(int32_t element_size) {
    return static_cast<list_node *>(g_list_alloc(sizeof(list_node) + static_cast<size_t>(element_size)));
}

// Nodes move between the receiver's and the readers' cores; asking for a
// node's cache lines (for writing) ahead of its use hides the transfer.
void prefetch_node(const list_node *node, int32_t element_size) {
    const char *bytes = reinterpret_cast<const char *>(node);
    const size_t last = sizeof(list_node) + static_cast<size_t>(element_size) - 1;
    for (size_t offset = 0; offset < last; offset += 64) __builtin_prefetch(bytes + offset, 1);
    __builtin_prefetch(bytes + last, 1);
}
} // namespace

int init_list(data_list *list, int32_t element_size) {
    list_node *sentinel = allocate_node(0);
    if (sentinel == nullptr) return -1;
    sentinel->data = nullptr;
    sentinel->next = sentinel;
    sentinel->prev = sentinel;
    list->sentinel = sentinel;
    list->element_size = element_size;
    list->spare = nullptr;
    list->spare_tail = nullptr;
    list->spare_count = 0;
    return 1;
}

int add_list_data_tail(data_list *list, const void *element) {
    list_node *sentinel = list->sentinel;
    if (sentinel == nullptr) return -1;
    list_node *node = list->spare;
    if (node != nullptr) {
        list->spare = node->next;
        if (list->spare == nullptr) list->spare_tail = nullptr;
        --list->spare_count;
        // The spare was last written by a reader on another core; fetching
        // the next one now hides that transfer behind the appends to come.
        if (list->spare != nullptr) prefetch_node(list->spare, list->element_size);
    } else {
        node = allocate_node(list->element_size);
        if (node == nullptr) return -1;
    }
    node->data = node + 1;
    std::memcpy(node->data, element, static_cast<size_t>(list->element_size));
    node->next = sentinel->next;
    node->prev = sentinel;
    sentinel->next->prev = node;
    sentinel->next = node;
    return 1;
}

void *get_list_data_head(data_list *list) {
    return list->sentinel == nullptr ? nullptr : list->sentinel->prev->data;
}

int delete_list_data_head(data_list *list) {
    list_node *sentinel = list->sentinel;
    if (sentinel == nullptr || sentinel->prev == sentinel) return -2;
    list_node *head = sentinel->prev;
    // A reader takes a whole batch under the channel lock, so the receiver
    // waits for it; fetching the next head now keeps that hold short.
    if (head->prev != sentinel) prefetch_node(head->prev, list->element_size);
    head->next->prev = head->prev;
    head->prev->next = head->next;
    head->data = nullptr;
    head->prev = nullptr;
    if (list->spare_count < LIST_SPARE_LIMIT) {
        // First in, first out: nodes come back in the order in which they
        // were first laid out, which keeps the readers' walks sequential.
        head->next = nullptr;
        if (list->spare == nullptr) list->spare = head;
        else list->spare_tail->next = head;
        list->spare_tail = head;
        ++list->spare_count;
    } else {
        std::free(head);
    }
    return 1;
}

void destroy_list(data_list *list) {
    if (list->sentinel == nullptr) return;
    while (delete_list_data_head(list) == 1) {
    }
    while (list_node *node = list->spare) {
        list->spare = node->next;
        std::free(node);
    }
    list->spare_tail = nullptr;
    list->spare_count = 0;
    std::free(list->sentinel);
    list->sentinel = nullptr;
    list->element_size = 0;
}

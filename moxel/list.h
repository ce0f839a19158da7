/*
 * The compiler's lists are singly linked through a `next' member, with a
 * tail pointer for appending in text order. Internal to the compiler.
 */
#ifndef MOXEL_LIST_H
#define MOXEL_LIST_H

template <typename T>
void list_append(T *&head, T *&tail, T *item) {
  item->next = nullptr;
  if (tail) {
    tail->next = item;
  } else {
    head = item;
  }
  tail = item;
}

/* Destroys every item with `destroy' (which takes a pointer to the item's
 * pointer) and empties the list. */
template <typename T, typename Destroy>
void list_destroy(T *&head, T *&tail, Destroy destroy) {
  for (T *item = head; item;) {
    T *next = item->next;
    destroy(&item);
    item = next;
  }
  head = tail = nullptr;
}

#endif /* MOXEL_LIST_H */

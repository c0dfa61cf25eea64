/*
 * Links and unlinks nodes between two sentinels held inside the list, so neither insertion nor
 * removal needs a case for an empty list or an end. Removal clears a node's links, and the cleared
 * links are how a second removal is recognised and refused. Taking the first node and removing
 * during a walk both go through RemoveNode, which keeps the count in step.
 */
#include "foundation/dlinklist.h"

namespace gnss {

DLinklistBase::DLinklistBase() {
  head_.tag = DLinkNodeBase::kHeadTag;
  tail_.tag = DLinkNodeBase::kTailTag;
  head_.next = &tail_;
  tail_.pre = &head_;
}

void DLinklistBase::AppendNode(DLinkNodeBase* node) {
  DLinkNodeBase* last = tail_.pre;
  node->owner = this;
  node->pre = last;
  node->next = &tail_;
  last->next = node;
  tail_.pre = node;
  ++cnt_;
}

void DLinklistBase::PrependNode(DLinkNodeBase* node) {
  DLinkNodeBase* first = head_.next;
  node->owner = this;
  node->pre = &head_;
  node->next = first;
  first->pre = node;
  head_.next = node;
  ++cnt_;
}

bool DLinklistBase::RemoveNode(DLinkNodeBase* node) {
  if (cnt_ == 0 || node == nullptr || node->pre == nullptr || node->next == nullptr || node->owner != this) {
    return false;
  }
  node->pre->next = node->next;
  node->next->pre = node->pre;
  node->pre = nullptr;
  node->next = nullptr;
  --cnt_;
  return true;
}

DLinkNodeBase* DLinklistBase::RemoveFirstNode() {
  if (cnt_ == 0) return nullptr;
  DLinkNodeBase* first = head_.next;
  RemoveNode(first);
  return first;
}

int DLinklistBase::RangeNodes(const std::function<bool(int, DLinkNodeBase*, bool&)>& visitor,
                              const std::function<void(DLinkNodeBase*)>& on_removed) {
  if (cnt_ == 0) return 0;
  int index = 0;
  for (DLinkNodeBase* node = head_.next; node != &tail_; ++index) {
    bool remove = false;
    bool go_on = visitor(index, node, remove);
    // Read after the visitor, so nodes it appends are still reached, and before RemoveNode, which
    // clears the link.
    DLinkNodeBase* following = node->next;
    if (remove && RemoveNode(node) && on_removed) on_removed(node);
    if (!go_on) return index;
    node = following;
  }
  return index;
}

}  // namespace gnss

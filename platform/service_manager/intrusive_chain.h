// IntrusiveChain: a doubly linked list whose links live in the elements
// themselves, so that adding or removing an element allocates nothing. The
// call forwarder keeps every call in flight on three at once (its caller's,
// its owner's, and all calls in deadline order); with node-based sets that
// was three allocations and frees per call. An element must stay at one
// address while chained (the calls are each on the heap) and be removed
// before it goes. Not thread-safe.
#pragma once

#include <cstddef>
#include <vector>

namespace quorvel::manager {

template <typename Element>
struct ChainLinks {
  Element* previous = nullptr;
  Element* next = nullptr;
};

template <typename Element, ChainLinks<Element> Element::*kLinks>
class IntrusiveChain {
 public:
  Element* first() const { return first_; }
  Element* last() const { return last_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(Element& element) {
    ChainLinks<Element>& links = element.*kLinks;
    links.previous = last_;
    links.next = nullptr;
    if (last_ != nullptr) {
      (last_->*kLinks).next = &element;
    } else {
      first_ = &element;
    }
    last_ = &element;
    ++size_;
  }

  // element must be on this chain.
  void remove(Element& element) {
    ChainLinks<Element>& links = element.*kLinks;
    if (links.previous != nullptr) {
      (links.previous->*kLinks).next = links.next;
    } else {
      first_ = links.next;
    }
    if (links.next != nullptr) {
      (links.next->*kLinks).previous = links.previous;
    } else {
      last_ = links.previous;
    }
    links = {};
    --size_;
  }

  // The elements in chain order, for a caller that goes on to remove them.
  std::vector<Element*> elements() const {
    std::vector<Element*> all;
    all.reserve(size_);
    for (Element* element = first_; element != nullptr; element = (element->*kLinks).next) {
      all.push_back(element);
    }
    return all;
  }

 private:
  Element* first_ = nullptr;
  Element* last_ = nullptr;
  size_t size_ = 0;
};

}  // namespace quorvel::manager

// ByteRope: a sequence of byte stretches that other buffers hold, in which a
// run of bytes at any offset can be replaced by another stretch in time
// logarithmic in the number of stretches. Tunes whose sample positions do not
// ascend put their samples back one after the other, each at a position in
// the bytes as the samples before it left them; a plain list of stretches
// costs a walk and a shift of the whole list per sample, which a tune of a
// million records turns into hours.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "handler/module_image.h"

namespace zab {

class ByteRope {
 public:
  // The rope of `bytes` (none when empty); room for `replacements` calls of
  // Replace is taken at once, so that they allocate nothing.
  ByteRope(std::span<const uint8_t> bytes, size_t replacements);

  uint64_t size() const { return Total(root_); }

  // Replaces the `cut` bytes at `at` by `bytes` (which may be empty); the
  // bytes must lie inside the rope (at + cut <= size()).
  void Replace(uint64_t at, uint64_t cut, std::span<const uint8_t> bytes);

  // The stretches in order, none of them empty.
  ByteStretches Stretches() const;

 private:
  // A treap ordered by position: each node a stretch, its subtree's bytes
  // summed, its priority a random heap key that keeps the tree shallow.
  struct Node {
    const uint8_t* data = nullptr;
    uint64_t total = 0;  // bytes of the node's subtree
    uint32_t length = 0;
    uint32_t priority = 0;
    int32_t left = -1;
    int32_t right = -1;
  };

  uint64_t Total(int32_t node) const { return node < 0 ? 0 : nodes_[static_cast<size_t>(node)].total; }
  Node& At(int32_t node) { return nodes_[static_cast<size_t>(node)]; }
  int32_t NewNode(const uint8_t* data, uint32_t length);
  void Update(int32_t node);
  // The first `offset` bytes of the subtree into `left`, the rest into
  // `right`; a stretch across the offset is cut in two.
  void Split(int32_t node, uint64_t offset, int32_t& left, int32_t& right);
  int32_t Merge(int32_t left, int32_t right);
  // Gives the nodes of a subtree back for reuse.
  void Free(int32_t node);

  std::vector<Node> nodes_;
  std::vector<int32_t> free_;
  int32_t root_ = -1;
  uint64_t random_ = 0x9E3779B97F4A7C15u;
};

}  // namespace zab

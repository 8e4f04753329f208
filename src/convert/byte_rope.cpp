// ByteRope: the treap of stretches behind the splice of unordered positions.
#include "convert/byte_rope.h"

#include <algorithm>
#include <limits>

namespace zab {

namespace {

// Edits a byte sequence without copying it: nodes point into the callers' buffers, which must
// outlive both the rope and the stretches taken from it. Replace splits the tree around the cut
// run, frees that part's nodes and merges the new stretch between what is left; Stretches then
// reads the nodes in order. Links are indexes into nodes_, and a node's offset is stored nowhere
// but follows from the subtree totals, so each relinking ends in Update. A node's length has 32
// bits, hence this limit on one stretch.
constexpr uint64_t kMaxNodeLength = std::numeric_limits<uint32_t>::max();

}  // namespace

ByteRope::ByteRope(std::span<const uint8_t> bytes, size_t replacements) {
  // Each replacement cuts at most two stretches and adds one, and gives back
  // at least one when it cuts anything.
  nodes_.reserve(2 * replacements + 1 + static_cast<size_t>(bytes.size() / kMaxNodeLength));
  while (!bytes.empty()) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(bytes.size(), kMaxNodeLength));
    root_ = Merge(root_, NewNode(bytes.data(), static_cast<uint32_t>(length)));
    bytes = bytes.subspan(length);
  }
}

int32_t ByteRope::NewNode(const uint8_t* data, uint32_t length) {
  // xorshift64: the priorities need only be unrelated to the positions.
  random_ ^= random_ << 13;
  random_ ^= random_ >> 7;
  random_ ^= random_ << 17;
  Node node;
  node.data = data;
  node.length = length;
  node.total = length;
  node.priority = static_cast<uint32_t>(random_ >> 32);
  if (!free_.empty()) {
    const int32_t index = free_.back();
    free_.pop_back();
    At(index) = node;
    return index;
  }
  nodes_.push_back(node);
  return static_cast<int32_t>(nodes_.size() - 1);
}

// Reads only the children's totals, so these must be right first: Split and Merge call it after
// their recursion returns.
void ByteRope::Update(int32_t node) {
  Node& n = At(node);
  n.total = Total(n.left) + n.length + Total(n.right);
}

void ByteRope::Split(int32_t node, uint64_t offset, int32_t& left, int32_t& right) {
  if (node < 0) {
    left = right = -1;
    return;
  }
  const uint64_t before = Total(At(node).left);
  const uint64_t length = At(node).length;
  // With 10 bytes before a stretch of 5, offset 10 sends it whole to the right, 15 whole to the
  // left, and 12 cuts it into 2 and 3. Cutting only strictly inside never makes an empty stretch.
  if (offset <= before) {
    int32_t l = -1, r = -1;
    Split(At(node).left, offset, l, r);
    At(node).left = r;
    Update(node);
    left = l;
    right = node;
  } else if (offset >= before + length) {
    int32_t l = -1, r = -1;
    Split(At(node).right, offset - before - length, l, r);
    At(node).right = l;
    Update(node);
    left = node;
    right = r;
  } else {
    // The offset falls inside this stretch: its head stays with the bytes
    // before, its tail goes first among the bytes after.
    const uint32_t head = static_cast<uint32_t>(offset - before);
    // NewNode can grow nodes_ and move every node, so the node is looked up again afterwards
    // instead of being held by reference.
    const int32_t tail = NewNode(At(node).data + head, static_cast<uint32_t>(length - head));
    const int32_t after = At(node).right;
    At(node).length = head;
    At(node).right = -1;
    Update(node);
    left = node;
    right = Merge(tail, after);
  }
}

// All bytes of `left` come before those of `right`. The root with the higher priority stays on
// top, and the other tree is merged into its inner side, which keeps the order.
int32_t ByteRope::Merge(int32_t left, int32_t right) {
  if (left < 0) return right;
  if (right < 0) return left;
  if (At(left).priority >= At(right).priority) {
    const int32_t merged = Merge(At(left).right, right);
    At(left).right = merged;
    Update(left);
    return left;
  }
  const int32_t merged = Merge(left, At(right).left);
  At(right).left = merged;
  Update(right);
  return right;
}

// The subtree must already be cut off from the rope, since NewNode overwrites the listed nodes.
void ByteRope::Free(int32_t node) {
  std::vector<int32_t> pending;
  if (node >= 0) pending.push_back(node);
  while (!pending.empty()) {
    const int32_t n = pending.back();
    pending.pop_back();
    if (At(n).left >= 0) pending.push_back(At(n).left);
    if (At(n).right >= 0) pending.push_back(At(n).right);
    free_.push_back(n);
  }
}

void ByteRope::Replace(uint64_t at, uint64_t cut, std::span<const uint8_t> bytes) {
  int32_t before = -1, rest = -1, removed = -1, after = -1;
  Split(root_, at, before, rest);
  // `rest` starts at `at`, so the second offset is the cut length itself: in 10 bytes, at 4 and
  // cut 4 leave 4 before, 4 removed and 2 after.
  Split(rest, cut, removed, after);
  Free(removed);
  int32_t middle = -1;
  while (!bytes.empty()) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(bytes.size(), kMaxNodeLength));
    middle = Merge(middle, NewNode(bytes.data(), static_cast<uint32_t>(length)));
    bytes = bytes.subspan(length);
  }
  root_ = Merge(Merge(before, middle), after);
}

ByteStretches ByteRope::Stretches() const {
  ByteStretches stretches;
  std::vector<int32_t> path;
  int32_t node = root_;
  // `path` holds the nodes whose left subtree is being walked; each is emitted once that is done,
  // before its right subtree.
  while (node >= 0 || !path.empty()) {
    while (node >= 0) {
      path.push_back(node);
      node = nodes_[static_cast<size_t>(node)].left;
    }
    node = path.back();
    path.pop_back();
    const Node& n = nodes_[static_cast<size_t>(node)];
    if (n.length != 0) stretches.emplace_back(n.data, n.length);
    node = n.right;
  }
  return stretches;
}

}  // namespace zab

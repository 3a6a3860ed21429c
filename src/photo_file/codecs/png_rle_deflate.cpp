// SPDX-License-Identifier: Apache-2.0
// zlib 1.2.13's deflate_rle, _tr_flush_block and the trees of trees.c, in the order they
// decide, with the work cut where no decision depends on the neighbour: the token at a
// position depends only on the bytes around it, a block's trees only on its own symbols,
// and the window's slides only on where the rows end and the tokens start.
#include "photo_file/codecs/png_rle_deflate.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include <tbb/parallel_for.h>
#include <zlib.h>

#include "numerics/page_storage.hpp"

namespace plumo {

namespace {

constexpr int min_match = 3;
constexpr int max_match = 258;
constexpr int literals = 256;
constexpr int end_block = 256;
constexpr int length_codes = 29;
constexpr int l_codes = literals + 1 + length_codes;  // 286
constexpr int d_codes = 30;
constexpr int bl_codes = 19;
constexpr int heap_size = 2 * l_codes + 1;  // 573
constexpr int max_bits = 15;
constexpr int max_bl_bits = 7;
constexpr int rep_3_6 = 16;
constexpr int repz_3_10 = 17;
constexpr int repz_11_138 = 18;
constexpr std::size_t window_bytes = 32768;                    // w_size
constexpr std::size_t min_lookahead = max_match + min_match + 1;  // 262
constexpr std::size_t slide_from = window_bytes + (window_bytes - min_lookahead);
constexpr std::size_t symbols_per_block = (std::size_t(1) << (8 + 6)) - 1;  // lit_bufsize - 1

const int extra_lbits[length_codes] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const int extra_dbits[d_codes] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                  6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
const int extra_blbits[bl_codes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
const unsigned char bl_order[bl_codes] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// ct_data: the frequency shares its field with the code, the father with the length.
struct Node {
  std::uint16_t freq_or_code = 0;
  std::uint16_t dad_or_len = 0;
};

unsigned bit_reversed(unsigned code, int length) {
  unsigned result = 0;
  do {
    result |= code & 1;
    code >>= 1;
    result <<= 1;
  } while (--length > 0);
  return result >> 1;
}

void generate_codes(Node* tree, int max_code, const std::uint16_t* bl_count) {
  std::uint16_t next_code[max_bits + 1];
  unsigned code = 0;
  for (int bits = 1; bits <= max_bits; ++bits) {
    code = (code + bl_count[bits - 1]) << 1;
    next_code[bits] = static_cast<std::uint16_t>(code);
  }
  for (int n = 0; n <= max_code; ++n) {
    const int length = tree[n].dad_or_len;
    if (length == 0) continue;
    tree[n].freq_or_code = static_cast<std::uint16_t>(bit_reversed(next_code[length]++, length));
  }
}

struct StaticTables {
  Node ltree[l_codes + 2];
  Node dtree[d_codes];
  unsigned char length_code[256];
  int base_length[length_codes];
  StaticTables() {
    int length = 0;
    int code = 0;
    for (code = 0; code < length_codes - 1; ++code) {
      base_length[code] = length;
      for (int n = 0; n < (1 << extra_lbits[code]); ++n) length_code[length++] = static_cast<unsigned char>(code);
    }
    base_length[length_codes - 1] = 0;
    length_code[length - 1] = static_cast<unsigned char>(code);
    std::uint16_t bl_count[max_bits + 1] = {};
    int n = 0;
    while (n <= 143) ltree[n++].dad_or_len = 8, bl_count[8]++;
    while (n <= 255) ltree[n++].dad_or_len = 9, bl_count[9]++;
    while (n <= 279) ltree[n++].dad_or_len = 7, bl_count[7]++;
    while (n <= 287) ltree[n++].dad_or_len = 8, bl_count[8]++;
    generate_codes(ltree, l_codes + 1, bl_count);
    for (n = 0; n < d_codes; ++n) {
      dtree[n].dad_or_len = 5;
      dtree[n].freq_or_code = static_cast<std::uint16_t>(bit_reversed(static_cast<unsigned>(n), 5));
    }
  }
};

const StaticTables& tables() {
  static const StaticTables built;
  return built;
}

struct TreeKind {
  const Node* static_tree;
  const int* extra_bits;
  int extra_base;
  int elems;
  int max_length;
};

// One block's trees, as deflate_state holds them while it flushes the block.
struct BlockTrees {
  Node ltree[heap_size];
  Node dtree[2 * d_codes + 1];
  Node bltree[2 * bl_codes + 1];
  int heap[heap_size];
  int heap_len = 0;
  int heap_max = 0;
  unsigned char depth[heap_size];
  std::uint16_t bl_count[max_bits + 1];
  std::uint64_t opt_len = 0;
  std::uint64_t static_len = 0;
  int l_max_code = 0;
  int d_max_code = 0;
  int bl_max_code = 0;
  int max_blindex = 0;

  bool smaller(const Node* tree, int n, int m) const {
    return tree[n].freq_or_code < tree[m].freq_or_code ||
           (tree[n].freq_or_code == tree[m].freq_or_code && depth[n] <= depth[m]);
  }

  void down_heap(const Node* tree, int k) {
    const int v = heap[k];
    int j = k << 1;
    while (j <= heap_len) {
      if (j < heap_len && smaller(tree, heap[j + 1], heap[j])) j++;
      if (smaller(tree, v, heap[j])) break;
      heap[k] = heap[j];
      k = j;
      j <<= 1;
    }
    heap[k] = v;
  }

  void bit_lengths(Node* tree, int max_code, const TreeKind& kind) {
    for (int bits = 0; bits <= max_bits; ++bits) bl_count[bits] = 0;
    tree[heap[heap_max]].dad_or_len = 0;
    int overflow = 0;
    int h = 0;
    for (h = heap_max + 1; h < heap_size; ++h) {
      const int n = heap[h];
      int bits = tree[tree[n].dad_or_len].dad_or_len + 1;
      if (bits > kind.max_length) bits = kind.max_length, overflow++;
      tree[n].dad_or_len = static_cast<std::uint16_t>(bits);
      if (n > max_code) continue;
      bl_count[bits]++;
      int xbits = 0;
      if (n >= kind.extra_base) xbits = kind.extra_bits[n - kind.extra_base];
      const std::uint16_t f = tree[n].freq_or_code;
      opt_len += std::uint64_t(f) * static_cast<unsigned>(bits + xbits);
      if (kind.static_tree != nullptr) {
        static_len += std::uint64_t(f) * static_cast<unsigned>(kind.static_tree[n].dad_or_len + xbits);
      }
    }
    if (overflow == 0) return;
    do {
      int bits = kind.max_length - 1;
      while (bl_count[bits] == 0) bits--;
      bl_count[bits]--;
      bl_count[bits + 1] += 2;
      bl_count[kind.max_length]--;
      overflow -= 2;
    } while (overflow > 0);
    for (int bits = kind.max_length; bits != 0; bits--) {
      int n = bl_count[bits];
      while (n != 0) {
        const int m = heap[--h];
        if (m > max_code) continue;
        if (tree[m].dad_or_len != static_cast<unsigned>(bits)) {
          opt_len += (static_cast<std::uint64_t>(bits) - tree[m].dad_or_len) * tree[m].freq_or_code;
          tree[m].dad_or_len = static_cast<std::uint16_t>(bits);
        }
        n--;
      }
    }
  }

  // build_tree: returns max_code.
  int build(Node* tree, const TreeKind& kind) {
    int max_code = -1;
    heap_len = 0;
    heap_max = heap_size;
    for (int n = 0; n < kind.elems; ++n) {
      if (tree[n].freq_or_code != 0) {
        heap[++heap_len] = max_code = n;
        depth[n] = 0;
      } else {
        tree[n].dad_or_len = 0;
      }
    }
    while (heap_len < 2) {
      const int node = heap[++heap_len] = (max_code < 2 ? ++max_code : 0);
      tree[node].freq_or_code = 1;
      depth[node] = 0;
      opt_len--;
      if (kind.static_tree != nullptr) static_len -= kind.static_tree[node].dad_or_len;
    }
    for (int n = heap_len / 2; n >= 1; n--) down_heap(tree, n);
    int node = kind.elems;
    do {
      const int n = heap[1];
      heap[1] = heap[heap_len--];
      down_heap(tree, 1);
      const int m = heap[1];
      heap[--heap_max] = n;
      heap[--heap_max] = m;
      tree[node].freq_or_code = static_cast<std::uint16_t>(tree[n].freq_or_code + tree[m].freq_or_code);
      depth[node] = static_cast<unsigned char>((depth[n] >= depth[m] ? depth[n] : depth[m]) + 1);
      tree[n].dad_or_len = tree[m].dad_or_len = static_cast<std::uint16_t>(node);
      heap[1] = node++;
      down_heap(tree, 1);
    } while (heap_len >= 2);
    heap[--heap_max] = heap[1];
    bit_lengths(tree, max_code, kind);
    generate_codes(tree, max_code, bl_count);
    return max_code;
  }

  void scan(Node* tree, int max_code);
};

// The code lengths of `tree` in runs, as zlib's scan_tree and send_tree walk them: take(length,
// count, previous, min_count) for each run, `previous` the length of the run before it.
template <typename Take>
void for_each_length_run(const Node* tree, int max_code, Take take) {
  int prevlen = -1;
  int nextlen = tree[0].dad_or_len;
  int count = 0;
  int max_count = 7;
  int min_count = 4;
  if (nextlen == 0) max_count = 138, min_count = 3;
  for (int n = 0; n <= max_code; ++n) {
    const int curlen = nextlen;
    nextlen = tree[n + 1].dad_or_len;
    if (++count < max_count && curlen == nextlen) continue;
    take(curlen, count, prevlen, min_count);
    count = 0;
    prevlen = curlen;
    if (nextlen == 0) {
      max_count = 138, min_count = 3;
    } else if (curlen == nextlen) {
      max_count = 6, min_count = 3;
    } else {
      max_count = 7, min_count = 4;
    }
  }
}

void BlockTrees::scan(Node* tree, int max_code) {
  tree[max_code + 1].dad_or_len = 0xffff;  // guard
  for_each_length_run(tree, max_code, [this](int length, int count, int previous, int min_count) {
    if (count < min_count) {
      bltree[length].freq_or_code = static_cast<std::uint16_t>(bltree[length].freq_or_code + count);
    } else if (length != 0) {
      if (length != previous) bltree[length].freq_or_code++;
      bltree[rep_3_6].freq_or_code++;
    } else if (count <= 10) {
      bltree[repz_3_10].freq_or_code++;
    } else {
      bltree[repz_11_138].freq_or_code++;
    }
  });
}

const TreeKind literal_kind = {nullptr, extra_lbits, literals + 1, l_codes, max_bits};
const TreeKind distance_kind = {nullptr, extra_dbits, 0, d_codes, max_bits};
const TreeKind bit_length_kind = {nullptr, extra_blbits, 0, bl_codes, max_bl_bits};

// Tokens: a literal byte (0..255) or a run of the previous byte, 256 + length - 3, found again
// from the data wherever they are needed; only where each starts is kept, a bit a position.
using Token = std::uint16_t;
constexpr Token run_token = 256;

class StartBits {
 public:
  explicit StartBits(std::size_t size) : words_((size + 63) / 64) {
    std::size_t bytes = words_ * sizeof(std::uint64_t);
    storage_ = take_page_storage(bytes);
    bits_ = static_cast<std::uint64_t*>(storage_.get());
  }
  // Clears [from, to), both multiples of 64 (or `to` the end): a piece's own words.
  void clear_words(std::size_t from, std::size_t to) {
    std::memset(bits_ + from / 64, 0, ((to + 63) / 64 - from / 64) * sizeof(std::uint64_t));
  }
  bool test(std::size_t p) const { return (bits_[p / 64] >> (p % 64)) & 1; }
  void set(std::size_t p) { bits_[p / 64] |= std::uint64_t(1) << (p % 64); }
  void reset(std::size_t p) { bits_[p / 64] &= ~(std::uint64_t(1) << (p % 64)); }
  std::uint64_t word(std::size_t w) const { return bits_[w]; }

 private:
  std::size_t words_;
  PageStorage storage_;
  std::uint64_t* bits_ = nullptr;
};

// Bits from the least significant on, into `out` from a bit offset within its first byte,
// which is kept apart: the block before fills the rest of it.
class BitWriter {
 public:
  BitWriter(unsigned char* out, int first_bit) : out_(out), valid_(first_bit) {}
  void send(unsigned value, int length) {
    buffer_ |= std::uint64_t(value) << valid_;
    valid_ += length;
    while (valid_ >= 8) {
      put(static_cast<unsigned char>(buffer_));
      buffer_ >>= 8;
      valid_ -= 8;
    }
  }
  void align() {
    if (valid_ > 0) send(0, 8 - valid_);
  }
  // Whole bytes, once aligned.
  void copy(const unsigned char* bytes, std::size_t count) {
    if (count == 0) return;
    put(bytes[0]);
    std::memcpy(out_ + written_, bytes + 1, count - 1);
    written_ += count - 1;
  }
  // The last partial byte, which the next block goes on filling.
  void finish() {
    if (valid_ > 0) put(static_cast<unsigned char>(buffer_));
  }
  unsigned char first_byte() const { return first_; }

 private:
  void put(unsigned char byte) {
    if (written_ == 0) first_ = byte;
    else out_[written_] = byte;
    ++written_;
  }
  unsigned char* out_;
  std::size_t written_ = 0;
  unsigned char first_ = 0;
  std::uint64_t buffer_ = 0;
  int valid_;
};

enum class BlockType { stored, fixed, dynamic };

struct Block {
  std::size_t token_count = 0;
  std::size_t start = 0;        // the data it covers, its tokens from `start` on
  std::size_t length = 0;
  bool last = false;
  bool stored_allowed = false;  // its start still in the window when it is flushed
  BlockType type = BlockType::dynamic;
  std::uint64_t bits = 0;       // of a fixed or dynamic block, its 3 header bits included
  std::unique_ptr<BlockTrees> trees;
};

// The token deflate_rle takes at `p` of `size` bytes.
inline Token token_at(const unsigned char* data, std::size_t size, std::size_t p) {
  if (p == 0 || size - p < static_cast<std::size_t>(min_match)) return data[p];
  const unsigned char previous = data[p - 1];
  if (data[p] != previous || data[p + 1] != previous || data[p + 2] != previous) return data[p];
  const std::size_t end = std::min(size, p + max_match);
  std::size_t q = p + 3;
  while (q < end && data[q] == previous) ++q;
  return static_cast<Token>(run_token + (q - p) - min_match);
}

inline std::size_t token_length(Token token) { return token < run_token ? 1 : token - run_token + min_match; }

void send_code(BitWriter& out, int c, const Node* tree) { out.send(tree[c].freq_or_code, tree[c].dad_or_len); }

void send_tree(BitWriter& out, const Node* tree, int max_code, const Node* bltree) {
  for_each_length_run(tree, max_code, [&](int length, int count, int previous, int min_count) {
    if (count < min_count) {
      do {
        send_code(out, length, bltree);
      } while (--count != 0);
    } else if (length != 0) {
      if (length != previous) {
        send_code(out, length, bltree);
        count--;
      }
      send_code(out, rep_3_6, bltree);
      out.send(static_cast<unsigned>(count - 3), 2);
    } else if (count <= 10) {
      send_code(out, repz_3_10, bltree);
      out.send(static_cast<unsigned>(count - 3), 3);
    } else {
      send_code(out, repz_11_138, bltree);
      out.send(static_cast<unsigned>(count - 11), 7);
    }
  });
}

void compress_tokens(BitWriter& out, const unsigned char* data, std::size_t size, std::size_t start, std::size_t count,
                     const Node* ltree, const Node* dtree) {
  const StaticTables& t = tables();
  std::size_t p = start;
  for (std::size_t i = 0; i < count; ++i) {
    const Token token = token_at(data, size, p);
    if (token < run_token) {
      send_code(out, token, ltree);
      ++p;
      continue;
    }
    const int lc = token - run_token;
    const int code = t.length_code[lc];
    send_code(out, code + literals + 1, ltree);
    if (extra_lbits[code] != 0) out.send(static_cast<unsigned>(lc - t.base_length[code]), extra_lbits[code]);
    send_code(out, 0, dtree);  // every distance is 1: code 0, no extra bits
    p += static_cast<std::size_t>(lc) + min_match;
  }
  send_code(out, end_block, ltree);
}

// The trees and the choice of _tr_flush_block for one block.
void plan_block(Block& block, const unsigned char* data, std::size_t size) {
  block.trees = std::make_unique<BlockTrees>();
  BlockTrees& s = *block.trees;
  const StaticTables& t = tables();
  std::size_t p = block.start;
  for (std::size_t i = 0; i < block.token_count; ++i) {
    const Token token = token_at(data, size, p);
    if (token < run_token) {
      s.ltree[token].freq_or_code++;
      ++p;
    } else {
      s.ltree[t.length_code[token - run_token] + literals + 1].freq_or_code++;
      s.dtree[0].freq_or_code++;
      p += static_cast<std::size_t>(token - run_token) + min_match;
    }
  }
  s.ltree[end_block].freq_or_code = 1;
  TreeKind lkind = literal_kind;
  lkind.static_tree = t.ltree;
  TreeKind dkind = distance_kind;
  dkind.static_tree = t.dtree;
  s.l_max_code = s.build(s.ltree, lkind);
  s.d_max_code = s.build(s.dtree, dkind);
  s.scan(s.ltree, s.l_max_code);
  s.scan(s.dtree, s.d_max_code);
  s.bl_max_code = s.build(s.bltree, bit_length_kind);
  int max_blindex = bl_codes - 1;
  for (; max_blindex >= 3; max_blindex--) {
    if (s.bltree[bl_order[max_blindex]].dad_or_len != 0) break;
  }
  s.max_blindex = max_blindex;
  s.opt_len += 3 * (static_cast<std::uint64_t>(max_blindex) + 1) + 5 + 5 + 4;
  std::uint64_t opt_lenb = (s.opt_len + 3 + 7) >> 3;
  const std::uint64_t static_lenb = (s.static_len + 3 + 7) >> 3;
  if (static_lenb <= opt_lenb) opt_lenb = static_lenb;
  if (block.length + 4 <= opt_lenb && block.stored_allowed) {
    block.type = BlockType::stored;
  } else if (static_lenb == opt_lenb) {
    block.type = BlockType::fixed;
    block.bits = s.static_len + 3;
  } else {
    block.type = BlockType::dynamic;
    block.bits = s.opt_len + 3;
  }
}

// The block's bits from `first_bit` of out[0] on; returns its first byte, which is not written.
unsigned char write_block(const Block& block, const unsigned char* data, std::size_t size, int first_bit,
                          unsigned char* out) {
  BitWriter bits(out, first_bit);
  const unsigned last = block.last ? 1 : 0;
  if (block.type == BlockType::stored) {
    bits.send((0 << 1) + last, 3);
    bits.align();
    const unsigned length = static_cast<unsigned>(block.length);
    const unsigned char lengths[4] = {static_cast<unsigned char>(length & 0xff),
                                      static_cast<unsigned char>((length >> 8) & 0xff),
                                      static_cast<unsigned char>(~length & 0xff),
                                      static_cast<unsigned char>((~length >> 8) & 0xff)};
    bits.copy(lengths, 4);
    bits.copy(data + block.start, block.length);
  } else if (block.type == BlockType::fixed) {
    bits.send((1 << 1) + last, 3);
    compress_tokens(bits, data, size, block.start, block.token_count, tables().ltree, tables().dtree);
  } else {
    const BlockTrees& s = *block.trees;
    bits.send((2 << 1) + last, 3);
    const int lcodes = s.l_max_code + 1;
    const int dcodes = s.d_max_code + 1;
    const int blcodes = s.max_blindex + 1;
    bits.send(static_cast<unsigned>(lcodes - 257), 5);
    bits.send(static_cast<unsigned>(dcodes - 1), 5);
    bits.send(static_cast<unsigned>(blcodes - 4), 4);
    for (int rank = 0; rank < blcodes; ++rank) bits.send(s.bltree[bl_order[rank]].dad_or_len, 3);
    send_tree(bits, s.ltree, lcodes - 1, s.bltree);
    send_tree(bits, s.dtree, dcodes - 1, s.bltree);
    compress_tokens(bits, data, size, block.start, block.token_count, s.ltree, s.dtree);
  }
  if (block.last) bits.align();
  bits.finish();
  return bits.first_byte();
}

struct Piece {
  std::size_t begin = 0;  // the data it was cut at
  std::size_t end = 0;
  std::size_t past = 0;   // where the token after its last starts: the next piece's first
  std::size_t tokens = 0;  // the tokens that start in [begin, end)
  uLong adler = 0;         // of [begin, end)
};

// Marks the starts of the tokens from `from` while they start before `end`. Returns where the
// token after the last starts.
std::size_t parse(const unsigned char* data, std::size_t size, std::size_t from, std::size_t end, StartBits& starts) {
  std::size_t p = from;
  while (p < end) {
    starts.set(p);
    p += token_length(token_at(data, size, p));
  }
  return p;
}

// The piece parsed again from `from` (past its begin), where the piece before it ends: as far
// as it differs from its own parse, which it meets at their first common token start.
std::size_t reparse_from(const unsigned char* data, std::size_t size, const Piece& piece, std::size_t from,
                         StartBits& starts) {
  for (std::size_t q = piece.begin; q < from && q < piece.end; ++q) starts.reset(q);
  std::size_t p = from;
  while (p < piece.end) {
    if (starts.test(p)) return piece.past;  // a start of the piece's own parse: they agree on
    starts.set(p);
    const std::size_t next = p + token_length(token_at(data, size, p));
    for (std::size_t q = p + 1; q < next && q < piece.end; ++q) starts.reset(q);
    p = next;
  }
  return p;
}

// fill_window's slides, followed as libpng feeds the rows: the positions (the token start at
// which fill_window ran) where the window slid. They decide only whether a block may be
// stored (its start still in the window when it is flushed), which a block of incompressible
// data, spanning less than the window, always may: the difference needs a block that runs
// stretch past the window and still stores smaller than it codes, kept exact all the same.
std::vector<std::size_t> window_slides(std::size_t size, std::size_t row_bytes, const StartBits& starts) {
  std::vector<std::size_t> slides;
  std::size_t strstart = 0, lookahead = 0, base = 0;
  const auto fill = [&](std::size_t& avail) {
    do {
      std::size_t more = 2 * window_bytes - lookahead - strstart;
      if (strstart >= slide_from) {
        strstart -= window_bytes;
        base += window_bytes;
        more += window_bytes;
        slides.push_back(base + strstart);
      }
      if (avail == 0) break;
      const std::size_t n = std::min(avail, more);
      avail -= n;
      lookahead += n;
    } while (lookahead < min_lookahead && avail != 0);
  };
  const auto next_start = [&](std::size_t from) {
    while (from < size && !starts.test(from)) ++from;
    return from;
  };
  const std::size_t rows = size / row_bytes;
  for (std::size_t row = 0; row < rows; ++row) {
    std::size_t avail = row_bytes;
    for (;;) {
      if (lookahead <= static_cast<std::size_t>(max_match)) {
        fill(avail);
        if (lookahead <= static_cast<std::size_t>(max_match)) break;  // need_more
      }
      // Tokens go by until the lookahead is down to a match's length again.
      const std::size_t position = base + strstart;
      const std::size_t end = position + lookahead;
      const std::size_t target = next_start(std::max(position + 1, end - max_match));
      const std::size_t step = std::min(target, end) - position;
      strstart += step;
      lookahead -= step;
    }
  }
  // Z_FINISH: no more input; fill_window still runs before each token of the last ones.
  std::size_t none = 0;
  for (;;) {
    if (lookahead <= static_cast<std::size_t>(max_match)) {
      fill(none);
      if (lookahead == 0) break;
    }
    const std::size_t position = base + strstart;
    const std::size_t step = next_start(position + 1) - position;
    strstart += step;
    lookahead -= std::min(step, lookahead);
  }
  return slides;
}

}  // namespace

bool rle_deflate_matches_zlib() { return std::strcmp(zlibVersion(), "1.2.13") == 0; }

DeflatedRows rle_deflate_rows(const unsigned char* data, std::size_t size, std::size_t row_bytes) {
  // The tokens, found in pieces side by side, then joined where a run crosses a cut.
  StartBits starts(size);
  constexpr std::size_t piece_bytes = std::size_t(1) << 18;  // whole words of the start bits
  const std::size_t piece_count = std::max<std::size_t>(1, (size + piece_bytes - 1) / piece_bytes);
  std::vector<Piece> pieces(piece_count);
  tbb::parallel_for(std::size_t(0), piece_count, [&](std::size_t i) {
    Piece& piece = pieces[i];
    piece.begin = i * piece_bytes;
    piece.end = std::min(size, (i + 1) * piece_bytes);
    starts.clear_words(piece.begin, piece.end);
    piece.past = parse(data, size, piece.begin, piece.end, starts);
    piece.adler = adler32_z(adler32_z(0L, Z_NULL, 0), data + piece.begin, piece.end - piece.begin);
  });
  for (std::size_t i = 1; i < piece_count; ++i) {
    const std::size_t from = pieces[i - 1].past;
    if (from != pieces[i].begin) pieces[i].past = reparse_from(data, size, pieces[i], from, starts);
  }
  tbb::parallel_for(std::size_t(0), piece_count, [&](std::size_t i) {
    std::size_t count = 0;
    for (std::size_t w = pieces[i].begin / 64; w < (pieces[i].end + 63) / 64; ++w) {
      count += static_cast<std::size_t>(__builtin_popcountll(starts.word(w)));
    }
    pieces[i].tokens = count;
  });
  std::vector<std::size_t> tokens_before(piece_count + 1, 0);
  for (std::size_t i = 0; i < piece_count; ++i) tokens_before[i + 1] = tokens_before[i] + pieces[i].tokens;
  const std::size_t total = tokens_before[piece_count];

  const std::vector<std::size_t> slides = window_slides(size, row_bytes, starts);

  // The blocks as zlib cuts them: 16383 symbols each, then the last with what is left.
  std::vector<Block> blocks(total / symbols_per_block + 1);
  std::vector<std::size_t> first_position(blocks.size() + 1, size);
  tbb::parallel_for(std::size_t(0), piece_count, [&](std::size_t i) {
    std::size_t index = tokens_before[i];
    for (std::size_t w = pieces[i].begin / 64; w < (pieces[i].end + 63) / 64; ++w) {
      for (std::uint64_t bits = starts.word(w); bits != 0; bits &= bits - 1) {
        if (index % symbols_per_block == 0) {
          first_position[index / symbols_per_block] = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
        }
        ++index;
      }
    }
  });
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    Block& block = blocks[b];
    block.token_count = std::min(symbols_per_block, total - b * symbols_per_block);
    block.last = b + 1 == blocks.size();
    block.start = first_position[b];
    block.length = (block.last ? size : first_position[b + 1]) - block.start;
    // Flushed after its last token, or for the last block after the fill at the end.
    std::size_t flushed_at = size;
    if (!block.last) {
      std::size_t last_start = block.start + block.length - 1;
      while (!starts.test(last_start)) --last_start;
      flushed_at = last_start;
    }
    const std::size_t slid =
        static_cast<std::size_t>(std::upper_bound(slides.begin(), slides.end(), flushed_at) - slides.begin());
    block.stored_allowed = block.start >= slid * window_bytes;
  }
  tbb::parallel_for(std::size_t(0), blocks.size(), [&](std::size_t b) { plan_block(blocks[b], data, size); });

  // Each block's first bit, then the blocks written side by side, each from its own bit; the
  // byte two blocks share is put together after.
  std::vector<std::uint64_t> first_bit(blocks.size(), 0);
  std::uint64_t bit = 16;  // after the zlib header
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    first_bit[b] = bit;
    if (blocks[b].type == BlockType::stored) {
      bit = ((bit + 3 + 7) / 8) * 8 + 32 + 8 * static_cast<std::uint64_t>(blocks[b].length);
    } else {
      bit += blocks[b].bits;
    }
  }
  bit = (bit + 7) / 8 * 8;
  DeflatedRows deflated;
  deflated.size = static_cast<std::size_t>(bit / 8) + 4;
  std::size_t stream_bytes = deflated.size;
  deflated.storage = take_page_storage(stream_bytes);  // every byte is written below
  unsigned char* const stream = static_cast<unsigned char*>(deflated.storage.get());
  stream[0] = 0x78;
  stream[1] = 0x01;
  std::vector<unsigned char> first_bytes(blocks.size());
  tbb::parallel_for(std::size_t(0), blocks.size(), [&](std::size_t b) {
    first_bytes[b] = write_block(blocks[b], data, size, static_cast<int>(first_bit[b] % 8),
                                 &stream[static_cast<std::size_t>(first_bit[b] / 8)]);
  });
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    unsigned char& shared = stream[static_cast<std::size_t>(first_bit[b] / 8)];
    shared = first_bit[b] % 8 == 0 ? first_bytes[b] : static_cast<unsigned char>(shared | first_bytes[b]);
  }
  uLong adler = pieces[0].adler;
  for (std::size_t i = 1; i < piece_count; ++i) {
    adler = adler32_combine(adler, pieces[i].adler, static_cast<z_off_t>(pieces[i].end - pieces[i].begin));
  }
  const std::size_t tail = deflated.size - 4;
  for (int i = 0; i < 4; ++i) stream[tail + i] = static_cast<unsigned char>(adler >> (24 - 8 * i));
  return deflated;
}

}  // namespace plumo

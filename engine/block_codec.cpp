// Nodes are numbered in the order in which the boundary planes are scanned,
// so the differences that travel (parents to the node itself, map entries to
// the previous entry) are mostly small and take one or two bytes.
#include "engine/block_codec.h"

namespace {

// The entry before the first counts as 0, so the first entry goes as itself. The map 5, 6, 4 gives
// the differences 5, 1, -2 and travels as 10, 2, 3, one byte each.
void PutMap(std::vector<unsigned char>* bytes, const std::vector<int32_t>& map)
{
    uint64_t prev = 0;
    for (const int32_t e : map) {
        const uint64_t v = static_cast<uint64_t>(static_cast<int64_t>(e));
        PutVarint(bytes, ZigZag(v - prev));
        prev = v;
    }
}

// A map of entries below nodes into map, sized by the caller.
void GetMap(WireReader& reader, uint64_t nodes, std::vector<int32_t>* map)
{
    uint64_t prev = 0;
    for (int32_t& e : *map) {
        // The sum wraps modulo 2^64 just as the difference in PutMap did, so a step down needs no
        // case of its own.
        prev += UnZigZag(ReadVarint(reader));
        // A sum that falls below zero wraps to a huge number, so this one comparison refuses
        // entries past either end. The loop runs on after a refusal, since later reads only give
        // 0.
        if (prev >= nodes) Refuse(reader);
        e = static_cast<int32_t>(prev);
    }
}

}  // namespace

void PutVarint(std::vector<unsigned char>* bytes, uint64_t v)
{
    while (v >= 0x80) {
        // The cast keeps the low seven bits and the continuation bit. 300 goes as 0xAC, then 0x02.
        bytes->push_back(static_cast<unsigned char>(v | 0x80));
        v >>= 7;
    }
    bytes->push_back(static_cast<unsigned char>(v));
}

uint64_t ZigZag(uint64_t difference)
{
    const int64_t d = static_cast<int64_t>(difference);
    // The signed shift gives all ones for a negative difference and 0 otherwise, so negatives have
    // their doubled bits flipped: 3 becomes 6, and -2, doubled to -4, becomes 3.
    return (difference << 1) ^ static_cast<uint64_t>(d >> 63);
}

// The low bit is the sign: 0 - 1 is all ones and flips the halved code, so 3 gives ~1, which is -2
// modulo 2^64.
uint64_t UnZigZag(uint64_t code) { return (code >> 1) ^ (0 - (code & 1)); }

// The reader holds only pointers into the bytes, so the buffer must outlive it and stay unchanged
// while it is read.
WireReader ReaderOver(const unsigned char* bytes, size_t count) { return WireReader{bytes, bytes + count, false}; }

uint64_t BytesLeft(const WireReader& reader)
{
    return reader.failed ? 0 : static_cast<uint64_t>(reader.end - reader.at);
}

void Refuse(WireReader& reader) { reader.failed = true; }

uint64_t ReadVarint(WireReader& reader)
{
    if (reader.failed) return 0;
    uint64_t value = 0;
    // At most ten bytes are taken, at shifts 0 to 63. Running out of bytes, or a tenth byte that
    // still has its high bit set, ends the loop without a return and falls through to the failure
    // below.
    for (int shift = 0; shift < 64 && reader.at != reader.end; shift += 7) {
        const unsigned char b = *reader.at++;
        const uint64_t group = b & 0x7Fu;
        // The tenth byte holds bit 63 alone.
        if (shift == 63 && group > 1) break;
        value |= group << shift;
        if ((b & 0x80) == 0) return value;
    }
    reader.failed = true;
    return 0;
}

uint8_t ReadByte(WireReader& reader)
{
    if (reader.failed || reader.at == reader.end) {
        reader.failed = true;
        return 0;
    }
    return *reader.at++;
}

void PackBlock(const BoundaryBlock& block, std::vector<unsigned char>* bytes)
{
    const size_t n = block.tree.size();
    // The block has no width flag: a filled level16 marks 16-bit levels. The array in use must
    // have one entry for each node of tree.
    const bool wide = !block.level16.empty();
    const bool keys = block.key_bytes != 0;
    bytes->clear();
    // This is only an estimate to save regrowth; longer varints still fit, as the vector grows
    // when needed.
    bytes->reserve(n * (keys ? 7 : 5) + (block.first_plane.size() + block.last_plane.size()) * 2 + 16);
    PutVarint(bytes, n);
    PutVarint(bytes, block.first_plane.size());
    PutVarint(bytes, block.last_plane.size());
    PutVarint(bytes, keys ? block.key_bytes : wide ? 2 : 1);
    uint64_t previous_key = 0;
    for (size_t k = 0; k < n; ++k) {
        const int64_t parent = block.tree[k].parent;
        // Code 0 is free to mean no parent because a node is not its own parent. For node 5,
        // parent 6 goes as 2 and parent 4 as 1.
        PutVarint(bytes, parent == NIL ? 0 : ZigZag(static_cast<uint64_t>(parent) - k));
        PutVarint(bytes, block.tree[k].area);
        if (keys) {
            // The difference is taken modulo 2^64, so keys may rise or fall by any amount and
            // still come back exactly.
            PutVarint(bytes, ZigZag(block.key[k] - previous_key));
            previous_key = block.key[k];
        } else if (wide) {
            bytes->push_back(static_cast<unsigned char>(block.level16[k] & 0xFFu));
            bytes->push_back(static_cast<unsigned char>(block.level16[k] >> 8));
        } else {
            bytes->push_back(block.level[k]);
        }
    }
    PutMap(bytes, block.first_plane);
    PutMap(bytes, block.last_plane);
}

// A refusal of the counts leaves the block as it was, but a later one leaves it partly filled, so
// the caller must not use its contents after false.
bool UnpackBlock(const unsigned char* bytes, size_t count, BoundaryBlock* block)
{
    WireReader reader = ReaderOver(bytes, count);
    const uint64_t n = ReadVarint(reader);
    const uint64_t first = ReadVarint(reader);
    const uint64_t last = ReadVarint(reader);
    const uint64_t level_bytes = ReadVarint(reader);
    // A node takes two bytes and its level at least, and a map entry one:
    // refuse counts that the buffer cannot hold before allocating for them.
    const uint64_t left = BytesLeft(reader);
    const bool keys = level_bytes == 4 || level_bytes == 8;
    // Dividing the bytes left, rather than multiplying n, keeps a huge count from overflowing the
    // check. A node of keys takes at least three bytes: one each for parent, area and key
    // difference.
    if (reader.failed || (level_bytes != 1 && level_bytes != 2 && !keys) || n > kMaxBlockNodes ||
        n > left / (keys ? 3 : 2 + level_bytes) || first > left || last > left)
        return false;
    const bool wide = level_bytes == 2;
    *block = BoundaryBlock{};
    block->tree.resize(n);
    uint64_t key = 0;
    if (keys) {
        block->key_bytes = static_cast<uint8_t>(level_bytes);
        block->key.resize(n);
        // Ranks do not travel: these entries stay 0 until MergeBlocks ranks the keys of both
        // blocks together.
        block->level32.resize(n);
    } else if (wide)
        block->level16.resize(n);
    else
        block->level.resize(n);
    for (uint64_t k = 0; k < n; ++k) {
        const uint64_t parent_code = ReadVarint(reader);
        const uint64_t area = ReadVarint(reader);
        int64_t parent = NIL;
        if (parent_code != 0) {
            // A distance reaching before node 0 wraps to a huge p, so the test below catches both
            // ends. A nonzero code never decodes to distance 0, so no node becomes its own parent.
            const uint64_t p = k + UnZigZag(parent_code);
            if (p < n)
                parent = static_cast<int64_t>(p);
            else
                Refuse(reader);
        }
        block->tree[k] = MaxNode{parent, area, -1};
        if (keys) {
            key += UnZigZag(ReadVarint(reader));
            // A varint can carry more than the declared width, so 4-byte keys are held to 32 bits
            // here.
            if (level_bytes == 4 && key > UINT32_MAX) Refuse(reader);
            block->key[k] = key;
        } else if (wide) {
            // The low byte is read in a statement of its own because C++ does not fix the order in
            // which the operands of | are evaluated.
            const uint16_t low = ReadByte(reader);
            block->level16[k] = static_cast<uint16_t>(low | (ReadByte(reader) << 8));
        } else {
            block->level[k] = ReadByte(reader);
        }
    }
    block->first_plane.resize(first);
    block->last_plane.resize(last);
    GetMap(reader, n, &block->first_plane);
    GetMap(reader, n, &block->last_plane);
    // Every failure above is sticky, so this single test covers them all, and the second condition
    // refuses bytes left over.
    return !reader.failed && reader.at == reader.end;
}

void PackAnswer(const BlockAnswer& answer, std::vector<unsigned char>* bytes)
{
    const size_t n = answer.parent.size();
    bytes->clear();
    bytes->reserve(n * 4 + 16);
    PutVarint(bytes, answer.nodes);
    PutVarint(bytes, n);
    // Unlike a block, an answer states its width in wide, as it may have no extra entries to show
    // it.
    PutVarint(bytes, answer.key_bytes != 0 ? answer.key_bytes : answer.wide ? 2 : 1);
    uint64_t previous_key = 0;
    for (size_t k = 0; k < n; ++k) {
        const int32_t parent = answer.parent[k];
        PutVarint(bytes, parent < 0 ? 0 : ZigZag(static_cast<uint64_t>(static_cast<int64_t>(parent)) - k));
        PutVarint(bytes, answer.area[k]);
        // The receiver already has the levels of its own block's nodes. With 3 nodes and 5
        // entries, only entries 3 and 4 carry a level, taken from extras 0 and 1.
        if (k < answer.nodes) continue;
        if (answer.key_bytes != 0) {
            const uint64_t key = answer.extra_key[k - answer.nodes];
            PutVarint(bytes, ZigZag(key - previous_key));
            previous_key = key;
        } else if (answer.wide) {
            const uint16_t level = answer.extra_level16[k - answer.nodes];
            bytes->push_back(static_cast<unsigned char>(level & 0xFFu));
            bytes->push_back(static_cast<unsigned char>(level >> 8));
        } else {
            bytes->push_back(answer.extra_level[k - answer.nodes]);
        }
    }
}

bool UnpackAnswer(const unsigned char* bytes, size_t count, BlockAnswer* answer)
{
    WireReader reader = ReaderOver(bytes, count);
    const uint64_t nodes = ReadVarint(reader);
    const uint64_t n = ReadVarint(reader);
    const uint64_t level_bytes = ReadVarint(reader);
    // An entry takes two bytes at least: refuse counts that the buffer
    // cannot hold before allocating for them.
    const uint64_t left = BytesLeft(reader);
    const bool keys = level_bytes == 4 || level_bytes == 8;
    // Refusing nodes above n here also keeps the unsigned n - nodes below from wrapping when the
    // extra arrays are sized.
    if (reader.failed || (level_bytes != 1 && level_bytes != 2 && !keys) || n > kMaxBlockNodes || nodes > n ||
        n > left / 2)
        return false;
    *answer = BlockAnswer{};
    answer->nodes = static_cast<uint32_t>(nodes);
    answer->wide = level_bytes == 2;
    answer->parent.resize(n);
    answer->area.resize(n);
    uint64_t key = 0;
    if (keys) {
        answer->key_bytes = static_cast<uint8_t>(level_bytes);
        answer->extra_key.resize(n - nodes);
    } else if (answer->wide)
        answer->extra_level16.resize(n - nodes);
    else
        answer->extra_level.resize(n - nodes);
    for (uint64_t k = 0; k < n; ++k) {
        const uint64_t parent_code = ReadVarint(reader);
        answer->area[k] = ReadVarint(reader);
        int32_t parent = -1;
        if (parent_code != 0) {
            const uint64_t p = k + UnZigZag(parent_code);
            if (p < n)
                parent = static_cast<int32_t>(p);
            else
                Refuse(reader);
        }
        answer->parent[k] = parent;
        if (k < nodes) continue;
        if (keys) {
            // The running key starts at 0 on the first extra entry, not on entry 0, matching
            // PackAnswer, which skips the block's nodes before it touches previous_key.
            key += UnZigZag(ReadVarint(reader));
            if (level_bytes == 4 && key > UINT32_MAX) Refuse(reader);
            answer->extra_key[k - nodes] = key;
        } else if (answer->wide) {
            const uint16_t low = ReadByte(reader);
            answer->extra_level16[k - nodes] = static_cast<uint16_t>(low | (ReadByte(reader) << 8));
        } else {
            answer->extra_level[k - nodes] = ReadByte(reader);
        }
    }
    return !reader.failed && reader.at == reader.end;
}

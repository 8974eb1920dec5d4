// The byte form of boundary blocks: varints and zigzag numbers, the reader's
// sticky failure, blocks through bytes and back, and every way a buffer can
// be malformed: cut short at any length, a number past 64 bits, counts that
// the buffer cannot hold, indices past the block.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/block_codec.h"
#include "engine/boundary_tree.h"

namespace {

using Bytes = std::vector<unsigned char>;

// PutVarint appends to the vector it is given, so starting from an empty one leaves exactly the
// encoding of v.
Bytes VarintBytes(uint64_t v)
{
    Bytes bytes;
    PutVarint(&bytes, v);
    return bytes;
}

TEST(Varint, LengthsAndBytes)
{
    struct Case {
        uint64_t value;
        Bytes bytes;
    };
    // Each byte carries seven bits, lowest group first, and its top bit says that another follows.
    // 300 is 2 * 128 + 44, so it travels as 44 with the top bit set (0xAC), then 2. The pairs
    // 127/128 and 16383/16384 lie on either side of a change in length. Nine bytes hold 63 bits,
    // so 2^63 needs a tenth, which carries bit 63 alone.
    const Case cases[] = {
        {0, {0x00}},
        {1, {0x01}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {uint64_t{1} << 63, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
        {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VarintBytes(c.value), c.bytes) << c.value;
        WireReader reader = ReaderOver(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(ReadVarint(reader), c.value);
        EXPECT_FALSE(reader.failed) << c.value;
        // The reader must stop right after the number's last byte, since the block and answer
        // formats put one number directly behind another.
        EXPECT_EQ(BytesLeft(reader), 0u) << c.value;
    }
}

TEST(Varint, NumbersPast64BitsAndUnterminatedOnesFail)
{
    // Nine full bytes supply bits 0 to 62 and still ask for more, so the tenth byte alone decides
    // whether the number fits: 0x01 would complete UINT64_MAX.
    const Bytes nine_full(9, 0xFF);
    struct Case {
        const char* what;
        Bytes bytes;
    };
    auto with_tenth = [&nine_full](std::initializer_list<unsigned char> tail) {
        Bytes b = nine_full;
        b.insert(b.end(), tail);
        return b;
    };
    // Two kinds of failure: numbers that go on past what 64 bits can hold, and bytes that end
    // while a number is still open. The eleven-byte case has the value 0, so it is refused for its
    // length and not for any bit set too high.
    const Case cases[] = {
        {"tenth byte 2: bit 64", with_tenth({0x02})},
        {"tenth byte 0x7F: bits 63 to 69", with_tenth({0x7F})},
        {"tenth byte 0x40", with_tenth({0x40})},
        {"tenth byte continues", with_tenth({0x81, 0x00})},
        {"eleven bytes of zero groups", Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
        {"empty", Bytes{}},
        {"one continued byte", Bytes{0x80}},
        {"nine continued bytes", nine_full},
    };
    for (const Case& c : cases) {
        WireReader reader = ReaderOver(c.bytes.data(), c.bytes.size());
        // A failed read returns 0, which is also a valid number. Callers can tell the two apart
        // only by the failed flag, and nothing is left to read afterwards.
        EXPECT_EQ(ReadVarint(reader), 0u) << c.what;
        EXPECT_TRUE(reader.failed) << c.what;
        EXPECT_EQ(BytesLeft(reader), 0u) << c.what;
    }
}

TEST(Varint, AFailedReaderFailsEveryLaterRead)
{
    // An overflowing number, then bytes that would read well on their own.
    Bytes bytes(9, 0xFF);
    // As the tenth byte, 0x02 would set bit 64. The three bytes after it are each a complete
    // one-byte number, so a reader that merely skipped the bad number would return 5 next and not
    // 0.
    bytes.push_back(0x02);
    bytes.insert(bytes.end(), {0x05, 0x06, 0x07});
    WireReader reader = ReaderOver(bytes.data(), bytes.size());
    EXPECT_EQ(ReadVarint(reader), 0u);
    ASSERT_TRUE(reader.failed);
    EXPECT_EQ(ReadByte(reader), 0u);
    EXPECT_EQ(ReadVarint(reader), 0u);
    EXPECT_TRUE(reader.failed);

    // A read at the end fails, and so does the next one.
    const Bytes one = {0x2A};
    reader = ReaderOver(one.data(), one.size());
    EXPECT_EQ(ReadByte(reader), 0x2Au);
    EXPECT_FALSE(reader.failed);
    EXPECT_EQ(ReadByte(reader), 0u);
    EXPECT_TRUE(reader.failed);

    // A refusal by the decoder is as sticky.
    reader = ReaderOver(one.data(), one.size());
    // The reader still has its one byte, 0x2A, when it is refused. The read after it must give 0
    // all the same, so a decoder can refuse a value it has read without problems and check for
    // failure once at the end.
    Refuse(reader);
    EXPECT_EQ(ReadByte(reader), 0u);
    EXPECT_TRUE(reader.failed);
}

TEST(ZigZag, SmallDifferencesEitherWayAreSmall)
{
    struct Case {
        int64_t difference;
        uint64_t code;
    };
    // A difference d >= 0 becomes 2d and a negative one -2d - 1, so the sign ends up in the lowest
    // bit: 2 gives 4 and -2 gives 3. As varints, codes up to 127 take one byte, which covers the
    // differences -64 to 63; 64 has code 128 and needs two. The extreme values show that no
    // difference is lost to overflow.
    const Case cases[] = {{0, 0},  {-1, 1}, {1, 2}, {-2, 3}, {2, 4}, {-64, 127}, {64, 128},
                          {INT64_MAX, UINT64_MAX - 1}, {INT64_MIN, UINT64_MAX}};
    for (const Case& c : cases) {
        EXPECT_EQ(ZigZag(static_cast<uint64_t>(c.difference)), c.code) << c.difference;
        EXPECT_EQ(UnZigZag(c.code), static_cast<uint64_t>(c.difference)) << c.difference;
    }
}

// Two nodes, the second a child of the root. DamagedBytesAreRefused overwrites this block's packed
// bytes at fixed offsets, so a change to any value here may move them.
BoundaryBlock ByteBlock()
{
    BoundaryBlock block;
    block.tree = {MaxNode{NIL, 2, -1}, MaxNode{0, 1, -1}};
    block.level = {1, 4};
    block.first_plane = {1, 0};
    block.last_plane = {0, 1};
    return block;
}

BoundaryBlock WideBlock()
{
    BoundaryBlock block;
    block.tree = {MaxNode{NIL, 3, -1}, MaxNode{0, 2, -1}, MaxNode{1, 1, -1}};
    block.level16 = {0, 40000, 65535};
    block.first_plane = {2, 1};
    block.last_plane = {0, 2};
    return block;
}

// Numbers at the ends of their ranges: areas of 64 bits, parents ahead of
// and behind their nodes, maps of any order.
BoundaryBlock ExtremeBlock()
{
    BoundaryBlock block;
    block.tree = {MaxNode{4, UINT64_MAX, -1}, MaxNode{0, 0, -1}, MaxNode{NIL, uint64_t{1} << 63, -1},
                  MaxNode{2, 1, -1}, MaxNode{2, 127, -1}};
    block.level = {255, 0, 128, 7, 200};
    // The maps hold node indices and their lengths do not depend on the number of nodes: here six
    // entries for five nodes, with node 4 named twice, and no entries at all in the other map.
    block.first_plane = {4, 0, 4, 1, 3, 2};
    block.last_plane = {};
    return block;
}

// A boundary tree's typical shape: nodes numbered in scan order, each the
// parent of the one before, small areas.
BoundaryBlock ChainBlock(int n)
{
    BoundaryBlock block;
    for (int k = 0; k < n; ++k) {
        block.tree.push_back(MaxNode{k + 1 < n ? k + 1 : NIL, static_cast<uint64_t>(k + 1), -1});
        // The level drops by one every four nodes, from 255 down. This holds for n up to 1024,
        // where the last node reaches 255 - 1023 / 4 = 0; a longer chain would wrap round to 255.
        block.level.push_back(static_cast<uint8_t>(255 - k / 4));
    }
    block.first_plane.assign(n, 0);
    block.last_plane.assign(n, 0);
    // One map climbs by one per entry and the other falls by one, from n - 1 to 0, so small steps
    // of both signs are packed.
    for (int k = 0; k < n; ++k) block.first_plane[k] = block.last_plane[n - 1 - k] = k;
    return block;
}

// Keys of values (4 or 8 bytes), in any order, at the ends of their width.
BoundaryBlock KeyBlock(uint8_t key_bytes)
{
    BoundaryBlock block;
    block.tree = {MaxNode{NIL, 9, -1}, MaxNode{0, 4, -1}, MaxNode{1, 1, -1}, MaxNode{0, 2, -1}};
    const uint64_t top = key_bytes == 4 ? UINT32_MAX : UINT64_MAX;
    // Neighbouring keys lie as far apart as the width allows: from 0 to the largest key, one back,
    // then far down to 2^31. Differences between them must therefore survive at full width.
    block.key = {0, top, top - 1, 0x80000000u};
    // The ranks of the keys above in ascending order: 0 is the smallest, 0x80000000 the next, then
    // top - 1 and top. This holds for both widths.
    block.level32 = {0, 3, 2, 1};
    block.key_bytes = key_bytes;
    block.first_plane = {2, 3};
    block.last_plane = {1, 2};
    return block;
}

struct NamedBlock {
    const char* name;
    BoundaryBlock block;
};

// Both the round trip and the truncation test run over this list, so a block added here is covered
// by both. The chain of 300 takes indices and areas past 127, where a varint grows to two bytes.
std::vector<NamedBlock> Blocks()
{
    return {
        {"empty", BoundaryBlock{}},
        {"bytes", ByteBlock()},
        {"16-bit levels", WideBlock()},
        {"extremes", ExtremeBlock()},
        {"chain", ChainBlock(300)},
        {"32-bit keys", KeyBlock(4)},
        {"64-bit keys", KeyBlock(8)},
    };
}

void ExpectSameBlock(const BoundaryBlock& back, const BoundaryBlock& block, const char* name)
{
    EXPECT_EQ(back.level, block.level) << name;
    EXPECT_EQ(back.level16, block.level16) << name;
    EXPECT_EQ(back.key, block.key) << name;
    EXPECT_EQ(back.key_bytes, block.key_bytes) << name;
    EXPECT_EQ(back.first_plane, block.first_plane) << name;
    EXPECT_EQ(back.last_plane, block.last_plane) << name;
    // The sizes must agree before the loop below indexes both trees. ASSERT_EQ returns from this
    // helper only, so the caller goes on with its next block.
    ASSERT_EQ(back.tree.size(), block.tree.size()) << name;
    for (size_t k = 0; k < block.tree.size(); ++k) {
        EXPECT_EQ(back.tree[k].parent, block.tree[k].parent) << name << " node " << k;
        EXPECT_EQ(back.tree[k].area, block.tree[k].area) << name << " node " << k;
        // outval is not part of the packed bytes, which hold a parent, an area and a level or key
        // for each node. A node that has been unpacked gets -1, whatever the sender held.
        EXPECT_EQ(back.tree[k].outval, -1) << name << " node " << k;
    }
}

TEST(BlockCodec, BlocksComeBackAsTheyWent)
{
    for (const NamedBlock& b : Blocks()) {
        Bytes bytes;
        PackBlock(b.block, &bytes);
        BoundaryBlock back;
        back.level = {99};  // replaced whole
        ASSERT_TRUE(UnpackBlock(bytes.data(), bytes.size(), &back)) << b.name;
        ExpectSameBlock(back, b.block, b.name);
    }
}

TEST(BlockCodec, ChainsOfNearbyNodesPackInAFewBytesEach)
{
    const int n = 1000;
    Bytes bytes;
    PackBlock(ChainBlock(n), &bytes);
    // Six bytes a node have to cover its parent, area and level and its entry in each of the two
    // maps. An area of 128 or more takes two bytes, which leaves one for each of the others. That
    // works only while indices travel as differences: written out in full, those above 127 would
    // take two bytes each.
    EXPECT_LT(bytes.size(), static_cast<size_t>(n) * 6);
}

TEST(BlockCodec, EveryTruncationIsRefused)
{
    for (const NamedBlock& b : Blocks()) {
        Bytes bytes;
        PackBlock(b.block, &bytes);
        for (size_t length = 0; length < bytes.size(); ++length) {
            // Each prefix gets a buffer of its own size, so a read past the cut leaves the
            // allocation, where a sanitizer can see it, and does not quietly find the remaining
            // good bytes. At length 0 the data pointer may be null.
            const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
            BoundaryBlock back;
            EXPECT_FALSE(UnpackBlock(cut.data(), cut.size(), &back)) << b.name << " cut to " << length;
        }
        Bytes longer = bytes;
        // A zero byte is a valid number in itself, so only a check that nothing is left over can
        // refuse this buffer.
        longer.push_back(0);
        BoundaryBlock back;
        EXPECT_FALSE(UnpackBlock(longer.data(), longer.size(), &back)) << b.name << " one byte too many";
    }
}

TEST(BlockCodec, AnAreaPast64BitsIsRefused)
{
    BoundaryBlock block;
    block.tree = {MaxNode{NIL, UINT64_MAX, -1}};
    block.level = {9};
    Bytes good;
    PackBlock(block, &good);
    // Counts 1, 0, 0 and one byte a level; no parent; the area's ten bytes
    // at 5 to 14, the last one 0x01; the level.
    ASSERT_EQ(good.size(), 16u);
    ASSERT_EQ(good[14], 0x01);
    BoundaryBlock back;
    // The unchanged bytes must unpack first, so that each refusal below is due to the one byte
    // replaced.
    ASSERT_TRUE(UnpackBlock(good.data(), good.size(), &back));
    EXPECT_EQ(back.tree[0].area, UINT64_MAX);
    // 0x03 and 0x41 keep the right bit 63 and add bit 64 or 69. A decoder that shifted the excess
    // out would still arrive at UINT64_MAX and accept them, so the value alone would not show the
    // damage.
    for (const unsigned char tenth : {0x02, 0x03, 0x41, 0x7F}) {
        Bytes bad = good;
        bad[14] = tenth;
        EXPECT_FALSE(UnpackBlock(bad.data(), bad.size(), &back)) << "tenth byte " << int{tenth};
    }
}

TEST(BlockCodec, CountsTheBufferCannotHoldAreRefusedBeforeAllocating)
{
    // Counts of nodes, first-plane and last-plane entries, bytes a level,
    // then what follows them.
    struct Case {
        const char* what;
        uint64_t nodes, first, last;
        size_t following;  // zero bytes after the counts
        bool fits;
    };
    // A node takes at least three bytes (parent, area, level), so six need 18 and cannot fit in
    // 16. 2^31 and 2^63 are each one more than the largest signed number of 32 and 64 bits. The
    // last case fits exactly, and its zero bytes also read as valid nodes, so a bound that is too
    // strict fails here.
    const Case cases[] = {
        {"2^40 nodes", uint64_t{1} << 40, 0, 0, 16, false},
        {"2^63 nodes", uint64_t{1} << 63, 0, 0, 16, false},
        {"2^31 nodes", uint64_t{1} << 31, 0, 0, 16, false},
        {"nodes need three bytes each", 6, 0, 0, 16, false},
        {"2^62 first-plane entries", 0, uint64_t{1} << 62, 0, 16, false},
        {"2^62 last-plane entries", 0, 0, uint64_t{1} << 62, 16, false},
        {"one more first-plane entry than bytes", 0, 17, 0, 16, false},
        {"five nodes of three bytes in fifteen", 5, 0, 0, 15, true},
    };
    for (const Case& c : cases) {
        Bytes bytes;
        PutVarint(&bytes, c.nodes);
        PutVarint(&bytes, c.first);
        PutVarint(&bytes, c.last);
        PutVarint(&bytes, 1);
        bytes.insert(bytes.end(), c.following, 0);
        BoundaryBlock back;
        EXPECT_EQ(UnpackBlock(bytes.data(), bytes.size(), &back), c.fits) << c.what;
    }
}

TEST(BlockCodec, DamagedBytesAreRefused)
{
    Bytes good;
    PackBlock(ByteBlock(), &good);
    // The bytes: counts 2, 2, 2 and one byte a level; node 0 (no parent,
    // area 2, level 1) at 4 to 6; node 1 (parent -1, area 1, level 4) at 7
    // to 9; the maps at 10 to 13.
    ASSERT_EQ(good.size(), 14u);
    struct Damage {
        const char* what;
        size_t at;
        unsigned char value;
    };
    // Indices are zigzag differences. For node 1, code 2 is +1 and leads to node 2, past the two
    // nodes, and code 3 is -2 and leads to -1. The first map entry counts from 0, so code 1 (-1)
    // falls before the start. With a node count of 3, the third node would use up three of the
    // four map bytes.
    const Damage damages[] = {
        {"node count too large", 0, 3},
        {"node count past what the bytes can hold", 0, 100},
        {"parent past the end", 7, 2},
        {"parent before the start", 7, 3},
        {"three bytes a level", 3, 3},
        {"no bytes a level", 3, 0},
        {"map entry past the end", good.size() - 1, 20},
        {"map entry before the start", 10, 1},
        {"last number unterminated", good.size() - 1, 0x81},
    };
    for (const Damage& d : damages) {
        // A fresh copy each time keeps the damages from adding up, so each is refused on its own
        // account.
        Bytes bad = good;
        bad[d.at] = d.value;
        BoundaryBlock back;
        EXPECT_FALSE(UnpackBlock(bad.data(), bad.size(), &back)) << d.what;
    }
}

TEST(BlockCodec, SixteenBitLevelsTravelInTwoBytes)
{
    Bytes bytes;
    PackBlock(WideBlock(), &bytes);
    Bytes narrow;
    BoundaryBlock same_as_bytes = WideBlock();
    // The same tree and maps with one-byte levels, so the two sizes differ by the levels alone.
    // Three nodes with one extra byte each give the 3 below: level 0 takes two bytes as well,
    // which a varint would not.
    same_as_bytes.level = {0, 64, 255};
    same_as_bytes.level16.clear();
    PackBlock(same_as_bytes, &narrow);
    EXPECT_EQ(bytes.size(), narrow.size() + 3);
    BoundaryBlock back;
    ASSERT_TRUE(UnpackBlock(bytes.data(), bytes.size(), &back));
    EXPECT_TRUE(back.level.empty());
    EXPECT_EQ(back.level16, WideBlock().level16);
}

// A key one past the width its block names is refused, in a block and in
// an answer: a 4-byte key of 2^32 (the second key 2^32 - 1 above the
// first, 1).
TEST(BlockCodec, KeysPastTheirWidthAreRefused)
{
    BoundaryBlock block = KeyBlock(8);
    block.key = {1, uint64_t{1} << 32, 3, 4};
    Bytes bytes;
    PackBlock(block, &bytes);
    BoundaryBlock back;
    ASSERT_TRUE(UnpackBlock(bytes.data(), bytes.size(), &back));
    // Only the declared width changes. The keys that have just unpacked at 8 bytes must now be
    // refused, because the second one, 2^32, needs 33 bits.
    block.key_bytes = 4;
    PackBlock(block, &bytes);
    EXPECT_FALSE(UnpackBlock(bytes.data(), bytes.size(), &back));
    BlockAnswer answer;
    // With no entries of the block's own, the single entry is an extra one and so brings its key
    // along in extra_key.
    answer.nodes = 0;
    answer.key_bytes = 4;
    answer.parent = {-1};
    answer.area = {5};
    answer.extra_key = {uint64_t{1} << 32};
    PackAnswer(answer, &bytes);
    BlockAnswer back_answer;
    EXPECT_FALSE(UnpackAnswer(bytes.data(), bytes.size(), &back_answer));
    answer.key_bytes = 8;
    // The buffer still holds the refused answer, so this passes only if PackAnswer replaces the
    // old contents instead of appending to them.
    PackAnswer(answer, &bytes);
    ASSERT_TRUE(UnpackAnswer(bytes.data(), bytes.size(), &back_answer));
    EXPECT_EQ(back_answer.extra_key, answer.extra_key);
}

// Answers: the block's own entries first, then extra entries with levels.
BlockAnswer ByteAnswer()
{
    // Parents are indices over all entries, own and extra alike: entry 0 points to entry 2, the
    // first extra one. Only entries from nodes on carry a level, so extra_level has 4 - 2 = 2
    // elements; the two counts must be kept in step.
    BlockAnswer answer;
    answer.nodes = 2;
    answer.parent = {2, -1, 3, -1};
    answer.area = {1, 500, 7, UINT64_MAX};
    answer.extra_level = {9, 3};
    return answer;
}

BlockAnswer WideAnswer()
{
    BlockAnswer answer;
    answer.nodes = 1;
    // Marks the extra levels as 16-bit ones, which are held in extra_level16 while extra_level
    // stays empty.
    answer.wide = true;
    answer.parent = {1, -1};
    answer.area = {2, 9};
    answer.extra_level16 = {65535};
    return answer;
}

struct NamedAnswer {
    const char* name;
    BlockAnswer answer;
};

std::vector<NamedAnswer> Answers()
{
    BlockAnswer none_extra;
    none_extra.nodes = 3;
    none_extra.parent = {1, 2, -1};
    none_extra.area = {1, 2, 3};
    BlockAnswer keys;
    keys.nodes = 1;
    keys.key_bytes = 8;
    // Entry 2 has entry 1 as its parent, so a parent may also come before its child among the
    // extra entries.
    keys.parent = {2, -1, 1};
    keys.area = {1, 40, 6};
    keys.extra_key = {UINT64_MAX, 0};
    return {{"empty", BlockAnswer{}}, {"bytes", ByteAnswer()}, {"16-bit levels", WideAnswer()},
            {"own nodes only", none_extra}, {"64-bit keys", keys}};
}

TEST(AnswerCodec, AnswersComeBackAsTheyWent)
{
    for (const NamedAnswer& a : Answers()) {
        Bytes bytes;
        PackAnswer(a.answer, &bytes);
        BlockAnswer back;
        back.parent = {5};  // replaced whole
        ASSERT_TRUE(UnpackAnswer(bytes.data(), bytes.size(), &back)) << a.name;
        // The count of own entries marks where the extra ones begin, so a wrong value would attach
        // the levels to the wrong entries even if every array matched.
        EXPECT_EQ(back.nodes, a.answer.nodes) << a.name;
        EXPECT_EQ(back.wide, a.answer.wide) << a.name;
        EXPECT_EQ(back.parent, a.answer.parent) << a.name;
        EXPECT_EQ(back.area, a.answer.area) << a.name;
        EXPECT_EQ(back.extra_level, a.answer.extra_level) << a.name;
        EXPECT_EQ(back.extra_level16, a.answer.extra_level16) << a.name;
        EXPECT_EQ(back.extra_key, a.answer.extra_key) << a.name;
        EXPECT_EQ(back.key_bytes, a.answer.key_bytes) << a.name;
    }
}

TEST(AnswerCodec, EveryTruncationAndDamageIsRefused)
{
    for (const NamedAnswer& a : Answers()) {
        Bytes bytes;
        PackAnswer(a.answer, &bytes);
        for (size_t length = 0; length < bytes.size(); ++length) {
            const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
            BlockAnswer back;
            EXPECT_FALSE(UnpackAnswer(cut.data(), cut.size(), &back)) << a.name << " cut to " << length;
        }
        Bytes longer = bytes;
        longer.push_back(0);
        BlockAnswer back;
        EXPECT_FALSE(UnpackAnswer(longer.data(), longer.size(), &back)) << a.name << " one byte too many";
    }
    Bytes good;
    PackAnswer(ByteAnswer(), &good);
    // Counts 2, 4 and one byte a level; entry 0 (parent +2, area 1) at 3 and
    // 4; entry 1 (no parent, area 500 in two bytes) at 5 to 7; entry 2
    // (parent +1, area 7, level 9) at 8 to 10; entry 3 at 11 on.
    ASSERT_EQ(good[3], 4);
    ASSERT_EQ(good[8], 2);
    struct Damage {
        const char* what;
        size_t at;
        unsigned char value;
    };
    // For entry 2, code 4 is +2 and leads to entry 4, one past the last of the four. For entry 0,
    // code 7 is -4 and leads before the start. The first case claims five own entries out of a
    // total of four.
    const Damage damages[] = {
        {"more block entries than entries", 0, 5},
        {"entry count past what the bytes can hold", 1, 100},
        {"parent past the end", 8, 4},
        {"parent before the start", 3, 7},
        {"three bytes a level", 2, 3},
    };
    for (const Damage& d : damages) {
        Bytes bad = good;
        bad[d.at] = d.value;
        BlockAnswer back;
        EXPECT_FALSE(UnpackAnswer(bad.data(), bad.size(), &back)) << d.what;
    }
}

}  // namespace

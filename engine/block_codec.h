// The byte form in which boundary blocks travel between processes, and the
// variable-length numbers it is made of.
//
// Numbers are varints: 7 bits a byte, least significant group first, the
// high bit set on every byte but the last. Signed differences travel
// zigzagged (0, -1, 1, -2, ... as 0, 1, 2, 3, ...), so that small ones in
// either direction take one byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/boundary_tree.h"

// Appends v as a varint: one to ten bytes.
void PutVarint(std::vector<unsigned char>* bytes, uint64_t v);

// A difference taken modulo 2^64, read as signed, as a small unsigned number
// and back.
uint64_t ZigZag(uint64_t difference);
uint64_t UnZigZag(uint64_t code);

// A cursor over bytes being decoded. Once a read fails, failed stays set and
// every later read fails too and gives 0, so that a decoder reads on and
// checks failed once at its end.
struct WireReader {
    const unsigned char* at;
    const unsigned char* end;
    bool failed = false;
};

WireReader ReaderOver(const unsigned char* bytes, size_t count);

// The bytes left to read; 0 after a failure.
uint64_t BytesLeft(const WireReader& reader);

// Marks the reader failed: for a decoder that finds a value it cannot take.
void Refuse(WireReader& reader);

// The next varint. Fails at the end of the bytes before its last byte, and
// on a value that does not fit in 64 bits (a tenth byte above 1, or an
// eleventh byte).
uint64_t ReadVarint(WireReader& reader);

// The next byte; fails at the end of the bytes.
uint8_t ReadByte(WireReader& reader);

// A block as bytes and back, with levels of one or two bytes as the block
// holds them. Layout: the counts of nodes, first-plane and last-plane
// entries, the bytes of a level (1, or 2 for 16-bit levels); per node its
// parent (0 for none, else the zigzagged distance to the node itself) and
// area, and its level (least significant byte first); then the two maps
// (each entry the difference to the previous one). A block of keys gives 4
// or 8, its keys' width, for the bytes of a level, and each node's key as
// the varint of its zigzagged difference to the previous node's key (the
// first node's to 0). UnpackBlock returns false
// on a malformed buffer: truncated, with bytes left over, with a count that
// the buffer cannot hold, with a parent or map entry past the block's nodes,
// or with a number past 64 bits.
void PackBlock(const BoundaryBlock& block, std::vector<unsigned char>* bytes);
bool UnpackBlock(const unsigned char* bytes, size_t count, BoundaryBlock* block);

// An answer as bytes and back. Layout: the counts of the block's nodes and
// of all entries, the bytes of a level (1 or 2); per entry its parent (0 for
// none, else the zigzagged distance to the entry itself) and area, and for
// the entries after the block's nodes their level (keys as in a block).
// UnpackAnswer refuses what
// UnpackBlock refuses, and a block count above the entry count.
void PackAnswer(const BlockAnswer& answer, std::vector<unsigned char>* bytes);
bool UnpackAnswer(const unsigned char* bytes, size_t count, BlockAnswer* answer);

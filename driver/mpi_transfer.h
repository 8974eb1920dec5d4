// Moving bytes and run states between the processes of an MPI job.
#pragma once

#include <cstdint>
#include <vector>

// Sends count bytes to rank dest: first the count, then the bytes in pieces
// of at most 1 GiB (MPI counts are 32-bit).
void SendBytes(const void* data, uint64_t count, int dest, int tag);

// Receives what SendBytes sent into bytes, resized to fit.
void ReceiveBytes(std::vector<unsigned char>* bytes, int source, int tag);

// Receives what SendBytes sent into a buffer of count bytes. Returns false
// when the sender sent another count (nothing is then stored).
bool ReceiveBytesInto(void* data, uint64_t count, int source, int tag);

// Called by every rank with its own state: the lowest rank whose ok is
// false, or -1 when every rank's is true.
int FirstFailedRank(bool ok);

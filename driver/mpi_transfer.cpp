/*
 * Moves byte buffers between MPI ranks as a 64-bit count followed by the data in pieces. Both ends
 * cut the pieces from that same count, so each send must be paired with one receive using the same
 * tag. A separate collective check lets all ranks agree on a failure.
 */
#include "driver/mpi_transfer.h"

#include <mpi.h>

namespace {

// Must fit the int count that MPI takes, and be the same on both ends.
constexpr uint64_t kPiece = uint64_t{1} << 30;

void SendPieces(const unsigned char* data, uint64_t count, int dest, int tag)
{
    for (uint64_t at = 0; at < count; at += kPiece) {
        // A count of 2.5 * 2^30 gives two full pieces and a half one; zero gives none.
        const uint64_t n = count - at < kPiece ? count - at : kPiece;
        MPI_Send(data + at, static_cast<int>(n), MPI_BYTE, dest, tag, MPI_COMM_WORLD);
    }
}

void ReceivePieces(unsigned char* data, uint64_t count, int source, int tag)
{
    for (uint64_t at = 0; at < count; at += kPiece) {
        const uint64_t n = count - at < kPiece ? count - at : kPiece;
        MPI_Recv(data + at, static_cast<int>(n), MPI_BYTE, source, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    }
}

}  // namespace

void SendBytes(const void* data, uint64_t count, int dest, int tag)
{
    MPI_Send(&count, 1, MPI_UINT64_T, dest, tag, MPI_COMM_WORLD);
    SendPieces(static_cast<const unsigned char*>(data), count, dest, tag);
}

void ReceiveBytes(std::vector<unsigned char>* bytes, int source, int tag)
{
    uint64_t count = 0;
    MPI_Recv(&count, 1, MPI_UINT64_T, source, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    bytes->resize(count);
    ReceivePieces(bytes->data(), count, source, tag);
}

bool ReceiveBytesInto(void* data, uint64_t count, int source, int tag)
{
    uint64_t sent = 0;
    MPI_Recv(&sent, 1, MPI_UINT64_T, source, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    // On a mismatch the caller's buffer stays untouched.
    if (sent != count) {
        // Drain the pieces so that the next message is read in step.
        std::vector<unsigned char> drop(sent);
        ReceivePieces(drop.data(), sent, source, tag);
        return false;
    }
    ReceivePieces(static_cast<unsigned char*>(data), count, source, tag);
    return true;
}

// Collective: every rank must call it, or the others wait.
int FirstFailedRank(bool ok)
{
    int ranks = 1, rank = 0;
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    // With 4 ranks where 1 and 3 fail, the values 4, 1, 4, 3 reduce to 1.
    int mine = ok ? ranks : rank;
    int first = ranks;
    MPI_Allreduce(&mine, &first, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    return first == ranks ? -1 : first;
}

// A connection's unsent output: references to shared lines, first in first
// out, and how much of the first one is already written. The references
// live in blocks of one fixed size, taken as the queue grows and given back
// as it drains, so that an empty queue holds no memory and a long one never
// moves what it holds; blocks of one size are what the allocator reuses best.
//
// A queue is used by one thread at a time. A writer thread that drains it
// defers the blocks it empties (DeferFrees), as CSharedLine defers lines,
// for the main thread to free (FreeDeferred).
#pragma once

#include "server/room/SharedLine.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct iovec;

class CLineQueue
{
public:
    // References per block: with the link, one block is 512 bytes.
    static constexpr size_t kBlockRefs = 63;
    // What a block costs the heap, with the allocator's own word and rounding.
    static constexpr int64_t kBlockCost = 528;

    CLineQueue() = default;
    ~CLineQueue() { Clear(); }
    CLineQueue(const CLineQueue&) = delete;
    CLineQueue& operator=(const CLineQueue&) = delete;

    bool IsEmpty() const { return m_pHead == nullptr; }
    // Bytes not yet written.
    int64_t GetBytes() const { return m_nBytes; }
    // What the blocks cost (the lines themselves are counted by CSharedLine).
    int64_t GetCost() const { return m_nBlocks * kBlockCost; }

    void Push(const CSharedLine& line) { Push(CSharedLine(line)); }
    void Push(CSharedLine&& line);
    // Points up to nMax entries of aIov at the unwritten bytes, in order; the count.
    int Gather(iovec* aIov, int nMax) const;
    // nBytes from the front were written.
    void Consume(size_t nBytes);
    void Clear();

    // While pList is set on the calling thread, blocks that Consume empties
    // go on it instead of being freed, and new blocks are taken from it
    // first; null ends that.
    static void DeferFrees(std::vector<void*>* pList) { t_pDeferred = pList; }
    // Moves up to n of the empty blocks this thread keeps onto vList, for
    // another thread to take (DeferFrees) and give back (FreeDeferred).
    static void LendBlocks(std::vector<void*>& vList, size_t n);
    // Frees the blocks such a list holds, and empties it.
    static void FreeDeferred(std::vector<void*>& vList);
    // Gives back half of the empty blocks this thread keeps for new queues,
    // so that a server that has gone quiet returns them within seconds.
    static void TrimPool();

private:
    struct SBlock
    {
        SBlock* pNext = nullptr;
        CSharedLine aRefs[kBlockRefs];
    };
    static_assert(sizeof(SBlock) == 512);

    SBlock* m_pHead = nullptr;
    SBlock* m_pTail = nullptr;
    size_t m_nHeadIndex = 0;   // the first unwritten reference in the head block
    size_t m_nHeadOffset = 0;  // bytes of it already written
    size_t m_nTailCount = 0;   // references used in the tail block
    int64_t m_nBytes = 0;
    int64_t m_nBlocks = 0;
    static thread_local std::vector<void*>* t_pDeferred;

    // Empty blocks a thread keeps for its next queues (up to kPoolBlocks, 8
    // MiB): under a flood the main thread takes and gives back a block every
    // 63 lines of every queue (of 2,000 queues, some 20,000 blocks are in
    // use), and the allocator's own work for that was a tenth of the main
    // thread's time.
    static constexpr size_t kPoolBlocks = 16384;
    struct SPool;
    static thread_local SPool t_pool;
    static SBlock* NewBlock();
    // pBlock's references are all null.
    static void FreeBlock(SBlock* pBlock);
};

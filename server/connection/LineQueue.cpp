/*
 * Keeps shared lines in a chain of blocks: Push adds at the tail, Gather shows a writer the
 * unwritten bytes without changing anything, and Consume then drops what was written. Emptied
 * blocks are recycled through two thread-local places, the deferred list when DeferFrees has set
 * one and the pool otherwise, and NewBlock tries both in that order before it allocates. Consume
 * and Clear null a block's references before passing it on.
 */
#include "server/connection/LineQueue.h"

#include <algorithm>
#include <sys/uio.h>

thread_local std::vector<void*>* CLineQueue::t_pDeferred = nullptr;

struct CLineQueue::SPool
{
    std::vector<SBlock*> vBlocks;
    ~SPool()
    {
        for (SBlock* pBlock : vBlocks)
            delete pBlock;
    }
};
thread_local CLineQueue::SPool CLineQueue::t_pool;

CLineQueue::SBlock* CLineQueue::NewBlock()
{
    if (t_pDeferred && !t_pDeferred->empty())
    {
        auto* pBlock = static_cast<SBlock*>(t_pDeferred->back());
        t_pDeferred->pop_back();
        // The link still names the next block of the queue that used this one last; Gather and
        // Consume would walk on into it.
        pBlock->pNext = nullptr;
        return pBlock;
    }
    if (t_pool.vBlocks.empty())
        return new SBlock;
    SBlock* pBlock = t_pool.vBlocks.back();
    t_pool.vBlocks.pop_back();
    pBlock->pNext = nullptr;
    return pBlock;
}

void CLineQueue::FreeBlock(SBlock* pBlock)
{
    if (t_pool.vBlocks.size() < kPoolBlocks)
        t_pool.vBlocks.push_back(pBlock);
    else
        delete pBlock;
}

void CLineQueue::TrimPool()
{
    // Rounds down: 5 blocks become 2 and a single one 0, so repeated calls empty the pool. At 0
    // the vector's own storage goes too, which resize would keep.
    const size_t nKeep = t_pool.vBlocks.size() / 2;
    for (size_t i = nKeep; i < t_pool.vBlocks.size(); ++i)
        delete t_pool.vBlocks[i];
    t_pool.vBlocks.resize(nKeep);
    if (nKeep == 0)
        std::vector<SBlock*>().swap(t_pool.vBlocks);
}

void CLineQueue::LendBlocks(std::vector<void*>& vList, size_t n)
{
    n = std::min(n, t_pool.vBlocks.size());
    // Copied first and cut from the pool after, so a failing insert loses no block.
    vList.insert(vList.end(), t_pool.vBlocks.end() - ptrdiff_t(n), t_pool.vBlocks.end());
    t_pool.vBlocks.resize(t_pool.vBlocks.size() - n);
}

void CLineQueue::FreeDeferred(std::vector<void*>& vList)
{
    for (void* p : vList)
        FreeBlock(static_cast<SBlock*>(p));
    vList.clear();
}

void CLineQueue::Push(CSharedLine&& line)
{
    if (line.IsNull())
        return;
    if (!m_pTail || m_nTailCount == kBlockRefs)
    {
        SBlock* pBlock = NewBlock();
        ++m_nBlocks;
        if (m_pTail)
            m_pTail->pNext = pBlock;
        else
            m_pHead = pBlock;
        m_pTail = pBlock;
        m_nTailCount = 0;
    }
    // Read before the move, which takes the reference away.
    m_nBytes += int64_t(line.Size());
    m_pTail->aRefs[m_nTailCount++] = std::move(line);
}

int CLineQueue::Gather(iovec* aIov, int nMax) const
{
    int nIov = 0;
    size_t nIndex = m_nHeadIndex;
    size_t nSkip = m_nHeadOffset;
    for (const SBlock* pBlock = m_pHead; pBlock && nIov < nMax; pBlock = pBlock->pNext, nIndex = 0)
    {
        const size_t nEnd = pBlock == m_pTail ? m_nTailCount : kBlockRefs;
        for (; nIndex < nEnd && nIov < nMax; ++nIndex, ++nIov)
        {
            const CSharedLine& line = pBlock->aRefs[nIndex];
            aIov[nIov].iov_base = const_cast<char*>(line.Data() + nSkip);
            aIov[nIov].iov_len = line.Size() - nSkip;
            nSkip = 0;
        }
    }
    return nIov;
}

void CLineQueue::Consume(size_t nBytes)
{
    m_nBytes -= int64_t(nBytes);
    while (nBytes > 0 && m_pHead)
    {
        CSharedLine& line = m_pHead->aRefs[m_nHeadIndex];
        const size_t nLeft = line.Size() - m_nHeadOffset;
        // With lines of 10 and 20 bytes and 4 already written, Consume(12) drops the first line (6
        // left) and stops at offset 6 in the second.
        if (nBytes < nLeft)
        {
            m_nHeadOffset += nBytes;
            return;
        }
        nBytes -= nLeft;
        line = CSharedLine();
        m_nHeadOffset = 0;
        ++m_nHeadIndex;
        const size_t nEnd = m_pHead == m_pTail ? m_nTailCount : kBlockRefs;
        // A tail block whose lines are all written goes even when it is not full, so IsEmpty can
        // rest on m_pHead alone.
        if (m_nHeadIndex == nEnd)
        {
            SBlock* pDone = m_pHead;
            m_pHead = pDone->pNext;
            if (!m_pHead)
            {
                m_pTail = nullptr;
                m_nTailCount = 0;
            }
            m_nHeadIndex = 0;
            if (t_pDeferred)
                t_pDeferred->push_back(pDone);
            else
                FreeBlock(pDone);
            --m_nBlocks;
        }
    }
}

void CLineQueue::Clear()
{
    while (m_pHead)
    {
        SBlock* pNext = m_pHead->pNext;
        for (CSharedLine& line : m_pHead->aRefs)
            line = CSharedLine();
        FreeBlock(m_pHead);
        m_pHead = pNext;
    }
    m_pTail = nullptr;
    m_nHeadIndex = 0;
    m_nHeadOffset = 0;
    m_nTailCount = 0;
    m_nBytes = 0;
    m_nBlocks = 0;
}

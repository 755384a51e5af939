// The stream a document's Serialize reads from or writes to: an open file and the
// direction.
#pragma once

#include "framework/core/Afx.h"

#include <QIODevice>

class CArchive
{
public:
    enum Mode
    {
        store = 0,
        load = 1
    };

    // pFile stays owned by the caller and must be open in the matching direction.
    CArchive(QIODevice* pFile, Mode nMode)
        : m_pFile(pFile)
        , m_nMode(nMode)
    {}
    CArchive(const CArchive&) = delete;
    CArchive& operator=(const CArchive&) = delete;

    BOOL IsLoading() const { return m_nMode == load ? TRUE : FALSE; }
    BOOL IsStoring() const { return m_nMode == store ? TRUE : FALSE; }
    QIODevice* GetFile() const { return m_pFile; }

    // Writes nCount bytes; a write the file does not take whole marks the archive
    // failed, so that the save is reported as failed rather than done.
    void Write(const void* lpBuf, qint64 nCount)
    {
        if (m_pFile->write(static_cast<const char*>(lpBuf), nCount) != nCount)
            m_bFailed = true;
    }
    BOOL HasFailed() const { return m_bFailed ? TRUE : FALSE; }

private:
    QIODevice* m_pFile;
    Mode m_nMode;
    bool m_bFailed = false;
};

// The stream a document's Serialize reads from or writes to: an open file and the
// direction. Drovik's document keeps nothing in files, so no insertion or
// extraction operators exist yet; the file is there for whoever needs them.
#pragma once

#include "framework/Afx.h"

class QIODevice;

class CArchive
{
public:
    enum Mode { store = 0, load = 1 };

    // pFile stays owned by the caller and must be open in the matching direction.
    CArchive(QIODevice* pFile, Mode nMode) : m_pFile(pFile), m_nMode(nMode) {}
    CArchive(const CArchive&) = delete;
    CArchive& operator=(const CArchive&) = delete;

    BOOL IsLoading() const { return m_nMode == load ? TRUE : FALSE; }
    BOOL IsStoring() const { return m_nMode == store ? TRUE : FALSE; }
    QIODevice* GetFile() const { return m_pFile; }

private:
    QIODevice* m_pFile;
    Mode m_nMode;
};

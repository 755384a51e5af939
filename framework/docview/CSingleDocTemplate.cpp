#include "framework/docview/CSingleDocTemplate.h"

#include "framework/docview/CDocument.h"
#include "framework/docview/CView.h"
#include "framework/docview/CWinApp.h"
#include "framework/window/CWnd.h"

CSingleDocTemplate::~CSingleDocTemplate()
{
    // The document holds plain pointers to its view: it goes while the view still
    // exists, and the view forgets it first so that nothing points back.
    if (m_pFrame && m_pFrame->GetActiveView())
        m_pFrame->GetActiveView()->SetDocument(nullptr);
    m_pDocument.reset();
    m_pFrame.reset();
}

CDocument* CSingleDocTemplate::OpenDocumentFile(const CString* pPathName)
{
    std::unique_ptr<CDocument> pNewDocument;
    std::unique_ptr<CFrameWnd> pNewFrame;
    if (!m_pDocument)
    {
        pNewDocument = CreateNewDocument();
        if (!pNewDocument)
            return nullptr;
        pNewFrame = CreateNewFrame(pNewDocument.get());
        if (!pNewFrame)
        {
            pNewDocument.reset();
            return nullptr;
        }
    }
    CDocument* pDoc = pNewDocument ? pNewDocument.get() : m_pDocument.get();
    CFrameWnd* pFrame = pNewFrame ? pNewFrame.get() : m_pFrame.get();

    if (!pPathName)
    {
        pDoc->SetTitle("Untitled");
        if (!pDoc->OnNewDocument())
            return nullptr;  // a document made just now goes again with its frame
    }
    else
    {
        if (!pDoc->OnOpenDocument(*pPathName))
            return nullptr;
        pDoc->SetPathName(*pPathName);
    }

    const bool bCreated = pNewFrame != nullptr;
    if (bCreated)
    {
        m_pDocument = std::move(pNewDocument);
        m_pFrame = std::move(pNewFrame);
        if (GetApp() && !GetApp()->m_pMainWnd)
        {
            GetApp()->m_pMainWnd = pFrame;
            AfxSetMainWindow(pFrame->GetSafeHwnd());
        }
    }
    InitialUpdateFrame(pFrame, bCreated ? TRUE : FALSE);
    return pDoc;
}

#include "framework/docview/CDocTemplate.h"

#include "framework/docview/CDocument.h"
#include "framework/docview/CView.h"

CDocTemplate::CDocTemplate(UINT nIDResource, FrameResources resources, DocumentFactory makeDocument,
                           FrameFactory makeFrame, ViewFactory makeView)
    : m_nIDResource(nIDResource)
    , m_resources(std::move(resources))
    , m_makeDocument(std::move(makeDocument))
    , m_makeFrame(std::move(makeFrame))
    , m_makeView(std::move(makeView))
{}

CDocTemplate::~CDocTemplate() = default;

std::unique_ptr<CDocument> CDocTemplate::CreateNewDocument() const
{
    std::unique_ptr<CDocument> pDoc = m_makeDocument();
    if (pDoc)
        pDoc->SetDocTemplate(const_cast<CDocTemplate*>(this));
    return pDoc;
}

std::unique_ptr<CFrameWnd> CDocTemplate::CreateNewFrame(CDocument* pDoc) const
{
    std::unique_ptr<CFrameWnd> pFrame = m_makeFrame();
    if (!pFrame || !pFrame->LoadFrame(m_nIDResource, m_resources, m_pApp))
        return nullptr;
    std::unique_ptr<CView> pView = m_makeView(pFrame->GetClientArea());
    if (!pView)
        return nullptr;
    pView->SetDocument(pDoc);
    pFrame->SetActiveView(std::move(pView));
    return pFrame;
}

void CDocTemplate::InitialUpdateFrame(CFrameWnd* pFrame, BOOL bMakeVisible)
{
    if (CView* pView = pFrame->GetActiveView())
        pView->OnInitialUpdate();
    if (bMakeVisible)
        pFrame->ShowWindow();
}

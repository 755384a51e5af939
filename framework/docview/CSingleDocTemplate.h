// The template of an application with one document at a time: a new or opened
// document reuses the one document, frame and view.
#pragma once

#include "framework/docview/CDocTemplate.h"

class CSingleDocTemplate : public CDocTemplate
{
public:
    using CDocTemplate::CDocTemplate;
    // The document goes while its view still exists (it keeps a plain pointer to
    // it), then the frame with the view.
    ~CSingleDocTemplate() override;

    // A template for these classes; TView must offer Create(QWidget* pParent).
    template <class TDoc, class TFrame, class TView>
    static std::unique_ptr<CSingleDocTemplate> Make(UINT nIDResource, FrameResources resources)
    {
        return std::make_unique<CSingleDocTemplate>(
            nIDResource, std::move(resources), [] { return std::unique_ptr<CDocument>(new TDoc); },
            [] { return std::unique_ptr<CFrameWnd>(new TFrame); },
            [](QWidget* pParent) -> std::unique_ptr<CView> {
                auto pView = std::make_unique<TView>();
                if (!pView->Create(pParent))
                    return nullptr;
                return pView;
            });
    }

    // The first call makes the document, the frame and the view; later calls
    // start the same document afresh or read a file into it.
    CDocument* OpenDocumentFile(const CString* pPathName) override;

    CDocument* GetDocument() const { return m_pDocument.get(); }
    CFrameWnd* GetFrame() const { return m_pFrame.get(); }

private:
    std::unique_ptr<CDocument> m_pDocument;
    std::unique_ptr<CFrameWnd> m_pFrame;
};

// Knows how to make a document, its frame and its view, and makes them in the
// order the application relies on.
#pragma once

#include "framework/docview/CFrameWnd.h"

#include <functional>
#include <memory>

class CDocument;
class CView;
class CWinApp;

class CDocTemplate
{
public:
    using DocumentFactory = std::function<std::unique_ptr<CDocument>()>;
    using FrameFactory = std::function<std::unique_ptr<CFrameWnd>()>;
    // Makes the view with its window inside pParent; null when that fails.
    using ViewFactory = std::function<std::unique_ptr<CView>(QWidget* pParent)>;

    CDocTemplate(UINT nIDResource, FrameResources resources, DocumentFactory makeDocument, FrameFactory makeFrame,
                 ViewFactory makeView);
    virtual ~CDocTemplate();
    CDocTemplate(const CDocTemplate&) = delete;
    CDocTemplate& operator=(const CDocTemplate&) = delete;

    UINT GetResourceId() const { return m_nIDResource; }
    // Told by the application that takes the template.
    void SetApp(CWinApp* pApp) { m_pApp = pApp; }
    CWinApp* GetApp() const { return m_pApp; }

    // Null strPathName: a new document; otherwise the file is read. Returns the
    // document, or null when nothing could be made or read.
    virtual CDocument* OpenDocumentFile(const CString* pPathName) = 0;

protected:
    std::unique_ptr<CDocument> CreateNewDocument() const;
    // Loads the frame and makes the view as its client, connected to pDoc; null
    // when the frame or the view cannot be made.
    std::unique_ptr<CFrameWnd> CreateNewFrame(CDocument* pDoc) const;
    // Sends the frame's view its initial update and shows the frame.
    static void InitialUpdateFrame(CFrameWnd* pFrame, BOOL bMakeVisible);

private:
    UINT m_nIDResource;
    FrameResources m_resources;
    DocumentFactory m_makeDocument;
    FrameFactory m_makeFrame;
    ViewFactory m_makeView;
    CWinApp* m_pApp = nullptr;
};

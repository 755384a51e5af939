// Views: windows that show a document. A form view is built from a template.
#pragma once

#include "framework/window/CWnd.h"

class CDocument;

class CView : public CWnd
{
public:
    ~CView() override;

    CDocument* GetDocument() const { return m_pDocument; }
    // Connects the view to its document (the document lists its views).
    void SetDocument(CDocument* pDocument);

    // Called when the view is first attached to a document, and again for a new
    // or opened document.
    virtual void OnInitialUpdate() {}
    // The top-level window that hosts this view (its frame), or null.
    QWidget* GetParentFrame() const;

protected:
    CDocument* m_pDocument = nullptr;
};

class CFormView : public CView
{
public:
    explicit CFormView(int nIDTemplate)
        : m_nIDTemplate(nIDTemplate)
    {}

    // Builds the form from its template as a child of pParent; FALSE when the
    // template is missing.
    BOOL Create(QWidget* pParent);
    void OnInitialUpdate() override;

    // Sizes the hosting top-level window so that its client area is the form's size.
    void ResizeParentToFit(BOOL bShrinkOnly = TRUE);
    // Lets the hosting window lay itself out again.
    void RecalcParentLayout();

    QSize GetFormSize() const;
    static QSize GetFormSizeFor(const DialogTemplate& dlgTemplate);

private:
    int m_nIDTemplate;
};

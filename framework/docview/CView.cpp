#include "framework/docview/CView.h"

#include "framework/docview/CDocument.h"
#include "framework/window/Resources.h"

#include <QApplication>
#include <QLayout>
#include <QMainWindow>

CView::~CView()
{
    if (m_pDocument)
        m_pDocument->RemoveView(this);
}

void CView::SetDocument(CDocument* pDocument)
{
    if (m_pDocument)
        m_pDocument->RemoveView(this);
    m_pDocument = pDocument;
    if (m_pDocument)
        m_pDocument->AddView(this);
}

QWidget* CView::GetParentFrame() const
{
    QWidget* pWidget = GetSafeHwnd();
    if (!pWidget)
        return nullptr;
    QWidget* pTop = pWidget->window();
    return pTop == pWidget ? nullptr : pTop;
}

BOOL CFormView::Create(QWidget* pParent)
{
    const DialogTemplate* pTemplate = AfxFindDialogTemplate(m_nIDTemplate);
    if (!pTemplate)
        return FALSE;
    auto* pForm = new QWidget(pParent);
    pForm->setObjectName(QStringLiteral("form%1").arg(m_nIDTemplate));
    QFont font = QApplication::font();
    font.setPointSize(8);
    pForm->setFont(font);
    pForm->setFixedSize(GetFormSizeFor(*pTemplate));
    SetWidget(pForm);
    CreateControls(*pTemplate, pForm);
    return TRUE;
}

QSize CFormView::GetFormSizeFor(const DialogTemplate& dlgTemplate)
{
    return QSize(DluToPixelsX(dlgTemplate.cx), DluToPixelsY(dlgTemplate.cy));
}

QSize CFormView::GetFormSize() const
{
    const DialogTemplate* pTemplate = AfxFindDialogTemplate(m_nIDTemplate);
    return pTemplate ? GetFormSizeFor(*pTemplate) : QSize();
}

void CFormView::OnInitialUpdate()
{
    UpdateData(FALSE);
    if (QWidget* pForm = GetSafeHwnd())
        pForm->update();
}

void CFormView::RecalcParentLayout()
{
    if (QWidget* pTop = GetParentFrame(); pTop && pTop->layout())
        pTop->layout()->activate();
}

void CFormView::ResizeParentToFit(BOOL bShrinkOnly)
{
    QWidget* pTop = GetParentFrame();
    QWidget* pForm = GetSafeHwnd();
    if (!pTop || !pForm)
        return;
    // The client area is the widget that holds the form; whatever the frame puts
    // around it (a menu bar) stays as it is.
    QWidget* pClient = pForm->parentWidget();
    const QSize border = pTop->size() - pClient->size();
    QSize target = pForm->size() + (pClient == pTop ? QSize(0, 0) : border);
    if (pClient != pTop && pTop->layout())
    {
        pTop->layout()->activate();
        target = pTop->layout()->totalMinimumSize().expandedTo(pForm->size());
    }
    if (bShrinkOnly)
        target = target.boundedTo(pTop->size());
    pTop->setFixedSize(target);
    // The client area's own edge, if it has one, goes around the form.
    const QMargins edge = pClient->contentsMargins();
    const QSize clientSize = pForm->size() + QSize(edge.left() + edge.right(), edge.top() + edge.bottom());
    if (pClient != pTop && pClient->size() != clientSize)
        pClient->setFixedSize(clientSize);
}

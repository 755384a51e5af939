// The wrappers the client's windows hold for their controls, attached to a
// window's control by DDX_Control.
#pragma once

#include <QPointer>
#include <QWidget>

class CControl
{
public:
    virtual ~CControl() = default;
    void Attach(QWidget* pWidget) { m_pWidget = pWidget; }
    QWidget* GetSafeHwnd() const { return m_pWidget; }
    bool IsAttached() const { return !m_pWidget.isNull(); }
    void SetFocus()
    {
        if (m_pWidget)
            m_pWidget->setFocus(Qt::OtherFocusReason);
    }

protected:
    QPointer<QWidget> m_pWidget;
};

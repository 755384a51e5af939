// The single-line edit control of the templates.
#pragma once

#include "framework/controls/CTextField.h"

#include <QLineEdit>

class CLineEditWidget : public QLineEdit, public CTextField
{
    Q_OBJECT
public:
    CLineEditWidget(bool bReadOnly, QWidget* pParent);

    void Refresh(const CString& value) override;
    CString Pull() override;
    void SetLimitText(int nChars) override;
    void SelectAll() override { selectAll(); }

    int Limit() const { return m_nLimit; }
    const QString& PreviousText() const { return m_strPrevious; }
    // The part of PreviousText() that the edit being validated replaces: the
    // selection, or the cursor, as they were before it.
    int EditStart() const { return m_nEditStart; }
    int EditEnd() const { return m_nEditEnd; }
    bool IsProgramWrite() const { return m_bProgramWrite; }

protected:
    // A read-only field too narrow for its text shows it whole in a tip when
    // pointed at, as plain text (a field with a tip of its own keeps that one).
    bool event(QEvent* pEvent) override;

signals:
    // The text changed: EN_UPDATE, then EN_CHANGE, for the window that owns the field.
    void ControlNotify(int nCode);

private:
    void Write(const CString& value);
    bool IsTextCut() const;

    int m_nLimit = 0;
    bool m_bProgramWrite = false;
    bool m_bExchanged = false;
    CString m_strExchanged;     // value at the last refresh or pull
    CString m_strWritten;       // bytes last written by the program
    QString m_strWrittenShown;  // how they were shown
    QString m_strPrevious;      // text before the edit being validated
    int m_nEditStart = 0;
    int m_nEditEnd = 0;
};

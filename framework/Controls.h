// The Qt widgets behind the template controls. They keep what the data exchange
// needs: the exact bytes last written, so that a pull of an unedited field gives
// back the very bytes the program put there, and the last exchanged value, so that
// a refresh writes a field only when its member really changed.
#pragma once

#include "framework/CString.h"

#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>

#include <string>
#include <vector>

class CWnd;

// What the data exchange needs of an edit control.
class CTextField
{
public:
    virtual ~CTextField() = default;
    // Shows value unless it equals the value of the last exchange.
    virtual void Refresh(const CString& value) = 0;
    // The field's text; the exact bytes last written while the user has not edited it.
    virtual CString Pull() = 0;
    virtual void SetLimitText(int nChars) = 0;
    virtual void SelectAll() = 0;
};

class CLineEditWidget : public QLineEdit, public CTextField
{
    Q_OBJECT
public:
    CLineEditWidget(CWnd* pOwner, int nID, bool bReadOnly, QWidget* pParent);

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

private:
    void Write(const CString& value);

    CWnd* m_pOwner;
    int m_nID;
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

// A multi-line read-only text: the transcript. Growth of the member is shown by
// appending only the new tail, once per event-loop turn, so the cost of a line
// does not depend on the length of the conversation.
class CTextEditWidget : public QPlainTextEdit, public CTextField
{
    Q_OBJECT
public:
    CTextEditWidget(CWnd* pOwner, int nID, bool bReadOnly, QWidget* pParent);

    void Refresh(const CString& value) override;
    CString Pull() override;
    void SetLimitText(int) override {}
    void SelectAll() override { selectAll(); }

    // Shows whatever is still waiting to be shown (normally done by the event loop).
    void Flush();
    // The owner dropped the first nBytes of its text; forget them here too. Cheap
    // when they are whole lines already shown; otherwise the next refresh rewrites.
    void DropFront(size_t nBytes);

private:
    bool IsExtensionOf(const std::string& value) const;
    void ScheduleFlush();

    CWnd* m_pOwner;
    int m_nID;
    bool m_bExchanged = false;
    bool m_bFlushPosted = false;
    bool m_bRewrite = false;
    std::string m_strValue;  // the bytes of the last exchange
    size_t m_nShown = 0;     // how many of them the widget shows
};

class CListBoxModel;

// A list box: a list view over the entries' shown texts, with the exact bytes of
// each entry kept beside them (what GetText hands back).
class CListBoxWidget : public QListView
{
    Q_OBJECT
public:
    CListBoxWidget(bool bSorted, QWidget* pParent);
    ~CListBoxWidget() override;

    int AddString(const CString& item);
    // Adds every non-empty piece of text between separators as an entry, all
    // at once: a sorted list sorts them once, in the order AddString one by one
    // would give, and the view takes them in one change.
    void AddStrings(std::string text, char chSeparator);
    void ResetContent();
    CString GetItemBytes(int nIndex) const;

    int count() const;
    QString text(int nRow) const;  // as shown
    int currentRow() const;        // the selected entry, or -1
    void setCurrentRow(int nRow);  // selects it; -1 selects nothing

private:
    CListBoxModel* m_pModel;
    bool m_bSorted;
};

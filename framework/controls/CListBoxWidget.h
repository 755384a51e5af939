// The list box control of the templates.
#pragma once

#include "framework/core/CString.h"

#include <QListView>

#include <string>

class CListBoxModel;

// A list box: a list view over the entries' shown texts, with the exact bytes of
// each entry kept beside them (what GetText hands back). Entries wider than the
// list are cut at its edge (there is no horizontal scroll bar); pointing at one
// shows it whole in a tip, as plain text.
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

protected:
    // An entry cut at the list's edge shows whole in a tip when pointed at.
    bool viewportEvent(QEvent* pEvent) override;

private:
    CListBoxModel* m_pModel;
    bool m_bSorted;
};
